// Waiting for a counter to change, and waking its waiters. On Windows these
// are the system's own WaitOnAddress and WakeByAddressAll: the C++ library's
// atomic wait there is built on a shared pool of condition variables and can
// miss a wake-up, leaving a thread asleep for good.
#pragma once

#include <atomic>
#include <cstdint>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace quorvel::oil {

// Returns once `counter` may no longer hold `seen` (spurious returns allowed).
inline void WaitWhile(std::atomic<uint32_t>& counter, uint32_t seen) {
#if defined(_WIN32)
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
  while (counter.load(std::memory_order_acquire) == seen) {
    WaitOnAddress(reinterpret_cast<volatile VOID*>(&counter), &seen, sizeof seen, INFINITE);
  }
#else
  counter.wait(seen, std::memory_order_acquire);
#endif
}

inline void WakeAll(std::atomic<uint32_t>& counter) {
#if defined(_WIN32)
  WakeByAddressAll(reinterpret_cast<PVOID>(&counter));
#else
  counter.notify_all();
#endif
}

}  // namespace quorvel::oil
