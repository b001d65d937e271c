// Paints a small picture on the engine's helper threads through quorvel.dll
// and ends at once, while the helpers are going back to sleep: the process
// must still exit promptly, whatever they were doing when the system stopped
// them. Exits 0 when the paint succeeded.
#include <cstdint>
#include <vector>

#include "quorvel/quorvel.h"

int main() {
  std::vector<uint8_t> bytes(64 * 48 * 3);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 37 % 251);
  quorvel_pixels picture{bytes.data(), 64, 48, 64 * 3, QUORVEL_BGR};
  const quorvel_paint_options options{2, nullptr, nullptr};
  return quorvel_paint(&picture, &picture, 3, 50, &options) == QUORVEL_OK ? 0 : 1;
}
