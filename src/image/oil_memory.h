// Working memory of the fast oil-painting engine: blocks straight from the
// system, aligned for the widest vectors and, when large, backed by huge pages
// where the system offers them (fewer page faults on first touch, fewer TLB
// misses on the scattered histogram updates). A block fresh from the system
// is known to be zero, so only a reused one is ever cleared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

namespace quorvel::oil {

class Block {
 public:
  Block() = default;
  // Throws std::bad_alloc. The contents are zero.
  explicit Block(size_t bytes);
  ~Block();
  Block(Block&& o) noexcept : data_(o.data_), size_(o.size_), mapped_(o.mapped_), fresh_(o.fresh_) {
    o.data_ = nullptr;
    o.size_ = o.mapped_ = 0;
  }
  Block& operator=(Block&& o) noexcept;
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;

  uint8_t* get() const { return data_; }
  size_t size() const { return size_; }
  // True until the block has been handed out once: its bytes are still the
  // zeros the system gave.
  bool fresh() const { return fresh_; }
  void MarkUsed() { fresh_ = false; }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0, mapped_ = 0;
  bool fresh_ = true;
};

// Arrays carved out of one block, so that a call's working memory is one
// allocation that either succeeds whole or fails at once.
class Arena {
 public:
  static constexpr size_t Rounded(size_t bytes) { return (bytes + 63) / 64 * 64; }
  explicit Arena(const Block& block) : base_(block.get()), size_(block.size()) {}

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
    T* p = reinterpret_cast<T*>(base_ + used_);
    used_ += bytes;
    return Slice<T>(p);
  }

 private:
  uint8_t* base_;
  size_t size_, used_ = 0;
};

}  // namespace quorvel::oil
