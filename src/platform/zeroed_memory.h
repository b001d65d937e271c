// Zero-filled blocks for pictures. Large ones are mapped straight from the
// system with transparent huge pages asked for, so that touching a 50 MB
// picture for the first time costs a few dozen page faults instead of twelve
// thousand; small ones come from the allocator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace quorvel {

// Null when the memory cannot be had. A block that will be written whole is
// `filled`: its pages are then mapped in one system call rather than one fault
// at a time.
uint8_t* AllocateZeroed(size_t bytes, bool filled = true);
// `bytes` as given to AllocateZeroed.
void FreeZeroed(uint8_t* block, size_t bytes) noexcept;

// A block owned by a shared pointer whose deleter knows its size.
inline std::shared_ptr<uint8_t> SharedZeroed(size_t bytes, bool filled = true) {
  uint8_t* block = AllocateZeroed(bytes, filled);
  if (block == nullptr) return {};
  return std::shared_ptr<uint8_t>(block, [bytes](uint8_t* p) { FreeZeroed(p, bytes); });
}

}  // namespace quorvel
