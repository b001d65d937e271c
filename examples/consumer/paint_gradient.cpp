// The same through the C++ header: a 3-channel picture painted into another buffer.
#include <quorvel/quorvel.hpp>

#include <cstdio>
#include <vector>

int main() {
  constexpr int W = 64, H = 48;
  std::vector<uint8_t> in(W * H * 3), out(W * H * 3);
  for (int i = 0; i < W * H * 3; ++i) in[i] = static_cast<uint8_t>(i * 37 % 251);
  const quorvel_api::Pixels source{in.data(), W, H, W * 3, QUORVEL_BGR};
  const quorvel_api::Pixels target{out.data(), W, H, W * 3, QUORVEL_BGR};
  try {
    quorvel_api::Paint(source, target, 3, 50);
    quorvel_api::Paint(source, quorvel_api::Pixels{nullptr, W, H, W * 3, QUORVEL_BGR}, 3, 50);
  } catch (const quorvel_api::Error& e) {
    std::printf("refused: %s\n", e.what());
    return e.status() == QUORVEL_INVALID_ARGUMENT ? 0 : 1;
  }
  return 1;
}
