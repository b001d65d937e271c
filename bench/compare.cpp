// Side by side, in one run: the serpentine scan (one thread), the fast engine
// (one thread and every core) and, when built with it, OpenCV's xphoto
// oilPainting, on the default photo and on a 4096 x 3072 tiling of it.
//
//   build/quorvel_compare [--runs N] [--quick] [--targets] [--best]
//   build/quorvel_compare --engine B S THREADS [TILES]   (the fast engine alone, for profiling)
//   build/quorvel_compare --target AVX2 --engine ...     (the same on one SIMD target of --targets)
//   build/quorvel_compare --cold B S THREADS [TILES]     (one call, the first in this process)
//
// "Fresh" times are of the first call in a new process (the engine's threads
// and working memory not yet there), each the median of 3 processes; the
// others are of calls after the first. Every time is the median of N runs (default 7; the serpentine scan, which
// takes seconds at large brushes, gets at most 3), the contenders taking
// turns round after round. --targets also times the
// fast engine on one thread for every SIMD target of this processor and the
// plain C++ kernel.
#include <algorithm>
#include <array>
#include <map>
#include <chrono>
#include <ctime>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "image/cimage.h"
#include "image/oil_context.h"
#include "image/oil_fast.h"
#include "image/oil_kernels.h"
#include "image/oil_painting.h"
#include "platform/picture_loader.h"

#ifdef QUORVEL_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/xphoto/oilpainting.hpp>
#endif

namespace {

using namespace quorvel;
using Clock = std::chrono::steady_clock;

// --best: the least of the samples rather than the median, for a machine
// that other work disturbs now and then (a disturbance only ever adds time).
bool best = false;

struct Image {
  int32_t width = 0, height = 0, stride = 0;
  std::vector<uint8_t> bytes;
};

Image Photo(int tiles) {
  Cimage photo;
  photo.LoadPictureFromStdPicture(LoadPicture(QUORVEL_ASSETS "/default-picture.jpg"));
  Image img;
  img.width = photo.Width() * tiles;
  img.height = photo.Height() * tiles;
  img.stride = (3 * img.width + 3) & ~3;
  img.bytes.resize(size_t(img.stride) * img.height);
  for (int32_t y = 0; y < img.height; ++y)
    for (int tx = 0; tx < tiles; ++tx)
      std::memcpy(img.bytes.data() + size_t(y) * img.stride + size_t(tx) * photo.Width() * 3,
                  photo.PixelBytes().data() + size_t(y % photo.Height()) * photo.Stride(), size_t(photo.Width()) * 3);
  return img;
}

double MedianMs(int runs, const std::function<void()>& setup, const std::function<void()>& body) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    setup();
    const auto t0 = Clock::now();
    body();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

// The fast engine as the program runs it: through Cimage, snapshot included.
double FastMs(const Image& in, int32_t b, int32_t s, int32_t threads, int runs, std::vector<uint8_t>* result) {
  Cimage img;
  img.CreateNewImage(in.width, in.height);
  img.SetThreadCount(threads);
  const double ms = MedianMs(
      runs, [&] { std::memcpy(img.PixelBytes().data(), in.bytes.data(), in.bytes.size()); },
      [&] {
        int32_t bb = b, ss = s;
        img.OilPainting(bb, ss);
      });
  if (result) result->assign(img.PixelBytes().begin(), img.PixelBytes().end());
  return ms;
}

#ifdef QUORVEL_HAVE_OPENCV
double OpenCvMs(const Image& in, int32_t b, int32_t s, int runs) {
  const cv::Mat src(in.height, in.width, CV_8UC3, const_cast<uint8_t*>(in.bytes.data()), size_t(in.stride));
  cv::Mat dst;
  const int dynRatio = std::max(1, static_cast<int>(std::lround(256.0 / (s + 1))));
  return MedianMs(runs, [] {}, [&] { cv::xphoto::oilPainting(src, dst, b, dynRatio); });
}
#endif

double StatusMiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(std::strlen(field))) / 1024.0;
  return 0;
}

// How far the process's resident memory rises above what it holds already
// (the picture included) while the effect runs on `img`.
double PeakRiseMiB(Cimage& img, const Image& in, int32_t b, int32_t s) {
  oil::EngineContext::Get().ReleaseIdle();  // memory kept from an earlier case would hide this one's
  std::memcpy(img.PixelBytes().data(), in.bytes.data(), in.bytes.size());
  const double before = StatusMiB("VmRSS:");
  std::ofstream("/proc/self/clear_refs") << "5";  // restarts the peak (VmHWM) from the current size
  int32_t bb = b, ss = s;
  img.OilPainting(bb, ss);
  return StatusMiB("VmHWM:") - before;
}

// Working memory on the large picture: what the engine asks for, and how far
// resident memory actually rises during a run. Measured before anything else
// has run, so that little freed memory is lying around to be reused unseen.
void ReportMemory(const Image& large, int32_t cores) {
  Cimage img;
  img.CreateNewImage(large.width, large.height);
  const oil::Frame frame{large.width, large.height, large.stride};
  std::printf("\nWorking memory on %dx%d, %d threads (the picture itself, %.1f MiB, not counted):\n", large.width,
              large.height, cores, large.bytes.size() / 1048576.0);
  for (const auto& [b, s] : {std::pair{20, 20}, {3, 50}, {100, 255}})
    std::printf("  (%d,%d): engine takes %.1f MiB, peak resident rise %.1f MiB\n", b, s,
                oil::FastWorkingBytes(frame, b, s, 0) / 1048576.0, PeakRiseMiB(img, large, b, s));
  // However many threads are asked for, no more working memory is taken.
  const oil::Frame huge{16384, 16384, 3 * 16384};
  std::printf("On 16384x16384 with 256 threads asked for:");
  for (const auto& [b, s] : {std::pair{3, 50}, {20, 255}, {100, 255}})
    std::printf(" (%d,%d) %.1f MiB", b, s, oil::FastWorkingBytes(huge, b, s, 256) / 1048576.0);
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 7;
  bool quick = false, targets = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    else if (a == "--quick") quick = true;
    else if (a == "--best") best = true;
    else if (a == "--targets") targets = true;
    else if (a == "--cold" && i + 3 < argc) {
      const int32_t b = std::atoi(argv[i + 1]), s = std::atoi(argv[i + 2]), t = std::atoi(argv[i + 3]);
      const Image img = Photo(i + 4 < argc ? std::atoi(argv[i + 4]) : 1);
      std::printf("%.3f\n", FastMs(img, b, s, t, 1, nullptr));
      return 0;
    }
    else if (a == "--target" && i + 1 < argc) {
      const std::string want = argv[++i];
      bool found = false;
      for (const oil::SimdTarget& t : oil::SimdTargets())
        if (want == t.name) {
          oil::UseSimdTargetForTest(t.target);
          found = true;
        }
      if (!found) {
        std::fprintf(stderr, "quorvel_compare: no SIMD target %s here (see --targets)\n", want.c_str());
        return 2;
      }
    }
    else if (a == "--engine" && i + 3 < argc) {
      const int32_t b = std::atoi(argv[i + 1]), s = std::atoi(argv[i + 2]), t = std::atoi(argv[i + 3]);
      const int tiles = i + 4 < argc ? std::atoi(argv[i + 4]) : 1;
      const Image img = Photo(tiles);
      const double cold = FastMs(img, b, s, t, 1, nullptr);
      const double ms = FastMs(img, b, s, t, runs, nullptr);
      // Processor time of this thread alone, which other programs on the
      // machine disturb less than elapsed time (meaningful with 1 thread).
      // Processor time of all threads shows what working together costs.
      std::vector<double> cpu, all;
      auto since = [](const timespec& a, const timespec& b) {
        return (b.tv_sec - a.tv_sec) * 1e3 + (b.tv_nsec - a.tv_nsec) / 1e6;
      };
      for (int r = 0; r < runs; ++r) {
        timespec t0{}, t1{}, p0{}, p1{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &p0);
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
        FastMs(img, b, s, t, 1, nullptr);
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &p1);
        cpu.push_back(since(t0, t1));
        all.push_back(since(p0, p1));
      }
      std::sort(cpu.begin(), cpu.end());
      std::sort(all.begin(), all.end());
      std::printf("fast engine B=%d S=%d threads=%d tiles=%d: first call %.2f ms; then %.2f ms elapsed, %.2f ms "
                  "processor, %.2f ms all threads (medians of %d; least processor time %.2f ms)\n",
                  b, s, t, tiles, cold, ms, cpu[cpu.size() / 2], all[all.size() / 2], runs, cpu.front());
      return 0;
    }
    else {
      std::fprintf(stderr, "usage: quorvel_compare [--runs N] [--quick] [--targets] [--best]\n");
      return 2;
    }
  }
  const int slowRuns = std::min(runs, 3);
  const Image small = Photo(1), large = Photo(4);
  const int32_t cores = oil::DefaultThreadCount();
  std::printf("SIMD target: %s, cores: %d, runs: %d (serpentine %d), times in ms (%s)\n", oil::SimdTargetName(),
              cores, runs, slowRuns, best ? "least" : "median");

  ReportMemory(large, cores);

  struct Case {
    const Image* img;
    int32_t b, s;
  };
  std::vector<Case> cases = {{&small, 3, 50},  {&small, 20, 20},  {&small, 100, 20}, {&small, 20, 255},
                             {&small, 100, 255}, {&small, 3, 20},  {&small, 3, 255},  {&large, 20, 20}};
  if (quick)
    cases = {{&small, 3, 50}, {&small, 20, 20}, {&small, 100, 20}, {&small, 20, 255}, {&small, 100, 255}, {&small, 3, 20}};

  // The first call in a new process of this program.
  auto freshMs = [&](int tiles, int32_t b, int32_t s, int32_t threads) {
    std::vector<double> ms;
    for (int r = 0; r < 3; ++r) {
      const std::string command = std::string(argv[0]) + " --cold " + std::to_string(b) + " " + std::to_string(s) +
                                  " " + std::to_string(threads) + " " + std::to_string(tiles);
      FILE* child = popen(command.c_str(), "r");
      double v = 0;
      if (child != nullptr) {
        if (std::fscanf(child, "%lf", &v) != 1) v = 0;
        pclose(child);
      }
      ms.push_back(v);
    }
    std::sort(ms.begin(), ms.end());
    return best ? ms[0] : ms[1];
  };

  std::printf("\n| picture | B | S | serpentine 1T | fast 1T | fast %dT | %dT/1T | fresh 1T | fresh %dT | OpenCV | "
              "serp/fast | serp/fresh | OpenCV/fast | identical |\n",
              cores, cores, cores);
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  std::map<std::array<int32_t, 3>, double> allThreads;  // (tiles, B, S) -> fast engine, all threads
  for (const auto& c : cases) {
    const bool bigOne = c.img == &large;
    // The contenders take turns, round after round, so that a slow spell of
    // the machine falls on all of them alike; each time is the median of its
    // own samples. The serpentine scan (and OpenCV on the large picture) is
    // sampled in fewer, evenly spread rounds.
    const int serpRuns = bigOne ? 1 : slowRuns;
    [[maybe_unused]] const int cvRuns = bigOne ? std::min(runs, 3) : runs;
    std::vector<double> serpMs, fast1Ms, fastNMs, cvMs;
    std::vector<uint8_t> slow = c.img->bytes, fast;
    const oil::Frame frame{c.img->width, c.img->height, c.img->stride};
    Cimage one, all;
    one.CreateNewImage(c.img->width, c.img->height);
    all.CreateNewImage(c.img->width, c.img->height);
    one.SetThreadCount(1);
    all.SetThreadCount(0);
    auto fastOnce = [&](Cimage& img) {
      std::memcpy(img.PixelBytes().data(), c.img->bytes.data(), c.img->bytes.size());
      return MedianMs(1, [] {}, [&] {
        int32_t bb = c.b, ss = c.s;
        img.OilPainting(bb, ss);
      });
    };
    for (int r = 0; r < runs; ++r) {
      fast1Ms.push_back(fastOnce(one));
      fastNMs.push_back(fastOnce(all));
      if (r * serpRuns / runs != (r + 1) * serpRuns / runs)
        serpMs.push_back(MedianMs(1, [] {}, [&] {
          oil::PaintSerpentine(c.img->bytes.data(), slow.data(), frame, c.b, c.s, nullptr);
        }));
#ifdef QUORVEL_HAVE_OPENCV
      if (r * cvRuns / runs != (r + 1) * cvRuns / runs) {
        cvMs.push_back(OpenCvMs(*c.img, c.b, c.s, 1));
        // OpenCV's worker threads keep spinning a while after a call; let
        // them go idle before anything else is timed.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
#endif
    }
    fast.assign(all.PixelBytes().begin(), all.PixelBytes().end());
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v.empty() ? 0.0 : best ? v.front() : v[v.size() / 2];
    };
    const double serp = median(serpMs), fast1 = median(fast1Ms), fastN = median(fastNMs), cv = median(cvMs);
    char cvText[32] = "n/a", cvRatio[32] = "n/a";
    if (cv > 0) {
      std::snprintf(cvText, sizeof cvText, "%.1f", cv);
      std::snprintf(cvRatio, sizeof cvRatio, "%.1fx", cv / fastN);
    }
    const int tiles = bigOne ? 4 : 1;
    const double fresh1 = freshMs(tiles, c.b, c.s, 1), freshN = freshMs(tiles, c.b, c.s, 0);
    std::printf("| %dx%d | %d | %d | %.1f | %.2f | %.2f | %.2fx | %.2f | %.2f | %s | %.1fx | %.1fx | %s | %s |\n",
                c.img->width, c.img->height, c.b, c.s, serp, fast1, fastN, fast1 / fastN, fresh1, freshN, cvText,
                serp / fastN, serp / freshN, cvRatio, slow == fast ? "yes" : "NO");
    allThreads[{c.img == &large ? 4 : 1, c.b, c.s}] = fastN;
    std::fflush(stdout);
  }

  auto ratio = [&](std::array<int32_t, 3> a, std::array<int32_t, 3> b) {
    return allThreads.count(a) && allThreads.count(b) ? allThreads[a] / allThreads[b] : 0.0;
  };
  std::printf("\nFast engine, all threads: B=100 / B=3 time at S=20 %.2f, at S=255 %.2f; 4096x3072 / 1024x768 at "
              "(20,20) %.1f\n",
              ratio({1, 100, 20}, {1, 3, 20}), ratio({1, 100, 255}, {1, 3, 255}), ratio({4, 20, 20}, {1, 20, 20}));
  std::fflush(stdout);

  if (targets) {
    std::printf("\nFast engine, 1 thread, by kernel (1024x768):\n| kernel | 3,50 | 20,20 | 100,20 | 20,255 | 100,255 |\n");
    std::printf("|---|---|---|---|---|---|\n");
    const int32_t params[5][2] = {{3, 50}, {20, 20}, {100, 20}, {20, 255}, {100, 255}};
    auto row = [&](const char* name) {
      std::printf("| %s |", name);
      for (auto& p : params) std::printf(" %.2f |", FastMs(small, p[0], p[1], 1, runs, nullptr));
      std::printf("\n");
      std::fflush(stdout);
    };
    for (const oil::SimdTarget& t : oil::SimdTargets()) {
      oil::UseSimdTargetForTest(t.target);
      row(t.name);
    }
    oil::UseSimdTargetForTest(0);
    // The plain kernel is reached through the engine directly.
    std::printf("| plain C++ |");
    const oil::Frame frame{small.width, small.height, small.stride};
    std::vector<uint8_t> out = small.bytes;
    for (auto& p : params)
      std::printf(" %.2f |", MedianMs(runs, [] {}, [&] {
                    oil::PaintFast(small.bytes.data(), out.data(), frame, p[0], p[1], nullptr,
                                   oil::ThreadsAndKernel(1, oil::Kernel::kScalar));
                  }));
    std::printf("\n");
  }

  return 0;
}
