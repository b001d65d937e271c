// How quickly, and in how little memory, quorvel-paint refuses hostile
// files: each is written to a temporary folder and given to the tool in a
// fresh process; wall time and the process's peak memory are printed.
//   quorvel_hostile_refusal [PATH/TO/quorvel-paint]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "hostile_files.h"

namespace {

using namespace quorvel::testing;

struct Case {
  const char* what;
  std::function<std::string()> make;
  uintmax_t sparseSize = 0;  // the file made this long with a hole, if not 0
};

}  // namespace

int main(int argc, char** argv) {
  const std::string tool = argc > 1 ? argv[1] : QUORVEL_PAINT_EXE;
  const Case cases[] = {
      {"progressive JPEG claiming 20000 x 20000, 300-byte body", [] { return JpegWithBody(0xC2, 20000, 20000, 300); }},
      {"baseline JPEG 4000 x 3000, 1 MiB of padding after EOI",
       [] { return JpegWithBody(0xC0, 4000, 3000, 100) + std::string(1 << 20, '\0'); }},
      {"JPEG frame after 1.1 MiB of APP segments", [] { return JpegAfterAppSegments(1100000, 20000, 30000); }},
      {"JPEG frame 20000 x 20000 behind stray bytes", [] { return JpegBehindStrayBytes(20000, 20000); }},
      {"arithmetic JPEG (SOF9) claiming 20000 x 20000", [] { return JpegWithBody(0xC9, 20000, 20000, 50); }},
      {"progressive JPEG with 3000 empty scans", [] { return ProgressiveWithEmptyScans(3000); }},
      {"RLE8 BMP of 1 KB claiming 16384 x 16384", [] { return RleBmpClaiming(16384, 16384, 1000); }},
      {"35-byte GIF, 16383 x 16383 screen, 1 x 1 frame", [] { return TinyGif(16383, 16383); }},
      {"PNG claiming 20000 x 20000, 100 bytes of IDAT", [] { return PngClaiming(20000, 20000, 100); }},
      {"TIFF claiming 20000 x 20000 in a 64-byte strip", [] { return TiffClaiming(20000, 20000, 8, 64); }},
      {"valid RLE8 BMP 13400 x 13400 (over the pixel limit)", [] { return FlatRle8Bmp(13400, 13400); }},
      {"BMP header 30000 x 30000 (over the hard limit)", [] { return BmpHeaderClaiming(30000, 30000); }},
      {"sparse file of 2.5 GB starting \"BM\"", [] { return std::string("BM"); }, 2500ull << 20},
      {"sparse file of 1 GiB that is no picture", [] { return std::string("not a picture at all"); }, 1ull << 30},
      {"sparse BMP of 1 GiB, header 20000 x 17000 (pixel limit)", [] { return BmpHeaderClaiming(20000, 17000); },
       1ull << 30},
      {"sparse BMP of 510 MB, header 170000000 x 1 (side limit)", [] { return BmpHeaderClaiming(170000000, 1); },
       510ull * 1000 * 1000},
  };
  const auto dir = std::filesystem::temp_directory_path() / ("quorvel-hostile-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::printf("| file | bytes | exit | wall | peak memory | what the tool said |\n|---|---|---|---|---|---|\n");
  for (const Case& c : cases) {
    const std::string bytes = c.make();
    const auto input = dir / "input", output = dir / "out.png", said = dir / "said";
    { std::ofstream(input, std::ios::binary) << bytes; }
    if (c.sparseSize != 0) std::filesystem::resize_file(input, c.sparseSize);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
      freopen(said.c_str(), "w", stderr);
      execl(tool.c_str(), tool.c_str(), "-q", input.c_str(), output.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::ifstream in(said);
    std::string line;
    std::getline(in, line);
    const size_t name = line.find("': ");  // the reason follows the quoted file name
    std::printf("| %s | %ju | %d | %.0f ms | %.1f MB | %s |\n", c.what, std::filesystem::file_size(input),
                WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), ms, usage.ru_maxrss / 1024.0,
                name == std::string::npos ? line.c_str() : line.c_str() + name + 3);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
