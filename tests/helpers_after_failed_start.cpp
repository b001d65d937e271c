// Helper threads that could not be started (here: no address space left for
// a thread's stack) are started by a later call once they can be. Exits 0
// when they are, or when this machine has one core; 3 when the limit did not
// keep the helper from starting (nothing shown); 4 when the helper never came.
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "image/oil_context.h"
#include "image/oil_fast.h"

namespace {

// Bytes of address space the process has mapped now.
long long MappedBytes() {
  long long pages = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%lld", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  return pages * 4096;
}

}  // namespace

int main() {
  using namespace quorvel;
  oil::EngineContext& context = oil::EngineContext::Get();
  if (context.Cores() < 2) return 0;
  std::vector<uint8_t> picture(64 * 600 * 3, 90);
  const oil::Frame frame{64, 600, 64 * 3};
  // One thread first: the working memory is had and kept, and no helper is started.
  oil::PaintFast(picture.data(), picture.data(), frame, 3, 50, nullptr, oil::ThreadsAndKernel(1, oil::Kernel::kSimd));
  if (context.Helpers() != 0) return 5;

  rlimit old{};
  getrlimit(RLIMIT_AS, &old);
  const rlimit tight{static_cast<rlim_t>(MappedBytes() + (2 << 20)), old.rlim_max};
  if (setrlimit(RLIMIT_AS, &tight) != 0) return 6;
  oil::PaintFast(picture.data(), picture.data(), frame, 3, 50, nullptr, oil::ThreadsAndKernel(2, oil::Kernel::kSimd));
  const int32_t whileTight = context.Helpers();
  setrlimit(RLIMIT_AS, &old);
  if (whileTight != 0) return 3;

  oil::PaintFast(picture.data(), picture.data(), frame, 3, 50, nullptr, oil::ThreadsAndKernel(2, oil::Kernel::kSimd));
  return context.Helpers() == context.Cores() - 1 ? 0 : 4;
}
