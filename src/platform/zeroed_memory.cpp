#include "platform/zeroed_memory.h"

#include <cstdlib>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace quorvel {
namespace {

constexpr size_t kMappedFrom = size_t{2} << 20;

}  // namespace

uint8_t* AllocateZeroed(size_t bytes, bool filled) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (bytes >= kMappedFrom) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    madvise(p, bytes, MADV_HUGEPAGE);  // a hint: without it the pages are only smaller
#if defined(MADV_POPULATE_WRITE)
    if (filled) madvise(p, bytes, MADV_POPULATE_WRITE);  // also a hint: otherwise pages come as touched
#endif
    return static_cast<uint8_t*>(p);
  }
#endif
  (void)filled;
  return static_cast<uint8_t*>(std::calloc(bytes == 0 ? 1 : bytes, 1));
}

void FreeZeroed(uint8_t* block, size_t bytes) noexcept {
  if (block == nullptr) return;
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (bytes >= kMappedFrom) {
    munmap(block, bytes);
    return;
  }
#endif
  (void)bytes;
  std::free(block);
}

}  // namespace quorvel
