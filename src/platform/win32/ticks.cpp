#include "platform/ticks.h"

#include <windows.h>

namespace quorvel {

// The system's own count: milliseconds since it started, wrapping every 49.7 days.
uint32_t GetTickCount() { return ::GetTickCount(); }

}  // namespace quorvel
