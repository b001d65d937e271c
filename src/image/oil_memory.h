// Working arrays of the fast oil-painting engine: aligned for the widest
// vectors, and on large pictures backed by huge pages where the system offers
// them (fewer page faults on first touch, fewer TLB misses on the scattered
// histogram updates).
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace quorvel::oil {

template <class T>
class Buffer {
 public:
  Buffer() = default;
  // Throws std::bad_alloc. Contents are zero when `zeroed`, else unspecified.
  explicit Buffer(size_t n, bool zeroed = true) {
    const size_t bytes = n * sizeof(T);
    const size_t align = bytes >= kHugeFrom ? kHugePage : 64;
    void* p = ::operator new[](bytes == 0 ? 1 : bytes, std::align_val_t{align});
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (align == kHugePage) madvise(p, bytes / kHugePage * kHugePage, MADV_HUGEPAGE);  // a hint only
#endif
    data_ = std::unique_ptr<T, Free>(static_cast<T*>(p), Free{align});
    if (zeroed) std::memset(p, 0, bytes);
  }
  T* get() const { return data_.get(); }
  T& operator[](size_t i) const { return data_.get()[i]; }

 private:
  static constexpr size_t kHugePage = size_t{2} << 20;
  static constexpr size_t kHugeFrom = size_t{4} << 20;
  struct Free {
    size_t align = 64;
    void operator()(T* p) const { ::operator delete[](p, std::align_val_t{align}); }
  };
  std::unique_ptr<T, Free> data_;
};

// Arrays carved out of one Buffer, so that a band's working memory is one
// allocation that either succeeds whole or fails at once. It is zeroed later,
// by whichever thread takes the band.
class Arena {
 public:
  static constexpr size_t Rounded(size_t bytes) { return (bytes + 63) / 64 * 64; }
  explicit Arena(size_t bytes) : block_(bytes, false), size_(bytes) {}
  void Zero() { std::memset(block_.get(), 0, size_); }

  template <class T>
  class Slice {
   public:
    Slice() = default;
    explicit Slice(T* p) : p_(p) {}
    T* get() const { return p_; }
    T& operator[](size_t i) const { return p_[i]; }

   private:
    T* p_ = nullptr;
  };

  template <class T>
  Slice<T> Take(size_t n) {
    const size_t bytes = Rounded(n * sizeof(T));
    if (used_ + bytes > size_) throw std::bad_alloc();  // a sizing mistake, never expected
    T* p = reinterpret_cast<T*>(block_.get() + used_);
    used_ += bytes;
    return Slice<T>(p);
  }

 private:
  Buffer<uint8_t> block_;
  size_t size_, used_ = 0;
};

}  // namespace quorvel::oil
