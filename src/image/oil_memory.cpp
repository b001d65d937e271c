#include "image/oil_memory.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace quorvel::oil {

namespace {
constexpr size_t kHugePage = size_t{2} << 20;
// Fresh pages are costly here (a fault each, about 10 us on a virtual
// machine), so a block of this size or more is rounded up to whole huge
// pages: one fault per 2 MiB where the system grants them.
constexpr size_t kHugeFrom = size_t{256} << 10;
}  // namespace

#if defined(__linux__)

Block::Block(size_t bytes) : size_(bytes) {
  // Anonymous mappings come zeroed.
  const size_t page = bytes >= kHugeFrom ? kHugePage : 4096;
  if (bytes > SIZE_MAX - 2 * page) throw std::bad_alloc();
  const size_t want = (bytes == 0 ? 1 : bytes + page - 1) / page * page;
  if (page == kHugePage) {
    // A little more is mapped so that the block can start on a huge-page
    // boundary, and the ends are trimmed off.
    const size_t map = want + kHugePage;
    void* p = mmap(nullptr, map, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    auto* start = static_cast<uint8_t*>(p);
    const uintptr_t at = reinterpret_cast<uintptr_t>(start);
    auto* aligned = reinterpret_cast<uint8_t*>((at + kHugePage - 1) / kHugePage * kHugePage);
    if (aligned > start) munmap(start, static_cast<size_t>(aligned - start));
    const size_t tail = map - static_cast<size_t>(aligned - start) - want;
    if (tail > 0) munmap(aligned + want, tail);
    data_ = aligned;
    mapped_ = want;
#if defined(MADV_HUGEPAGE)
    madvise(data_, want, MADV_HUGEPAGE);  // a hint only
#endif
#if defined(MADV_POPULATE_WRITE)
    madvise(data_, want, MADV_POPULATE_WRITE);  // faulted in by one call where the system can
#endif
  } else {
    // Small blocks are faulted in by one call rather than page by page.
    void* p = mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<uint8_t*>(p);
    mapped_ = want;
  }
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
