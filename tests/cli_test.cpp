// The command-line tool, run as a user runs it.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QImage>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "fixture_table.h"
#include "hostile_files.h"
#include "image/cimage.h"
#include "platform/path_text.h"
#include "codec/picture_reader.h"
#include "platform/picture_loader.h"

namespace fs = std::filesystem;

namespace quorvel {
namespace {

struct Outcome {
  int code = -1;
  std::string out, err;
};

// In a child process: becomes quorvel-paint with `args`.
[[noreturn]] void ExecPaint(std::vector<std::string>& args) {
  std::vector<char*> argv{const_cast<char*>(QUORVEL_PAINT_EXE)};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  execv(QUORVEL_PAINT_EXE, argv.data());
  _exit(127);
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The default picture and what the window makes of it at (20, 20).
const std::string kDefaultPicture = std::string(QUORVEL_ASSETS) + "/default-picture.jpg";

void PaintInWindow(Cimage& image) {
  ASSERT_TRUE(image.LoadPictureFromStdPicture(LoadPicture(kDefaultPicture)));
  int32_t b = 20, s = 20;
  ASSERT_TRUE(image.OilPainting(b, s));
}

// The picture in `file` holds exactly the pixels of `expected`, 1024 x 768.
void ExpectSamePixels(const fs::path& file, const Cimage& expected) {
  QImage written(QString::fromStdString(file.string()));
  ASSERT_EQ(written.width(), 1024);
  ASSERT_EQ(written.height(), 768);
  written = written.convertToFormat(QImage::Format_BGR888);
  for (int y = 0; y < 768; ++y) {
    ASSERT_EQ(std::memcmp(written.constScanLine(y), expected.PixelBytes().data() + y * expected.Stride(), 3072), 0)
        << "row " << y;
  }
}

class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("quorvel-cli-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir_);
  }

  // Runs quorvel-paint with `args` (no shell involved).
  // `fileSizeLimit`: RLIMIT_FSIZE of the tool's process, in bytes, or 0 for none.
  // `stdinFile`: what the tool reads on standard input (default: nothing).
  // `addressSpaceLimit`: RLIMIT_AS of the tool's process, in bytes, or 0 for none.
  Outcome Run(std::vector<std::string> args, rlim_t fileSizeLimit = 0, const std::string& stdinFile = "/dev/null",
              rlim_t addressSpaceLimit = 0) {
    const fs::path outFile = dir_ / ".stdout", errFile = dir_ / ".stderr";
    const pid_t pid = fork();
    if (pid == 0) {
      freopen(stdinFile.c_str(), "r", stdin);
      if (fileSizeLimit > 0) {
        const rlimit limit{fileSizeLimit, fileSizeLimit};
        setrlimit(RLIMIT_FSIZE, &limit);
      }
      if (addressSpaceLimit > 0) {
        const rlimit limit{addressSpaceLimit, addressSpaceLimit};
        setrlimit(RLIMIT_AS, &limit);
      }
      freopen(outFile.c_str(), "w", stdout);
      freopen(errFile.c_str(), "w", stderr);
      ExecPaint(args);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    Outcome o;
    o.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    o.out = ReadAll(outFile);
    o.err = ReadAll(errFile);
    fs::remove(outFile);
    fs::remove(errFile);
    return o;
  }

  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().filename() != ".stdout" && e.path().filename() != ".stderr") names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  static std::string Data(const std::string& name) { return std::string(QUORVEL_TEST_DATA) + "/" + name; }

  fs::path dir_;
};

// Runs quorvel-paint with `args` on a new terminal and returns what it wrote there.
Outcome RunOnTerminal(std::vector<std::string> args) {
  int terminal = -1;
  const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
  if (pid == 0) ExecPaint(args);
  Outcome o;
  if (pid < 0) return o;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(terminal, buffer, sizeof buffer);
    if (n <= 0) break;  // EIO once the tool has gone and closed its side
    o.err.append(buffer, size_t(n));
  }
  close(terminal);
  int status = 0;
  waitpid(pid, &status, 0);
  o.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return o;
}

// On a terminal the tool draws a bar of the effect's progress, whichever way
// the picture is cut among threads, and the result is the same.
TEST_F(Cli, DrawsAProgressBarOnATerminal) {
  Cimage expected;
  ASSERT_NO_FATAL_FAILURE(PaintInWindow(expected));
  for (const char* threads : {"1", "2"}) {
    SCOPED_TRACE(threads);
    const fs::path out = dir_ / (std::string("bar-") + threads + ".bmp");
    const Outcome o = RunOnTerminal({"-t", threads, kDefaultPicture, out.string()});
    ASSERT_EQ(o.code, 0) << o.err;
    // Redrawn in place, growing, and ending full on a line of its own.
    std::vector<int> shown;
    const std::regex step("\\r\\[(#*) *\\] *([0-9]+)%");
    for (auto it = std::sregex_iterator(o.err.begin(), o.err.end(), step); it != std::sregex_iterator(); ++it) {
      shown.push_back(std::stoi((*it)[2]));
      EXPECT_EQ((*it)[1].length(), size_t(shown.back() * 40 / 100)) << o.err;
    }
    ASSERT_FALSE(shown.empty()) << o.err;
    EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end())) << o.err;
    EXPECT_EQ(shown.back(), 100) << o.err;
    EXPECT_NE(o.err.find("100%\r\n"), std::string::npos) << o.err;  // the terminal turns \n into \r\n
    ASSERT_EQ(fs::file_size(out), 54 + 3072 * 768u);
    ExpectSamePixels(out, expected);
  }
}

// A batch on a terminal counts files with the time left, and puts a failure
// on a line of its own above the bar.
TEST_F(Cli, DrawsABatchBarOfFilesOnATerminal) {
  const std::string good = Data("bmp24_5x2.bmp"), broken = Data("text_as_jpg.jpg");
  const Outcome o = RunOnTerminal({"-j", "1", "-o", (dir_ / "out").string(), good, broken, Data("png_rgba_6x4.png"),
                                   Data("gif_transparent_16x16.gif")});
  EXPECT_EQ(o.code, 1) << o.err;
  std::vector<int> done;
  const std::regex step("\\r\\x1b\\[K\\[(#*) *\\] ([0-9]+)/4 files, ETA (--:--|[0-9]+:[0-9]{2})");
  for (auto it = std::sregex_iterator(o.err.begin(), o.err.end(), step); it != std::sregex_iterator(); ++it) {
    done.push_back(std::stoi((*it)[2]));
    EXPECT_EQ((*it)[1].length(), size_t(done.back() * 30 / 4)) << o.err;
    EXPECT_EQ((*it)[3] == "--:--", done.back() == 0) << o.err;
  }
  ASSERT_FALSE(done.empty()) << o.err;
  EXPECT_EQ(done.front(), 0);
  EXPECT_EQ(done.back(), 4);
  EXPECT_TRUE(std::is_sorted(done.begin(), done.end())) << o.err;
  EXPECT_NE(o.err.find("\r\x1b[K" "quorvel-paint: " + QuotedName(broken) + ": Invalid picture"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("4/4 files, ETA 0:00\r\n"), std::string::npos) << o.err;
}

// The tool's result is the window's: load, effect, then the same pixels in the file.
TEST_F(Cli, WritesTheEffectOfTheDefaultPictureLosslessly) {
  Cimage expected;
  ASSERT_NO_FATAL_FAILURE(PaintInWindow(expected));

  // The thread count changes nothing in the result.
  for (const auto& [name, threads] : {std::pair{"out.png", ""}, {"out.BMP", ""}, {"one.png", "1"}, {"three.png", "3"}}) {
    SCOPED_TRACE(name);
    std::vector<std::string> args = {kDefaultPicture, (dir_ / name).string()};
    if (*threads) args.insert(args.begin(), {"--threads", threads});
    const Outcome o = Run(args);
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.err, "");  // not a terminal: no progress bar
    ExpectSamePixels(dir_ / name, expected);
  }
  // A 24-bit BMP: 54-byte header plus 3072 bytes a row.
  EXPECT_EQ(fs::file_size(dir_ / "out.BMP"), 54u + 3072u * 768u);
}

TEST_F(Cli, OptionsAreReadAndOutOfRangeValuesClampedWithANotice) {
  const std::string input = Data("bmp24_5x2.bmp");
  Outcome o = Run({"-b", "150", "--smooth=-5", "--time", input, (dir_ / "a.png").string()});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.err.find("brush 150 is out of range, using 100"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("smoothness -5 is out of range, using 0"), std::string::npos) << o.err;
  EXPECT_TRUE(std::regex_search(o.err, std::regex("effect took [0-9]+\\.[0-9]ms\n"))) << o.err;
  // Far out of range, however many digits: clamped, never wrapped round.
  o = Run({"-b", "18446744073709551621", "-s", "-18446744073709551621", input, (dir_ / "c.png").string()});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.err.find("brush 18446744073709551621 is out of range, using 100"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("smoothness -18446744073709551621 is out of range, using 0"), std::string::npos) << o.err;

  o = Run({"-q", "-b", "0", input, (dir_ / "b.jpg").string(), "--quality", "50"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_TRUE(fs::exists(dir_ / "b.jpg"));
  // JPEG quality is 95 unless asked otherwise.
  const std::string photo = kDefaultPicture;
  ASSERT_EQ(Run({"-q", photo, (dir_ / "default.jpg").string()}).code, 0);
  ASSERT_EQ(Run({"-q", "--quality", "95", photo, (dir_ / "95.jpg").string()}).code, 0);
  ASSERT_EQ(Run({"-q", "--quality", "94", photo, (dir_ / "94.jpg").string()}).code, 0);
  EXPECT_EQ(ReadAll(dir_ / "default.jpg"), ReadAll(dir_ / "95.jpg"));
  EXPECT_NE(ReadAll(dir_ / "default.jpg"), ReadAll(dir_ / "94.jpg"));

  o = Run({"--version"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, "quorvel-paint 1.00\n");
  o = Run({"--help"});
  EXPECT_EQ(o.code, 0);
  EXPECT_NE(o.out.find("Usage: quorvel-paint"), std::string::npos);
}

TEST_F(Cli, BadArgumentsExitTwoWithUsage) {
  const std::string input = Data("bmp24_5x2.bmp"), out = (dir_ / "x.png").string();
  const std::vector<std::vector<std::string>> cases = {
      {},
      {input},
      {"-b", "ten", input, out},
      {"-s", "", input, out},
      {"-b", "3x", input, out},
      {"--brush"},
      {"--frobnicate", input, out},
      {input, out, "extra"},
      {"--quality", "0", input, out},
      {"--threads", "0", input, out},
      {"-t", "257", input, out},
      {input, (dir_ / "x.gif").string()},
      {input, (dir_ / "x.txt").string()},
      {"--format", "gif", input, out},
      {"--max-pixels", "0", input, out},
      {"-j", "2", input, out},
      {"--suffix", "-oil", input, out},
      {"-o"},
      {"-o", (dir_ / "d").string()},
      {"-o", (dir_ / "d").string(), "-"},
      {"-o", (dir_ / "d").string(), "--jobs", "0", input},
      {"--force=no", input, out},  // a flag takes no value
      {"--quiet=0", input, out},
      {"--version=1"},
      {"--=x", input, out},  // names no option, and does not end them
      // Numbers past 2^64 are too large, not what is left of them modulo 2^64.
      {"--quality", "18446744073709551716", input, out},
      {"-t", "18446744073709551617", input, out},
  };
  for (const auto& args : cases) {
    const Outcome o = Run(args);
    EXPECT_EQ(o.code, 2) << ::testing::PrintToString(args);
    EXPECT_NE(o.err.find("Usage: quorvel-paint"), std::string::npos) << o.err;
  }
  EXPECT_EQ(Files(), std::vector<std::string>{});
}

TEST_F(Cli, UnreadableInputsExitOneWithOneLineAndWriteNothing) {
  const fs::path out = dir_ / "keep.png";
  { std::ofstream(out) << "previous contents"; }
  for (const char* name : {"empty.bmp", "text_as_jpg.jpg", "jpeg_bad_header.jpg", "bmp_huge_100000x100000.bmp",
                           "missing.jpg"}) {
    SCOPED_TRACE(name);
    const Outcome o = Run({Data(name), out.string()});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err.rfind("quorvel-paint: " + QuotedName(Data(name)) + ": ", 0), 0u) << o.err;
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    EXPECT_EQ(ReadAll(out), "previous contents");
  }
  EXPECT_EQ(Files(), std::vector<std::string>{"keep.png"});
}

// Every fixture through the tool: readable ones give a picture of their size,
// the rest one line on stderr, exit 1, and no file.
TEST_F(Cli, EveryFixtureIsPaintedAtItsSizeOrRefused) {
  const fs::path out = dir_ / "out.png";
  for (const auto& c : testing::kReadableFixtures) {
    SCOPED_TRACE(c.file);
    const Outcome o = Run({"-q", Data(c.file), out.string()});
    ASSERT_EQ(o.code, 0) << o.err;
    const QImage written(QString::fromStdString(out.string()));
    EXPECT_EQ(written.size(), QSize(c.width, c.height));
    fs::remove(out);
  }
  for (const char* file : testing::kUnreadableFixtures) {
    SCOPED_TRACE(file);
    const Outcome o = Run({"-q", Data(file), out.string()});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    EXPECT_FALSE(fs::exists(out));
  }
  EXPECT_EQ(Files(), std::vector<std::string>{});
}

TEST_F(Cli, UnwritableOutputsExitOneAndLeaveNoPartialFile) {
  const std::string input = Data("bmp24_5x2.bmp");
  Outcome o = Run({input, (dir_ / "no" / "such" / "dir.png").string()});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "quorvel-paint: " + QuotedName((dir_ / "no/such/dir.png").string()) +
                       ": cannot write: No such file or directory\n");

  // A file where a folder should be, and a file system that takes no new files
  // (refused even to root).
  { std::ofstream(dir_ / "plain") << "x"; }
  for (const fs::path& bad : {dir_ / "plain" / "x.png", fs::path("/proc/quorvel-cannot-write.png")}) {
    o = Run({input, bad.string()});
    EXPECT_EQ(o.code, 1) << bad;
    EXPECT_EQ(o.err.rfind("quorvel-paint: " + QuotedName(bad.string()) + ": cannot write", 0), 0u) << o.err;
    EXPECT_FALSE(fs::exists(bad));
  }
  fs::remove(dir_ / "plain");

  if (geteuid() != 0) {  // root writes anywhere
    const fs::path locked = dir_ / "locked";
    fs::create_directory(locked);
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    o = Run({input, (locked / "x.png").string()});
    EXPECT_EQ(o.code, 1);
    fs::permissions(locked, fs::perms::owner_all);
  }
  // Output over the input is refused and the input stays as it was.
  const fs::path copy = dir_ / "in.bmp";
  fs::copy_file(input, copy);
  o = Run({copy.string(), copy.string()});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(ReadAll(copy), ReadAll(input));
}

TEST_F(Cli, InputIsNeverModified) {
  const fs::path copy = dir_ / "in.jpg";
  fs::copy_file(Data("jpeg_progressive_61x45.jpg"), copy);
  const std::string before = ReadAll(copy);
  const Outcome o = Run({copy.string(), (dir_ / "out.jpeg").string()});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(ReadAll(copy), before);
  EXPECT_EQ(Files(), (std::vector<std::string>{"in.jpg", "out.jpeg"}));
}

// Names are bytes: whatever their encoding, the file named is the file used,
// and a message shows the name on one line.
TEST_F(Cli, NamesThatAreNotUtf8AreUsedAsTheyAre) {
  const std::string input = Data("bmp24_5x2.bmp");
  const fs::path in = dir_ / "a\xef\xbf\xbd.bmp", out = dir_ / "a\xfe.bmp";
  fs::copy_file(input, in);
  Outcome o = Run({"-q", in.string(), out.string()});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(ReadAll(in), ReadAll(input));
  EXPECT_EQ(Files(), (std::vector<std::string>{"a\xef\xbf\xbd.bmp", "a\xfe.bmp"}));

  o = Run({"-q", (dir_ / "no\nsuch\xff.bmp").string(), (dir_ / "x.png").string()});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "quorvel-paint: " + QuotedName((dir_ / "no\nsuch\xff.bmp").string()) + ": File not found\n");
}

// What is at OUTPUT decides: a link is followed, a device or FIFO is never
// replaced, a read-only file needs --force, and no temporary file is left.
TEST_F(Cli, OutputsAreWrittenSafelyWhateverIsThere) {
  const std::string input = Data("bmp24_5x2.bmp");
  mkfifo((dir_ / "fifo.png").c_str(), 0644);
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(mknod((dir_ / "mynull").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  }
  fs::create_symlink(root ? "mynull" : "fifo.png", dir_ / "o.png");
  for (const char* name : {"fifo.png", "o.png"}) {
    const Outcome o = Run({"-q", input, (dir_ / name).string()});
    EXPECT_EQ(o.code, 1) << name;
    EXPECT_NE(o.err.find(": cannot write: not a regular file ("), std::string::npos) << o.err;
  }
  EXPECT_TRUE(fs::is_fifo(dir_ / "fifo.png"));
  if (root) {
    EXPECT_TRUE(fs::is_character_file(dir_ / "mynull"));
  }

  const fs::path ro = dir_ / "ro.png";
  { std::ofstream(ro) << "keep"; }
  fs::permissions(ro, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  Outcome o = Run({"-q", input, ro.string()});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "quorvel-paint: " + QuotedName(ro.string()) + ": cannot write: the file is read-only (--force replaces it)\n");
  EXPECT_EQ(ReadAll(ro), "keep");
  o = Run({"-q", "--force", input, ro.string()});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_NE(ReadAll(ro), "keep");
  EXPECT_EQ(fs::status(ro).permissions(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

  // A link to the input is the input.
  const fs::path copy = dir_ / "in.bmp";
  fs::copy_file(input, copy);
  fs::create_symlink("in.bmp", dir_ / "same.bmp");
  o = Run({"-q", copy.string(), (dir_ / "same.bmp").string()});
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.err.find("output would overwrite the input"), std::string::npos) << o.err;
  EXPECT_EQ(ReadAll(copy), ReadAll(input));
  if (root) fs::remove(dir_ / "mynull");
  EXPECT_EQ(Files(), (std::vector<std::string>{"fifo.png", "in.bmp", "o.png", "ro.png", "same.bmp"}));
}

// A file-size limit is a write error like a full disk: one line, exit 1, nothing left.
TEST_F(Cli, AFileSizeLimitIsAnOrdinaryWriteError) {
  const Outcome o = Run({"-q", kDefaultPicture, (dir_ / "big.bmp").string()}, 4096);
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "quorvel-paint: " + QuotedName((dir_ / "big.bmp").string()) + ": cannot write: File too large\n");
  EXPECT_EQ(Files(), std::vector<std::string>{});
}

// Inputs that are not regular files are refused at once: a FIFO never blocks.
TEST_F(Cli, OnlyRegularFilesAreReadAsPictures) {
  mkfifo((dir_ / "pipe.bmp").c_str(), 0644);
  fs::create_directory(dir_ / "folder.bmp");
  const struct {
    std::string input, words;
  } cases[] = {
      {(dir_ / "pipe.bmp").string(), "not a regular file (a FIFO)"},
      {"/dev/null", "not a regular file (a character device)"},
      {(dir_ / "folder.bmp").string(), "a folder"},
  };
  for (const auto& c : cases) {
    const Outcome o = Run({"-q", c.input, (dir_ / "out.png").string()});
    EXPECT_EQ(o.code, 1) << c.input;
    EXPECT_NE(o.err.find(c.words), std::string::npos) << o.err;
  }
  EXPECT_FALSE(fs::exists(dir_ / "out.png"));

  // Names that are not UTF-8 reach the system unchanged.
  const fs::path odd = dir_ / "bad\xffname.bmp";
  fs::copy_file(Data("bmp24_5x2.bmp"), odd);
  const Outcome o = Run({"-q", odd.string(), (dir_ / "out\xfe.png").string()});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_TRUE(fs::exists(dir_ / "out\xfe.png"));
}

// "-" reads standard input and writes standard output, in the format asked for.
TEST_F(Cli, StandardInputAndOutput) {
  const std::string input = Data("bmp24_5x2.bmp");
  Outcome o = Run({"-q", "-", (dir_ / "from-stdin.bmp").string()}, 0, input);
  ASSERT_EQ(o.code, 0) << o.err;
  o = Run({"-q", input, (dir_ / "from-file.bmp").string()});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(ReadAll(dir_ / "from-stdin.bmp"), ReadAll(dir_ / "from-file.bmp"));

  o = Run({"-q", "--format", "bmp", input, "-"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, ReadAll(dir_ / "from-file.bmp"));
  o = Run({"-q", input, "-"});  // PNG when nothing says otherwise
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out.substr(1, 3), "PNG");
}

// Memory running out (here while standard input is read) is one line and
// exit 1, as in a batch, never an abort.
TEST_F(Cli, RunningOutOfMemoryIsOneLineAndExitOne) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer needs more address space than the cap";
#endif
  // A header within the limits (10000 x 10000), then zeros: read on, and on.
  const fs::path zeros = dir_ / "zeros";
  std::ofstream(zeros.string(), std::ios::binary) << testing::BmpHeaderClaiming(10000, 10000);
  fs::resize_file(zeros, uintmax_t{1} << 30);  // sparse: no disk, read as zeros
  struct stat st {};
  if (stat(zeros.c_str(), &st) != 0 || st.st_blocks >= 2048) GTEST_SKIP() << "no sparse files in " << dir_;
  // One thread: helper threads' stacks and arenas would count against the cap
  // on a machine of many cores.
  const Outcome o = Run({"-q", "-t", "1", "-", (dir_ / "out.png").string()}, 0, zeros.string(), rlim_t{300} << 20);
  EXPECT_EQ(o.code, 1) << o.err;
  EXPECT_EQ(o.err, "quorvel-paint: '-': Out of memory\n");
  EXPECT_FALSE(fs::exists(dir_ / "out.png"));
}

// Standard input is read no further than its first bytes when they show no
// picture, or one over a limit: here 1 GiB that the capped tool could not hold.
TEST_F(Cli, StandardInputIsRefusedByItsFirstBytes) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer needs more address space than the cap";
#endif
  const struct {
    std::string start;
    std::string err;
  } cases[] = {
      {"not a picture at all", "quorvel-paint: '-': Invalid picture: not a BMP, JPEG, GIF, PNG, TIFF or WebP file\n"},
      {testing::BmpHeaderClaiming(20000, 17000), "quorvel-paint: '-': Invalid picture: too large: 20000 x 17000 pixels, limit " +
                                            std::to_string(codec::kDefaultPixelLimit) +
                                            " pixels (--max-pixels N raises the limit)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start.substr(0, 8));
    const fs::path input = dir_ / "input";
    std::ofstream(input.string(), std::ios::binary | std::ios::trunc) << c.start;
    fs::resize_file(input, uintmax_t{1} << 30);
    struct stat st {};
    if (stat(input.c_str(), &st) != 0 || st.st_blocks >= 2048) GTEST_SKIP() << "no sparse files in " << dir_;
    const Outcome o = Run({"-q", "-t", "1", "-", (dir_ / "out.png").string()}, 0, input.string(), rlim_t{300} << 20);
    EXPECT_EQ(o.code, 1) << o.err;
    EXPECT_EQ(o.err, c.err);
    EXPECT_FALSE(fs::exists(dir_ / "out.png"));
  }
}

// The pixel limit: refused with the numbers and how to raise it; the hard
// limit is the same words whatever the format.
TEST_F(Cli, PicturesOverThePixelLimitAreTooLargeNotDamaged) {
  const std::string input = Data("jpeg_progressive_61x45.jpg");
  Outcome o = Run({"-q", "--max-pixels", "2744", input, (dir_ / "out.png").string()});
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.err.find("too large: 61 x 45"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("2744"), std::string::npos) << o.err;
  EXPECT_EQ(o.err.find("damaged"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("(--max-pixels N raises the limit)"), std::string::npos) << o.err;
  o = Run({"-q", "--max-pixels", "2745", input, (dir_ / "out.png").string()});
  EXPECT_EQ(o.code, 0) << o.err;
}

// A picture the output format cannot hold is refused before the effect runs.
TEST_F(Cli, AnOutputTooLargeForItsFormatIsRefusedBeforeTheEffect) {
  // A 65536 x 1 BMP: too wide for JPEG.
  const int32_t w = 65536;
  std::string bmp = "BM";
  auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) bmp += static_cast<char>(v >> (8 * i)); };
  auto u16 = [&](uint16_t v) { for (int i = 0; i < 2; ++i) bmp += static_cast<char>(v >> (8 * i)); };
  const uint32_t row = (w * 3 + 3) / 4 * 4;
  u32(54 + row); u32(0); u32(54); u32(40); u32(w); u32(1); u16(1); u16(24); u32(0); u32(row); u32(0); u32(0); u32(0); u32(0);
  bmp += std::string(row, '\x40');
  { std::ofstream(dir_ / "wide.bmp", std::ios::binary) << bmp; }
  const Outcome o = Run({"-q", "--time", (dir_ / "wide.bmp").string(), (dir_ / "wide.jpg").string()});
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.err.find("cannot write: JPEG"), std::string::npos) << o.err;
  EXPECT_EQ(o.err.find("effect took"), std::string::npos) << "the effect ran: " << o.err;
  EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
  EXPECT_FALSE(fs::exists(dir_ / "wide.jpg"));
}

// The input's alpha goes to outputs that hold it; its EXIF goes along.
TEST_F(Cli, AlphaAndMetadataAreCarriedWhereTheFormatHoldsThem) {
  const codec::DecodedPicture input = codec::ReadPictureFile(Data("png_rgba_6x4.png"));
  ASSERT_TRUE(input.hasAlpha);
  for (const char* name : {"a.png", "a.tiff", "a.webp", "a.bmp"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(Run({"-q", "-b", "1", Data("png_rgba_6x4.png"), (dir_ / name).string()}).code, 0);
    const codec::DecodedPicture out = codec::ReadPictureFile((dir_ / name).string());
    ASSERT_TRUE(out.hasAlpha);
    for (int32_t y = 0; y < 4; ++y)
      for (int32_t x = 0; x < 6; ++x) EXPECT_EQ(out.Row(y)[4 * x + 3], input.Row(y)[4 * x + 3]) << x << "," << y;
  }
  ASSERT_EQ(Run({"-q", Data("png_rgba_6x4.png"), (dir_ / "a.jpg").string()}).code, 0);
  EXPECT_FALSE(codec::ReadPictureFile((dir_ / "a.jpg").string()).hasAlpha);

  ASSERT_EQ(Run({"-q", Data("jpeg_exif_rotated_32x24.jpg"), (dir_ / "r.png").string()}).code, 0);
  const codec::DecodedPicture rotated = codec::ReadPictureFile((dir_ / "r.png").string());
  EXPECT_EQ(rotated.width, 24);  // upright, and not turned again when read back
  EXPECT_EQ(rotated.height, 32);
  EXPECT_FALSE(rotated.exif.empty());
}

// The batch form's rules, each case a fresh folder.
TEST_F(Cli, BatchPaintsEveryFileAndReportsEachFailure) {
  const std::string good1 = Data("bmp24_5x2.bmp"), good2 = Data("jpeg_progressive_61x45.jpg"),
                    broken = Data("text_as_jpg.jpg");
  const fs::path out = dir_ / "made" / "here";
  Outcome o = Run({"-q", "-o", out.string(), good1, broken, good2});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "quorvel-paint: " + QuotedName(broken) + ": Invalid picture: not a BMP, JPEG, GIF, PNG, TIFF or WebP file\n"
                   "quorvel-paint: 1 of 3 files failed\n") << o.err;
  EXPECT_TRUE(fs::exists(out / "bmp24_5x2.png"));
  EXPECT_TRUE(fs::exists(out / "jpeg_progressive_61x45.png"));
  EXPECT_FALSE(fs::exists(out / "text_as_jpg.png"));

  // Formats, suffixes, and the same files whatever the number of jobs.
  o = Run({"-q", "-o", (dir_ / "j1").string(), "-j", "1", "--format", "webp", "--suffix", "-oil", good1, good2});
  ASSERT_EQ(o.code, 0) << o.err;
  o = Run({"-q", "-o", (dir_ / "j4").string(), "-j", "4", "--format", "webp", "--suffix", "-oil", good1, good2});
  ASSERT_EQ(o.code, 0) << o.err;
  for (const char* name : {"bmp24_5x2-oil.webp", "jpeg_progressive_61x45-oil.webp"}) {
    EXPECT_EQ(ReadAll(dir_ / "j1" / name), ReadAll(dir_ / "j4" / name)) << name;
    EXPECT_FALSE(ReadAll(dir_ / "j1" / name).empty()) << name;
  }

  // An output that cannot be written fails alone.
  fs::create_directories(dir_ / "partly" / "bmp24_5x2.png");
  o = Run({"-q", "-o", (dir_ / "partly").string(), good1, good2});
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.err.find("bmp24_5x2.png': cannot write: not a regular file (a folder)"), std::string::npos) << o.err;
  EXPECT_TRUE(fs::exists(dir_ / "partly" / "jpeg_progressive_61x45.png"));

  // A folder that cannot be made fails the batch.
  o = Run({"-q", "-o", "/proc/quorvel-no-such/x", good1});
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.err.find("cannot make the folder"), std::string::npos) << o.err;
}

TEST_F(Cli, BatchRefusesCollisionsAndOverwritingItsInputsBeforePainting) {
  fs::create_directory(dir_ / "a");
  fs::create_directory(dir_ / "b");
  fs::copy_file(Data("bmp24_5x2.bmp"), dir_ / "a" / "x.bmp");
  fs::copy_file(Data("bmp24_1x1.bmp"), dir_ / "b" / "x.jpg");
  Outcome o = Run({"-q", "-o", (dir_ / "out").string(), (dir_ / "a" / "x.bmp").string(), (dir_ / "b" / "x.jpg").string()});
  EXPECT_EQ(o.code, 2);
  EXPECT_NE(o.err.find("would both be written to"), std::string::npos) << o.err;
  EXPECT_FALSE(fs::exists(dir_ / "out"));

  // Two names that are links to one file collide too, whether it exists yet or not.
  fs::create_directory(dir_ / "linked");
  fs::create_symlink("../shared.png", dir_ / "linked" / "x.png");
  fs::create_symlink(dir_ / "shared.png", dir_ / "linked" / "y.png");
  fs::copy_file(Data("bmp24_5x2.bmp"), dir_ / "b" / "y.bmp");
  for (bool exists : {false, true}) {
    if (exists) fs::copy_file(Data("bmp24_1x1.bmp"), dir_ / "shared.png");
    o = Run({"-q", "-o", (dir_ / "linked").string(), (dir_ / "a" / "x.bmp").string(), (dir_ / "b" / "y.bmp").string()});
    EXPECT_EQ(o.code, 2) << exists;
    EXPECT_NE(o.err.find("would both be written to"), std::string::npos) << o.err;
    EXPECT_EQ(fs::exists(dir_ / "shared.png"), exists);
  }
  fs::remove(dir_ / "shared.png");
  fs::remove_all(dir_ / "linked");

  // Painting a folder's PNGs into itself as PNG would replace them.
  fs::copy_file(Data("png_rgba_6x4.png"), dir_ / "a" / "p.png");
  const std::string before = ReadAll(dir_ / "a" / "p.png");
  o = Run({"-q", "-o", (dir_ / "a").string(), (dir_ / "a" / "p.png").string()});
  EXPECT_EQ(o.code, 2);
  EXPECT_NE(o.err.find("would overwrite the input"), std::string::npos) << o.err;
  EXPECT_EQ(ReadAll(dir_ / "a" / "p.png"), before);
  // So would an output that is a hard link to an input.
  fs::create_directory(dir_ / "hard");
  fs::create_hard_link(dir_ / "a" / "p.png", dir_ / "hard" / "p.png");
  o = Run({"-q", "-o", (dir_ / "hard").string(), (dir_ / "a" / "x.bmp").string(), (dir_ / "a" / "p.png").string()});
  EXPECT_EQ(o.code, 2);
  EXPECT_NE(o.err.find("would overwrite the input " + QuotedName((dir_ / "a" / "p.png").string())), std::string::npos)
      << o.err;
  EXPECT_EQ(ReadAll(dir_ / "a" / "p.png"), before);

  // A name that begins with '-' works after "--".
  fs::copy_file(Data("bmp24_5x2.bmp"), dir_ / "-dash.bmp");
  const fs::path here = fs::current_path();
  fs::current_path(dir_);
  o = Run({"-q", "-o", "out2", "--", "-dash.bmp"});
  fs::current_path(here);
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_TRUE(fs::exists(dir_ / "out2" / "-dash.png"));
}

// Jobs the system has no threads for are left unstarted: the jobs that did
// start paint every file.
TEST_F(Cli, ABatchPaintsEveryFileWhenNotAllItsJobsCanStart) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer needs more address space than the cap";
#endif
  std::vector<std::string> args = {"-q", "-j", "64", "-t", "1", "-b", "2", "-o", (dir_ / "out").string()};
  for (int i = 0; i < 40; ++i) {
    const fs::path name = dir_ / ("f" + std::to_string(i) + ".bmp");
    fs::copy_file(Data("bmp24_5x2.bmp"), name);
    args.push_back(name.string());
  }
  // Each thread's stack takes 8 MiB of address space: 64 would not fit. (One
  // malloc arena, so that threads' own arenas do not use the room up first.)
  setenv("MALLOC_ARENA_MAX", "1", 1);
  const Outcome o = Run(args, 0, "/dev/null", rlim_t{300} << 20);
  unsetenv("MALLOC_ARENA_MAX");
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err, "");
  for (int i = 0; i < 40; ++i) EXPECT_TRUE(fs::exists(dir_ / "out" / ("f" + std::to_string(i) + ".png"))) << i;
}

// The tool paints the colours the window paints, for every file it reads: the
// picture drawn into a new image as the window draws it, then the effect.
TEST_F(Cli, EveryReadableFixtureIsPaintedAsTheWindowPaintsIt) {
  for (const auto& c : testing::kReadableFixtures) {
    SCOPED_TRACE(c.file);
    Cimage expected;
    ASSERT_TRUE(expected.LoadPictureFromStdPicture(LoadPicture(Data(c.file))));
    int32_t b = 4, s = 30;
    ASSERT_TRUE(expected.OilPainting(b, s));
    const fs::path out = dir_ / "out.png";
    ASSERT_EQ(Run({"-q", "-b", "4", "-s", "30", Data(c.file), out.string()}).code, 0);
    const codec::DecodedPicture written = codec::ReadPictureFile(out.string());
    ASSERT_EQ(written.width, expected.Width());
    ASSERT_EQ(written.height, expected.Height());
    for (int32_t y = 0; y < written.height; ++y) {
      for (int32_t x = 0; x < written.width; ++x) {
        const uint8_t* got = written.Row(y) + 4 * x;
        const uint8_t* want = expected.PixelBytes().data() + static_cast<size_t>(y) * expected.Stride() + 3 * x;
        ASSERT_TRUE(got[0] == want[0] && got[1] == want[1] && got[2] == want[2]) << "pixel " << x << "," << y;
      }
    }
  }
}

}  // namespace
}  // namespace quorvel
