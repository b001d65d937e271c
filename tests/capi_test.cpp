// The C library against the readable form of the effect: every layout, row
// stride and direction, in place and into another buffer, alpha kept.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>

#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

#include "image/oil_painting.h"
#include "quorvel/quorvel.h"
#include "quorvel/quorvel.hpp"

namespace quorvel {
namespace {

// The expected colours of a packed BGR picture.
std::vector<uint8_t> Expected(const std::vector<uint8_t>& bgr, int32_t w, int32_t h, int32_t b, int32_t s) {
  std::vector<uint8_t> out(bgr.size());
  oil::PaintSerpentine(bgr.data(), out.data(), oil::Frame{w, h, w * 3}, b, s, {});
  return out;
}

std::vector<uint8_t> Noise(size_t n, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> v(n);
  for (auto& x : v) x = static_cast<uint8_t>(random() % 5 * 60 + random() % 7);  // few levels: long runs and ties
  return v;
}

TEST(CApi, EveryLayoutStrideAndDirectionGivesTheEffectAndKeepsAlpha) {
  struct Case {
    int32_t layout, width, height, pad;
    bool bottomUp, inPlace, flipOutput;
    int32_t brush, smooth;
    bool sameMemory = false;  // the output another view of the input's memory
  };
  const Case cases[] = {
      {QUORVEL_BGR, 37, 23, 0, false, true, false, 3, 50},   {QUORVEL_BGR, 37, 23, 5, false, false, false, 20, 20},
      {QUORVEL_RGB, 40, 9, 1, true, true, false, 2, 255},    {QUORVEL_RGB, 1, 1, 0, false, false, false, 1, 0},
      {QUORVEL_BGR, 16, 31, 0, true, false, true, 5, 31},    {QUORVEL_BGRA, 33, 17, 0, false, true, false, 4, 64},
      {QUORVEL_RGBA, 21, 40, 12, true, false, false, 100, 20}, {QUORVEL_BGRA, 5, 70, 0, false, false, true, 7, 7},
      // The same memory turned upside down: every input row is read before
      // the output overwrites it, alpha too.
      {QUORVEL_BGRA, 9, 40, 0, true, false, true, 3, 50, true},
      {QUORVEL_BGR, 12, 17, 3, false, false, true, 2, 20, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "layout " << c.layout << " " << c.width << "x" << c.height << " pad " << c.pad
                                    << (c.bottomUp ? " bottom-up" : "") << (c.inPlace ? " in place" : "")
                                    << (c.flipOutput ? " flipped output" : "") << (c.sameMemory ? " same memory" : ""));
    const int32_t channels = c.layout >= QUORVEL_BGRA ? 4 : 3;
    const ptrdiff_t stride = static_cast<ptrdiff_t>(c.width) * channels + c.pad;
    const size_t bytes = static_cast<size_t>(stride) * static_cast<size_t>(c.height);
    std::vector<uint8_t> input = Noise(bytes, static_cast<uint32_t>(c.width * 7 + c.height));
    const std::vector<uint8_t> original = input;
    std::vector<uint8_t> output(bytes, 0xEE);

    // Picture row y at `base + y * stride`, either direction.
    auto view = [&](std::vector<uint8_t>& memory, bool bottomUp) {
      uint8_t* base = bottomUp ? memory.data() + (c.height - 1) * stride : memory.data();
      return quorvel_pixels{base, c.width, c.height, bottomUp ? -stride : stride, c.layout};
    };
    const quorvel_pixels in = view(input, c.bottomUp);
    const quorvel_pixels out = c.inPlace ? in : view(c.sameMemory ? input : output, c.bottomUp != c.flipOutput);
    ASSERT_EQ(quorvel_paint(&in, &out, c.brush, c.smooth, nullptr), QUORVEL_OK) << quorvel_last_error();

    // The colours of the picture as it reads, top row first, packed.
    auto pictureRow = [&](const quorvel_pixels& p, int32_t y) { return p.data + y * p.stride; };
    std::vector<uint8_t> packed(static_cast<size_t>(c.width) * c.height * 3);
    const quorvel_pixels before = view(const_cast<std::vector<uint8_t>&>(original), c.bottomUp);
    for (int32_t y = 0; y < c.height; ++y)
      for (int32_t x = 0; x < c.width; ++x)
        std::memcpy(&packed[(static_cast<size_t>(y) * c.width + x) * 3], pictureRow(before, y) + x * channels, 3);
    const std::vector<uint8_t> expected = Expected(packed, c.width, c.height, c.brush, c.smooth);
    for (int32_t y = 0; y < c.height; ++y) {
      for (int32_t x = 0; x < c.width; ++x) {
        const uint8_t* got = pictureRow(out, y) + x * channels;
        ASSERT_EQ(std::memcmp(got, &expected[(static_cast<size_t>(y) * c.width + x) * 3], 3), 0) << x << "," << y;
        if (channels == 4) {
          ASSERT_EQ(got[3], (pictureRow(before, y) + x * channels)[3]) << "alpha at " << x << "," << y;
        }
      }
    }
    if (!c.inPlace && !c.sameMemory) {
      EXPECT_EQ(input, original) << "the input was changed";
    }
  }
}

TEST(CApi, BadArgumentsAreRefusedWithAReason) {
  std::vector<uint8_t> memory(64 * 3);
  const quorvel_pixels good{memory.data(), 8, 8, 24, QUORVEL_BGR};
  struct Case {
    quorvel_pixels in, out;
    const char* words;
  };
  const Case cases[] = {
      {{nullptr, 8, 8, 24, QUORVEL_BGR}, good, "input is null"},
      {{memory.data(), 0, 8, 24, QUORVEL_BGR}, good, "input has no pixels"},
      {{memory.data(), 8, 8, 23, QUORVEL_BGR}, good, "stride 23 is shorter than a row of 24 bytes"},
      {{memory.data(), 8, 8, -23, QUORVEL_BGR}, good, "stride -23 is shorter than a row of 24 bytes"},
      {{memory.data(), 8, 8, PTRDIFF_MIN, QUORVEL_BGR}, good, "is too large for 8 rows"},
      {{memory.data(), 8, 1, PTRDIFF_MIN, QUORVEL_BGR}, {memory.data(), 8, 1, 24, QUORVEL_BGR}, "is too large for 1 rows"},
      {{memory.data(), 8, 8, PTRDIFF_MAX / 4, QUORVEL_BGR}, good, "is too large for 8 rows"},
      {{memory.data(), 8, 8, 24, 9}, good, "unknown layout 9"},
      {good, {memory.data(), 8, 4, 24, QUORVEL_BGR}, "differs from input in size or layout"},
      {good, {memory.data(), 6, 8, 24, QUORVEL_BGRA}, "differs from input in size or layout"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quorvel_paint(&c.in, &c.out, 3, 50, nullptr), QUORVEL_INVALID_ARGUMENT);
    EXPECT_NE(std::string(quorvel_last_error()).find(c.words), std::string::npos) << quorvel_last_error();
  }
  EXPECT_EQ(quorvel_paint(nullptr, &good, 3, 50, nullptr), QUORVEL_INVALID_ARGUMENT);
  EXPECT_THROW(quorvel_api::Paint(good, quorvel_pixels{nullptr, 8, 8, 24, QUORVEL_BGR}, 3, 50), quorvel_api::Error);
  EXPECT_STREQ(quorvel_version(), "1.0.0");
}

// Parameters are clamped as everywhere, and progress reports every row in order.
TEST(CApi, ParametersAreClampedAndEveryRowIsReportedInOrder) {
  const int32_t w = 30, h = 25;
  std::vector<uint8_t> a = Noise(static_cast<size_t>(w) * h * 3, 5), b = a;
  quorvel_pixels pa{a.data(), w, h, w * 3, QUORVEL_BGR}, pb{b.data(), w, h, w * 3, QUORVEL_BGR};
  std::vector<int32_t> seen;
  quorvel_api::PaintOptions options;
  options.threads = 3;
  options.progress = [&](int32_t done, int32_t rows) {
    EXPECT_EQ(rows, h);
    seen.push_back(done);
    return true;
  };
  ASSERT_TRUE(quorvel_api::Paint(pa, 500, -3, options));
  ASSERT_TRUE(quorvel_api::Paint(pb, 100, 0));
  EXPECT_EQ(a, b);
  std::vector<int32_t> all(h);
  for (int32_t i = 0; i < h; ++i) all[static_cast<size_t>(i)] = i + 1;
  EXPECT_EQ(seen, all);

  // An exception from progress stops the call and comes out as it was thrown.
  struct Cancelled : std::runtime_error {
    explicit Cancelled(int32_t row) : std::runtime_error("cancelled"), at(row) {}
    int32_t at;
  };
  // Progress hears of no row after it has thrown, whose exception is the
  // one that comes out, not a later one.
  int32_t heardAfter = 0;
  options.progress = [&heardAfter](int32_t done, int32_t) -> bool {
    if (done > 10) ++heardAfter;
    if (done >= 10) throw Cancelled(done);
    return true;
  };
  try {
    quorvel_api::Paint(pa, 3, 50, options);
    ADD_FAILURE() << "the exception was lost";
  } catch (const Cancelled& c) {
    EXPECT_EQ(c.at, 10);
  }
  EXPECT_EQ(heardAfter, 0);
}

// When the callback hears of a row, the output's rows down to it are final
// and, painting in place, the rows below still hold the input: also where
// the library paints a copy of its own first (alpha, an output stride of its
// own, an output upside down).
TEST(CApi, EveryReportedRowIsAlreadyFinalInTheOutput) {
  const int32_t w = 40, h = 150;
  struct Case {
    const char* name;
    int32_t layout;
    bool inPlace;
    int32_t outPadding;     // bytes after each output row
    bool flipped;           // output rows in the other direction from the input's
    bool bottomUp = false;  // input rows bottom-up: rows are still reported top row first
  } cases[] = {
      {"BGR in place", QUORVEL_BGR, true, 0, false},
      {"BGR, output rows padded", QUORVEL_BGR, false, 7, false},
      {"BGR, output upside down", QUORVEL_BGR, false, 0, true},
      {"RGBA in place", QUORVEL_RGBA, true, 0, false},
      {"RGBA into another picture", QUORVEL_RGBA, false, 4, false},
      {"bottom-up BGR in place", QUORVEL_BGR, true, 0, false, true},
      {"bottom-up BGR into bottom-up", QUORVEL_BGR, false, 0, false, true},
      {"bottom-up BGR into top-down", QUORVEL_BGR, false, 0, true, true},
      {"bottom-up RGBA in place", QUORVEL_RGBA, true, 0, false, true},
  };
  for (const Case& c : cases) {
    for (const int32_t threads : {1, 2}) {
      SCOPED_TRACE(testing::Message() << c.name << ", threads " << threads);
      const int32_t channels = c.layout == QUORVEL_RGBA ? 4 : 3;
      const size_t row = static_cast<size_t>(w) * channels, outRow = row + static_cast<size_t>(c.outPadding);
      std::vector<uint8_t> input = Noise(row * h, 23);
      const std::vector<uint8_t> original = input;
      std::vector<uint8_t> full(input.size()), output(outRow * h, 0xEE);
      // Picture row y at data + y * stride, in memory top-down or bottom-up.
      auto view = [&](uint8_t* memory, size_t rowBytes, bool bottomUp) {
        return bottomUp ? quorvel_pixels{memory + (h - 1) * rowBytes, w, h, -static_cast<ptrdiff_t>(rowBytes), c.layout}
                        : quorvel_pixels{memory, w, h, static_cast<ptrdiff_t>(rowBytes), c.layout};
      };
      const quorvel_pixels in = view(input.data(), row, c.bottomUp);
      const quorvel_pixels before = view(const_cast<uint8_t*>(original.data()), row, c.bottomUp);
      const quorvel_pixels whole = view(full.data(), row, false);
      ASSERT_EQ(quorvel_paint(&in, &whole, 20, 40, nullptr), QUORVEL_OK);
      const quorvel_pixels out = c.inPlace ? in : view(output.data(), outRow, c.bottomUp != c.flipped);
      struct Watch {
        const quorvel_pixels* out;
        const quorvel_pixels* whole;
        const quorvel_pixels* before;
        bool inPlace;
        size_t row;
        int32_t calls = 0, wrong = -1;
      } watch{&out, &whole, &before, c.inPlace, row};
      quorvel_paint_options options{
          threads,
          [](void* user, int32_t done, int32_t rows) -> int {
            Watch& v = *static_cast<Watch*>(user);
            ++v.calls;
            for (int32_t y = 0; y < rows && v.wrong < 0; ++y) {
              const uint8_t* got = v.out->data + y * v.out->stride;
              if (y < done && std::memcmp(got, v.whole->data + y * v.whole->stride, v.row) != 0) v.wrong = done;
              if (y >= done && v.inPlace && std::memcmp(got, v.before->data + y * v.before->stride, v.row) != 0)
                v.wrong = done;
            }
            return 0;
          },
          &watch};
      ASSERT_EQ(quorvel_paint(&in, &out, 20, 40, &options), QUORVEL_OK);
      EXPECT_EQ(watch.calls, h);
      EXPECT_EQ(watch.wrong, -1) << "the output did not hold what it should when row " << watch.wrong
                                 << " was reported";
    }
  }
}

// A file's failure comes apart into the file, the words and the system's
// error number; other failures have neither file nor number.
TEST(CApi, TheLastFailureNamesItsFileAndTheSystemsErrorNumber) {
  const std::string missing = std::string(QUORVEL_TEST_DATA) + "/no such picture.png";
  quorvel_picture* picture = nullptr;
  ASSERT_EQ(quorvel_read_file(missing.c_str(), 0, &picture), QUORVEL_FILE_ERROR);
  quorvel_error_detail detail = quorvel_last_error_detail();
  EXPECT_EQ(std::string(detail.file), missing);
  EXPECT_EQ(std::string(detail.text), "File not found");
  EXPECT_EQ(detail.system_error, ENOENT);
  EXPECT_NE(std::string(quorvel_last_error()).find("File not found"), std::string::npos);

  ASSERT_EQ(quorvel_read_file(QUORVEL_TEST_DATA, 0, &picture), QUORVEL_FILE_ERROR);  // a folder
  detail = quorvel_last_error_detail();
  EXPECT_EQ(std::string(detail.file), QUORVEL_TEST_DATA);
  EXPECT_EQ(detail.system_error, EISDIR);

  ASSERT_EQ(quorvel_paint(nullptr, nullptr, 3, 50, nullptr), QUORVEL_INVALID_ARGUMENT);
  detail = quorvel_last_error_detail();
  EXPECT_EQ(std::string(detail.file), "");
  EXPECT_EQ(std::string(detail.text), quorvel_last_error());
  EXPECT_EQ(detail.system_error, 0);
}

// Stopping from the progress callback: rows reported are painted, the rest
// hold the input, in every layout and whether painting in place or not.
TEST(CApi, AStopLeavesFinishedRowsPaintedAndTheRestAsInput) {
  const int32_t w = 64, h = 90, stopAt = 30;
  for (const int32_t layout : {QUORVEL_BGR, QUORVEL_RGBA}) {
    for (const bool inPlace : {true, false}) {
      for (const bool bottomUp : {false, true}) {
        for (const int32_t threads : {1, 2}) {
          SCOPED_TRACE(testing::Message() << "layout " << layout << (inPlace ? " in place" : "")
                                          << (bottomUp ? " bottom-up" : "") << " threads " << threads);
          const int32_t channels = layout == QUORVEL_RGBA ? 4 : 3;
          const ptrdiff_t row = static_cast<ptrdiff_t>(w) * channels;
          std::vector<uint8_t> input = Noise(static_cast<size_t>(row) * h, 17);
          const std::vector<uint8_t> original = input;
          std::vector<uint8_t> output(input.size(), 0xEE), full(input.size());
          // Picture row y at data + y * stride; the stop counts picture rows.
          auto view = [&](const std::vector<uint8_t>& memory, bool up) {
            uint8_t* base = const_cast<uint8_t*>(memory.data());
            return up ? quorvel_pixels{base + (h - 1) * row, w, h, -row, layout}
                      : quorvel_pixels{base, w, h, row, layout};
          };
          const quorvel_pixels in = view(input, bottomUp);
          const quorvel_pixels out = inPlace ? in : view(output, bottomUp);
          const quorvel_pixels whole = view(full, false), before = view(original, bottomUp);
          ASSERT_EQ(quorvel_paint(&in, &whole, 3, 50, nullptr), QUORVEL_OK);

          int32_t last = 0;
          quorvel_paint_options options{threads,
                                        [](void* user, int32_t done, int32_t) -> int {
                                          *static_cast<int32_t*>(user) = done;
                                          return done >= stopAt ? 1 : 0;
                                        },
                                        &last};
          ASSERT_EQ(quorvel_paint(&in, &out, 3, 50, &options), QUORVEL_STOPPED);
          EXPECT_GE(last, stopAt);
          EXPECT_LT(last, h) << "the call went on to the end";
          for (int32_t y = 0; y < h; ++y) {
            const uint8_t* want = y < last ? whole.data + y * whole.stride : before.data + y * before.stride;
            ASSERT_EQ(std::memcmp(out.data + y * out.stride, want, static_cast<size_t>(row)), 0)
                << "row " << y << " of " << last << " reported";
          }
        }
      }
    }
  }
}

#if !defined(_WIN32)
// A file-size limit (RLIMIT_FSIZE) met while writing a file, or standard
// output redirected to one, and standard output a pipe nobody reads, are
// failed writes the caller is told of: the library does not let the signal
// they raise end the calling program, which here leaves those signals as
// they come (their default ends the process).
TEST(CApiFiles, AFileSizeLimitIsAFailedWriteNotTheEndOfTheProgram) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("quorvel-capi-fsize-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string input = std::string(QUORVEL_TEST_DATA) + "/jpeg_progressive_61x45.jpg";  // 8 KB as BMP, over 512 bytes as PNG
  const struct {
    std::string output;
    bool pipe;
    const char* why;
  } cases[] = {
      {(dir / "big.bmp").string(), false, "File too large"},
      {"-", false, "File too large"},
      {"-", true, "Broken pipe"},
  };
  for (const auto& c : cases) {
    const std::string& output = c.output;
    SCOPED_TRACE(output + (c.pipe ? " (a pipe)" : ""));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      signal(SIGXFSZ, SIG_DFL);
      signal(SIGPIPE, SIG_DFL);
      const rlimit limit{512, 512};
      setrlimit(RLIMIT_FSIZE, &limit);
      if (c.pipe) {
        int unread[2];
        if (pipe(unread) != 0) _exit(4);
        close(unread[0]);
        dup2(unread[1], 1);
      } else if (output == "-") {
        dup2(open((dir / "stdout.bmp").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
      }
      const int code = quorvel_paint_file(input.c_str(), output.c_str(), 3, 50, nullptr);
      const std::string said = std::to_string(code) + " " + quorvel_last_error();
      if (write(fds[1], said.data(), said.size()) < 0) _exit(3);
      _exit(0);
    }
    close(fds[1]);
    std::string said;
    char buffer[512];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(said.substr(0, 2), std::to_string(QUORVEL_FILE_ERROR) + " ") << said;
    EXPECT_NE(said.find(c.why), std::string::npos) << said;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "big.bmp"));
  std::filesystem::remove_all(dir);
}

// A process that ends while the engine paints exits promptly and cleanly:
// from the progress callback of a call a helper has joined (the helper then
// waits on rows the caller will never hand over), and while another thread
// is in the middle of a call.
TEST(CApiFiles, AProcessEndingDuringAPaintExitsPromptly) {
  for (const char* how : {"callback", "thread"}) {
    SCOPED_TRACE(how);
    const pid_t pid = fork();
    if (pid == 0) {
      execl(QUORVEL_EXIT_DURING_PAINT_EXE, QUORVEL_EXIT_DURING_PAINT_EXE, how, static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    pid_t done = 0;
    for (int waited = 0; waited < 2000 && (done = waitpid(pid, &status, WNOHANG)) == 0; ++waited) usleep(10000);
    if (done == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    ASSERT_EQ(done, pid) << "still running after 20 s";
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}
#endif

}  // namespace
}  // namespace quorvel
