#include "image/oil_memory.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace quorvel::oil {

namespace {
constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kHugeFrom = size_t{4} << 20;
}  // namespace

#if defined(__linux__)

Block::Block(size_t bytes) : size_(bytes) {
  // Anonymous mappings come zeroed. Large blocks start on a huge-page
  // boundary: a little more is mapped and the ends trimmed off.
  const size_t page = 4096;
  const size_t want = (bytes == 0 ? 1 : bytes + page - 1) / page * page;
  const bool huge = bytes >= kHugeFrom;
  const size_t map = huge ? want + kHugePage : want;
  if (map < bytes) throw std::bad_alloc();
  void* p = mmap(nullptr, map, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  auto* start = static_cast<uint8_t*>(p);
  size_t length = map;
  if (huge) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(start);
    auto* aligned = reinterpret_cast<uint8_t*>((at + kHugePage - 1) / kHugePage * kHugePage);
    if (aligned > start) munmap(start, static_cast<size_t>(aligned - start));
    const size_t tail = map - static_cast<size_t>(aligned - start) - want;
    if (tail > 0) munmap(aligned + want, tail);
    start = aligned;
    length = want;
#if defined(MADV_HUGEPAGE)
    madvise(start, want / kHugePage * kHugePage, MADV_HUGEPAGE);  // a hint only
#endif
  }
  data_ = start;
  mapped_ = length;
}

Block::~Block() {
  if (data_ != nullptr) munmap(data_, mapped_);
}

#else

Block::Block(size_t bytes) : size_(bytes) {
  void* p = ::operator new[](bytes == 0 ? 1 : bytes, std::align_val_t{64});
  std::memset(p, 0, bytes);
  data_ = static_cast<uint8_t*>(p);
  mapped_ = bytes;
}

Block::~Block() {
  if (data_ != nullptr) ::operator delete[](data_, std::align_val_t{64});
}

#endif

Block& Block::operator=(Block&& o) noexcept {
  if (this != &o) {
    Block old(std::move(*this));
    data_ = o.data_;
    size_ = o.size_;
    mapped_ = o.mapped_;
    fresh_ = o.fresh_;
    o.data_ = nullptr;
    o.size_ = o.mapped_ = 0;
  }
  return *this;
}

}  // namespace quorvel::oil
