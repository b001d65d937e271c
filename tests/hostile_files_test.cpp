// Hostile and huge files: each is read in a child process whose address
// space is capped and which is killed if it hangs, and must be refused for
// the stated reason (or give the stated answer) without taking the memory
// its header asks for.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "codec/picture_reader.h"
#include "hostile_files.h"
#include "platform/errors.h"

#if defined(__SANITIZE_ADDRESS__)
#define QUORVEL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORVEL_ASAN 1
#endif
#endif

namespace quorvel {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// AddressSanitizer reserves terabytes of address space, so under it the
// child runs without the cap (and the cases that need the cap are skipped).
#ifdef QUORVEL_ASAN
constexpr bool kCapped = false;
#else
constexpr bool kCapped = true;
#endif
constexpr rlim_t kChildMemory = rlim_t{512} << 20;
constexpr unsigned kHangSeconds = 60;

struct Outcome {
  std::string kind;  // "loaded", "too large", "hard limit", "error", "killed"
  int32_t number = 0;
  std::string text = {};
  int64_t width = 0, height = 0, limit = 0;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << o.kind << " " << o.number << " '" << o.text << "' " << o.width << "x" << o.height << " limit "
            << o.limit;
}

// Runs `read` in a child with the memory cap and the hang alarm and brings
// back what it gave.
Outcome RunCapped(const std::function<codec::DecodedPicture()>& read) {
  int fds[2];
  if (pipe(fds) != 0) return {"pipe failed"};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    if (kCapped) {
      const rlimit cap{kChildMemory, kChildMemory};
      setrlimit(RLIMIT_AS, &cap);
    }
    alarm(kHangSeconds);
    std::ostringstream out;
    try {
      const codec::DecodedPicture p = read();
      out << "loaded\n0\n\n" << p.width << "\n" << p.height << "\n0\n";
    } catch (const codec::PictureTooLarge& e) {
      out << (e.HardLimit() ? "hard limit" : "too large") << "\n"
          << e.Number() << "\n" << e.Text() << "\n" << e.Width() << "\n" << e.Height() << "\n" << e.Limit() << "\n";
    } catch (const RuntimeError& e) {
      out << "error\n" << e.Number() << "\n" << e.Text() << "\n0\n0\n0\n";
    } catch (...) {
      out << "other exception\n0\n\n0\n0\n0\n";
    }
    const std::string s = out.str();
    if (write(fds[1], s.data(), s.size()) < 0) _exit(2);
    _exit(0);
  }
  close(fds[1]);
  std::string got;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) got.append(buffer, size_t(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) {
    return {"killed", 0, WTERMSIG(status) == SIGALRM ? "hung" : "signal " + std::to_string(WTERMSIG(status))};
  }
  std::istringstream in(got);
  Outcome o;
  std::string number, w, h, limit;
  std::getline(in, o.kind);
  std::getline(in, number);
  std::getline(in, o.text);
  std::getline(in, w);
  std::getline(in, h);
  std::getline(in, limit);
  o.number = number.empty() ? 0 : std::stoi(number);
  o.width = w.empty() ? 0 : std::stoll(w);
  o.height = h.empty() ? 0 : std::stoll(h);
  o.limit = limit.empty() ? 0 : std::stoll(limit);
  return o;
}

Outcome ReadCapped(const std::string& bytes) {
  return RunCapped([&] {
    return codec::ReadPictureBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  });
}


TEST(HostileFiles, AreRefusedForTheirReasonWithinACappedProcess) {
  const std::string kPixelLimit = std::to_string(codec::kDefaultPixelLimit);
  const struct {
    const char* what;
    std::function<std::string()> make;
    const char* kind;
    int32_t number;
    std::string reason;
    bool needsCap = false;
  } cases[] = {
      {"progressive JPEG 20000 x 20000 with a 300-byte body", [] { return JpegWithBody(0xC2, 20000, 20000, 300); },
       "error", kErrInvalidPicture, "JPEG data too short for its 20000 x 20000 frame"},
      {"baseline JPEG 4000 x 3000 with 1 MiB of padding after EOI",
       [] { return JpegWithBody(0xC0, 4000, 3000, 100) + std::string(1 << 20, '\0'); }, "error", kErrInvalidPicture,
       "JPEG data too short for its 4000 x 3000 frame"},
      {"JPEG whose frame follows 1.1 MiB of APP segments",
       [] { return JpegAfterAppSegments(1100000, 20000, 30000); }, "error", kErrInvalidPicture,
       "JPEG data too short for its 20000 x 30000 frame"},
      {"JPEG whose 20000 x 20000 frame hides behind stray bytes", [] { return JpegBehindStrayBytes(20000, 20000); },
       "error", kErrInvalidPicture, "JPEG data too short for its 20000 x 20000 frame"},
      {"arithmetic-coded JPEG (SOF9) claiming 20000 x 20000", [] { return JpegWithBody(0xC9, 20000, 20000, 50); },
       "too large", kErrInvalidPicture, "too large: 20000 x 20000 pixels, limit " + kPixelLimit + " pixels"},
      // No sound bound on arithmetic-coded data: within the pixel limit the
      // picture is decoded, which here needs more memory than the cap allows.
      {"arithmetic-coded progressive JPEG (SOF10) claiming 12000 x 12000",
       [] { return JpegWithBody(0xCA, 12000, 12000, 50); }, "error", kErrOutOfMemory, "Out of memory", true},
      {"progressive JPEG with 3000 empty scans", [] { return ProgressiveWithEmptyScans(3000); }, "error",
       kErrInvalidPicture, "too many JPEG scans (more than 500)"},
      {"RLE8 BMP of 1 KB claiming 16384 x 16384", [] { return RleBmpClaiming(16384, 16384, 1000); }, "error",
       kErrInvalidPicture, "RLE data too short for the 16384 x 16384 pixels"},
      {"35-byte GIF with a 16383 x 16383 screen and a 1 x 1 frame", [] { return TinyGif(16383, 16383); },
       "too large", kErrInvalidPicture, "too large: 16383 x 16383 pixels, limit " + kPixelLimit + " pixels"},
      {"PNG 20000 x 20000 with 100 bytes of IDAT", [] { return PngClaiming(20000, 20000, 100); }, "error",
       kErrInvalidPicture, "PNG data too short for the 20000 x 20000 pixels"},
      // Never read, they are not kept: the file reads in its own size of memory.
      {"PNG of 1 x 1 behind 3 million empty text chunks (42 MB)",
       [] {
         std::string text = PngChunk("tEXt", std::string("k\0", 2));
         std::string chunks;
         chunks.reserve(text.size() * 3000000);
         for (int i = 0; i < 3000000; ++i) chunks += text;
         return PngOf(1, 1, 8, 2, std::string(4, '\0'), chunks);
       },
       "loaded", 0, ""},
      {"PNG of 1 x 1 with a 65 MiB EXIF block",
       [] {
         return PngOf(1, 1, 8, 2, std::string(4, '\0'),
                      PngChunk("eXIf", "II*" + std::string(1, '\0') + std::string((65 << 20) - 4, '\0')));
       },
       "error", kErrInvalidPicture, "Invalid picture: PNG metadata larger than the reader takes (64 MiB)"},
      {"WebP canvas 16384 x 16384 with no image", [] { return WebpClaiming(16384, 16384); }, "too large",
       kErrInvalidPicture, "too large: 16384 x 16384 pixels, limit " + kPixelLimit + " pixels"},
      {"uncompressed TIFF 20000 x 20000 in a 64-byte strip", [] { return TiffClaiming(20000, 20000, 1, 64); },
       "error", kErrInvalidPicture, "TIFF data too short for the 20000 x 20000 pixels"},
      {"deflate TIFF 20000 x 20000 in a 64-byte strip", [] { return TiffClaiming(20000, 20000, 8, 64); }, "error",
       kErrInvalidPicture, "TIFF data too short for the 20000 x 20000 pixels"},
      {"LZW TIFF 20000 x 20000 in a 64-byte strip", [] { return TiffClaiming(20000, 20000, 5, 64); }, "error",
       kErrInvalidPicture, "TIFF data too short for the 20000 x 20000 pixels"},
      {"PackBits TIFF 20000 x 20000 in a 64-byte strip", [] { return TiffClaiming(20000, 20000, 32773, 64); },
       "error", kErrInvalidPicture, "TIFF data too short for the 20000 x 20000 pixels"},
      {"JPEG-in-TIFF 14000 x 14000: only the pixel limit bounds it", [] { return TiffClaiming(14000, 14000, 7, 64); },
       "too large", kErrInvalidPicture, "too large: 14000 x 14000 pixels, limit " + kPixelLimit + " pixels"},
      {"valid RLE8 BMP 13400 x 13400, just above the pixel limit", [] { return FlatRle8Bmp(13400, 13400); },
       "too large", kErrInvalidPicture, "too large: 13400 x 13400 pixels, limit " + kPixelLimit + " pixels"},
      {"BMP header 30000 x 30000, beyond what the program can hold", [] { return BmpHeaderClaiming(30000, 30000); },
       "hard limit", kErrInvalidPicture,
       "too large: 30000 x 30000 pixels; the largest picture this program can hold takes 2147483647 bytes"},
      // A picture object's size in HiMetric units must fit 32 bits: a longer
      // side would wrap, and the picture be drawn shrunk.
      {"BMP header 81164737 x 1, a side too long", [] { return BmpHeaderClaiming(81164737, 1); }, "hard limit",
       kErrInvalidPicture, "too large: 81164737 x 1 pixels; a side of a picture this program holds is at most 81164736"},
      {"BMP header 81164736 x 1, the longest side", [] { return BmpHeaderClaiming(81164736, 1); }, "error",
       kErrInvalidPicture, "file too short for the 81164736 x 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsCap && !kCapped) continue;
    const Outcome o = ReadCapped(c.make());
    EXPECT_EQ(o.kind, c.kind) << o;
    EXPECT_EQ(o.number, c.number) << o;
    EXPECT_NE(o.text.find(c.reason), std::string::npos) << o;
    // A file that may well be sound is never called damaged.
    if (o.kind == "too large" || o.kind == "hard limit") {
      EXPECT_EQ(o.text.find("damaged"), std::string::npos) << o;
    }
  }
}

TEST(HostileFiles, APictureOverThePixelLimitCarriesItsNumbersAndOpensWithAHigherLimit) {
  const Outcome refused = ReadCapped(FlatRle8Bmp(13400, 13400));
  EXPECT_EQ(refused.kind, "too large") << refused;
  EXPECT_EQ(refused.width, 13400);
  EXPECT_EQ(refused.height, 13400);
  EXPECT_EQ(refused.limit, codec::kDefaultPixelLimit);

  // The same on a small scale, in this process: the limit is the caller's.
  const std::string bmp = FlatRle8Bmp(300, 200);
  const auto* data = reinterpret_cast<const uint8_t*>(bmp.data());
  try {
    codec::ReadPictureBytes(data, bmp.size(), {.maxPixels = 59999}, "small.bmp");
    ADD_FAILURE() << "read";
  } catch (const codec::PictureTooLarge& e) {
    EXPECT_EQ(e.Width(), 300);
    EXPECT_EQ(e.Height(), 200);
    EXPECT_EQ(e.Limit(), 59999);
    EXPECT_FALSE(e.HardLimit());
    EXPECT_EQ(e.File(), "small.bmp");
    EXPECT_EQ(e.Text(), "Invalid picture: too large: 300 x 200 pixels, limit 59999 pixels");
  }
  const codec::DecodedPicture p = codec::ReadPictureBytes(data, bmp.size(), {.maxPixels = 60000});
  ASSERT_EQ(p.width, 300);
  ASSERT_EQ(p.height, 200);
  for (auto [x, y] : {std::pair{0, 0}, {299, 199}, {255, 100}}) {
    const uint8_t* px = p.Row(y) + 4 * x;
    EXPECT_EQ((std::array<int, 4>{px[0], px[1], px[2], px[3]}), (std::array<int, 4>{0xB0, 0x70, 0x30, 255}));
  }
}

// The largest file a picture may come in grows with the pixel limit: a
// 32-bit BMP or a 16-bit TIFF of a picture let in by a raised limit can pass
// 2 GiB, and is read; with the usual limit nothing sound needs 2 GiB.
TEST(HostileFiles, TheLargestPictureFileFollowsThePixelLimit) {
  const struct {
    int64_t maxPixels, most;
  } cases[] = {
      {codec::kDefaultPixelLimit, codec::kMaxBufferBytes},
      {700000000, 700000000 * int64_t{8} + (int64_t{64} << 20)},
      {int64_t{1} << 62, codec::kMaxBufferBytes * int64_t{8} + (int64_t{64} << 20)},
  };
  for (const auto& c : cases) EXPECT_EQ(codec::MaxPictureFileBytes({.maxPixels = c.maxPixels}), c.most) << c.maxPixels;
}

// A large file whose header, among its first bytes, claims a size over a
// limit is refused as too large after those bytes, whatever follows them:
// here 1 GiB files, twice the capped child's memory, so reading one whole
// would run out of memory. (Read from memory, the smaller of these are
// called too short for their size; a file this large may not be.) A BMP is
// judged from its header and the file's size as the whole reading judges
// it: too large only if it could hold its rows, damaged otherwise.
TEST(HostileFiles, ALargeFileWhoseHeaderIsOverALimitIsRefusedAfterItsFirstBytes) {
  const fs::path dir = fs::temp_directory_path() / ("quorvel-start-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string kPixelLimit = std::to_string(codec::kDefaultPixelLimit);
  const struct {
    const char* what;
    std::string header;
    const char* kind;
    std::string reason;
  } cases[] = {
      {"BMP 20000 x 17000", BmpHeaderClaiming(20000, 17000), "too large",
       "too large: 20000 x 17000 pixels, limit " + kPixelLimit + " pixels"},
      {"BMP 170000000 x 1", BmpHeaderClaiming(170000000, 1), "hard limit",
       "a side of a picture this program holds is at most 81164736"},
      {"progressive JPEG 20000 x 20000", JpegWithBody(0xC2, 20000, 20000, 300), "too large",
       "too large: 20000 x 20000 pixels, limit " + kPixelLimit + " pixels"},
      {"JPEG 20000 x 20000 behind stray bytes", JpegBehindStrayBytes(20000, 20000), "too large",
       "too large: 20000 x 20000 pixels"},
      {"GIF screen 16383 x 16383", TinyGif(16383, 16383), "too large", "too large: 16383 x 16383 pixels"},
      {"PNG 20000 x 20000", PngClaiming(20000, 20000, 100), "too large", "too large: 20000 x 20000 pixels"},
      {"TIFF 20000 x 20000", TiffClaiming(20000, 20000, 1, 64), "too large", "too large: 20000 x 20000 pixels"},
      {"BMP 30000 x 30000", BmpHeaderClaiming(30000, 30000), "hard limit",
       "the largest picture this program can hold takes 2147483647 bytes"},
      {"BMP 20000 x 20000, 1.2 GB of rows in 1 GiB", BmpHeaderClaiming(20000, 20000), "error",
       "file too short for the 20000 x 20000 pixels"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = (dir / ("big" + std::to_string(n++))).string();
    std::ofstream(path, std::ios::binary) << c.header;
    fs::resize_file(path, uintmax_t{1} << 30);
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || st.st_blocks >= 2048) GTEST_SKIP() << "no sparse files in " << dir;
    const Outcome o = RunCapped([&] { return codec::ReadPictureFile(path); });
    EXPECT_EQ(o.kind, c.kind) << o;
    EXPECT_EQ(o.number, kErrInvalidPicture) << o;
    EXPECT_NE(o.text.find(c.reason), std::string::npos) << o;
  }
  // A BMP too short for its size, larger than the first bytes but small, is
  // damaged, as when it is read whole; not "too large".
  const std::string shortBmp = (dir / "short.bmp").string();
  std::ofstream(shortBmp, std::ios::binary) << BmpHeaderClaiming(20000, 17000);
  fs::resize_file(shortBmp, 300000);
  const Outcome o = RunCapped([&] { return codec::ReadPictureFile(shortBmp); });
  EXPECT_EQ(o.kind, "error") << o;
  EXPECT_NE(o.text.find("file too short for the 20000 x 17000 pixels"), std::string::npos) << o;
  fs::remove_all(dir);
}

// What is not a regular file, is larger than any picture the program reads,
// or does not begin as any picture does, is refused at once, in words,
// without reading it: a FIFO with no writer must not block, and sparse files
// (no disk, but every byte read as a zero) of over 2 GiB, or of 1 GiB that
// is no picture, must cost nothing.
TEST(HostileFiles, WhatIsNotARegularFileOrIsTooLargeIsRefusedUnread) {
  const fs::path dir = fs::temp_directory_path() / ("quorvel-kinds-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string fifo = (dir / "fifo.jpg").string(), loop = (dir / "loop.jpg").string();
  const std::string huge = (dir / "huge.bmp").string(), junk = (dir / "video.jpg").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  {
    std::ofstream(huge) << "BM";
    std::ofstream(junk) << "not a picture at all";
  }
  fs::resize_file(huge, static_cast<uintmax_t>(codec::kMaxBufferBytes) + 1);
  fs::resize_file(junk, uintmax_t{1} << 30);  // more than the capped process could take
  // Where files cannot have holes those two took real disk, and reading them
  // would cost real time: their rows are left out.
  struct stat st {};
  const bool sparse = stat(huge.c_str(), &st) == 0 && st.st_blocks < 2048;
  fs::create_symlink(dir / "loop2.jpg", loop);
  fs::create_symlink(loop, dir / "loop2.jpg");
  const struct {
    std::string path;
    int32_t number;
    std::string text = {};
  } cases[] = {
      {fifo, kErrPathAccess, "Path/File access error: not a regular file (a FIFO)"},
      {dir.string(), kErrPathAccess, "Path/File access error: not a regular file (a folder)"},
      {"/dev/null", kErrPathAccess, "Path/File access error: not a regular file (a character device)"},
      {loop, kErrPathAccess, "Path/File access error: Too many levels of symbolic links"},
      {(dir / "missing.jpg").string(), kErrFileNotFound, "File not found"},
      {(dir / "missing" / "x.jpg").string(), kErrFileNotFound, "File not found"},
      {huge, kErrInvalidPicture,
       "Invalid picture: file larger than 2147483647 bytes, more than any picture within the pixel limit takes"},
      {junk, kErrInvalidPicture, "Invalid picture: not a BMP, JPEG, GIF, PNG, TIFF or WebP file"},
      // The system would read this name only up to the NUL: "huge.bmp".
      {huge + std::string(1, '\0') + ".jpg", kErrPathAccess, "Path/File access error: Invalid argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    if (!sparse && (c.path.rfind(huge, 0) == 0 || c.path == junk)) continue;
    const Outcome o = RunCapped([&] { return codec::ReadPictureFile(c.path); });
    EXPECT_EQ(o.kind, "error") << o;
    EXPECT_EQ(o.number, c.number) << o;
    EXPECT_EQ(o.text, c.text) << o;
  }
  // The error names the file in its own field, never in the text.
  try {
    codec::ReadPictureFile(fifo);
    ADD_FAILURE() << "read";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.File(), fifo);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quorvel
