// Long runs in one process: the effect and the command-line path again and
// again must hold memory and platform objects steady.
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/paint_command.h"
#include "image/cimage.h"
#include "platform/gdi.h"
#include "platform/picture_loader.h"

namespace quorvel {
namespace {

// Bytes the allocator has handed out and not had back.
size_t HeapInUse() { return mallinfo2().uordblks; }

// Entries of a /proc/self folder: open files (fd) or threads (task).
size_t Entries(const char* folder) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    (void)e;
    ++n;
  }
  return n;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kCountHeap = false;  // the sanitizer's own quarantine hides the figure; its leak check covers this
#else
constexpr bool kCountHeap = true;
#endif

// Runs `once` 1,000 times after a warm-up and checks that platform objects and
// heap in use end where they began.
template <typename Run>
void ExpectSteady(Run once) {
  for (int i = 0; i < 20; ++i) once();
  const size_t objects = gdi_testing::LiveObjects();
  const size_t heap = HeapInUse();
  const size_t files = Entries("/proc/self/fd"), threads = Entries("/proc/self/task");
  for (int i = 0; i < 1000; ++i) once();
  std::printf("1,000 runs: heap in use %zu -> %zu bytes, live platform objects %zu -> %zu, open files %zu -> %zu, "
              "threads %zu -> %zu\n",
              heap, HeapInUse(), objects, gdi_testing::LiveObjects(), files, Entries("/proc/self/fd"), threads,
              Entries("/proc/self/task"));
  EXPECT_EQ(gdi_testing::LiveObjects(), objects);
  EXPECT_EQ(Entries("/proc/self/fd"), files);
  EXPECT_EQ(Entries("/proc/self/task"), threads);
  if (kCountHeap) {
    EXPECT_LT(HeapInUse(), heap + 64 * 1024) << "heap grew from " << heap;
  }
}

TEST(Soak, ThousandEffectRunsKeepMemoryAndObjectsSteady) {
  const StdPictureRef picture = LoadPicture(std::string(QUORVEL_TEST_DATA) + "/jpeg_progressive_61x45.jpg");
  Cimage img;
  auto once = [&] {
    ASSERT_TRUE(img.LoadPictureFromStdPicture(picture));
    int32_t b = 20, s = 20;
    ASSERT_TRUE(img.OilPainting(b, s));
  };
  ExpectSteady(once);
}

TEST(Soak, ThousandCommandLineRunsKeepMemorySteady) {
  const std::string out =
      (std::filesystem::temp_directory_path() / ("quorvel-soak-" + std::to_string(getpid()) + ".png")).string();
  const std::string input = std::string(QUORVEL_TEST_DATA) + "/gif_transparent_16x16.gif";
  auto once = [&] {
    std::vector<std::string> args{"quorvel-paint", "-q", input, out};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(PaintCommand(static_cast<int>(args.size()), argv.data()), 0);
  };
  ExpectSteady(once);
  std::filesystem::remove(out);
}

}  // namespace
}  // namespace quorvel

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
