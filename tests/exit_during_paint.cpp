// Ends the process while the engine is painting on its helper threads, and
// exits 0 when the end is reached: "callback" calls exit() from the progress
// callback of a call that a helper has joined; "thread" returns from main
// while another thread paints. The process must then exit promptly and
// cleanly, whatever the helpers were doing.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <thread>
#include <vector>

#include "quorvel/quorvel.h"

namespace {

constexpr int32_t kWidth = 256, kHeight = 4096;

std::vector<uint8_t> Picture() {
  std::vector<uint8_t> bytes(size_t{kWidth} * kHeight * 3);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 37 % 251);
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  if (std::strcmp(argv[1], "callback") == 0) {
    std::vector<uint8_t> bytes = Picture();
    quorvel_pixels picture{bytes.data(), kWidth, kHeight, kWidth * 3, QUORVEL_BGR};
    // Far enough down that the helper has long joined and waits on rows the
    // caller has yet to hand over.
    const quorvel_progress_fn endAtRow = [](void*, int32_t done, int32_t) -> int {
      if (done == 1000) std::exit(0);
      return 0;
    };
    const quorvel_paint_options options{2, endAtRow, nullptr};
    quorvel_paint(&picture, &picture, 20, 255, &options);
    return 3;  // the callback should have ended the process
  }
  if (std::strcmp(argv[1], "thread") == 0) {
    std::thread([] {
      std::vector<uint8_t> bytes = Picture();
      quorvel_pixels picture{bytes.data(), kWidth, kHeight, kWidth * 3, QUORVEL_BGR};
      const quorvel_paint_options options{2, nullptr, nullptr};
      for (;;) quorvel_paint(&picture, &picture, 20, 255, &options);
    }).detach();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return 0;
  }
  return 2;
}
