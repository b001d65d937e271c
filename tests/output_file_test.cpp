// Writing a file whatever is at its path: links, devices, FIFOs, read-only
// files, owners and modes, failures half-way and signals.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/output_file.h"
#include "platform/path_text.h"

namespace fs = std::filesystem;

namespace quorvel {
namespace {

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Writes `text` through an OutputFile and commits it; returns the error text, or empty.
std::string Put(const std::string& path, const std::string& text, OutputOptions options = {}) {
  try {
    OutputFile file(path, options);
    file.Write(text.data(), text.size());
    file.Commit();
    return {};
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.File(), path);
    EXPECT_EQ(e.Number(), kErrPathAccess);
    return e.Text();
  }
}

class OutputFileTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    output_file_testing::UseNamedTemporaryFiles(GetParam());
    dir_ = fs::temp_directory_path() / ("quorvel-out-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    output_file_testing::UseNamedTemporaryFiles(false);
    fs::remove_all(dir_);
  }
  // Every name in the folder: no temporary file may be left among them.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  fs::path dir_;
};

TEST_P(OutputFileTest, NewAndExistingRegularFilesAndLinksToThem) {
  const fs::path out = dir_ / "out.png";
  EXPECT_EQ(Put(out, "one"), "");
  EXPECT_EQ(ReadAll(out), "one");
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(fs::status(out).permissions(), static_cast<fs::perms>(0666 & ~mask));

  EXPECT_EQ(Put(out, "two"), "");
  EXPECT_EQ(ReadAll(out), "two");

  // A link (relative, in a chain) is followed: the link stays and its target changes.
  fs::create_directory(dir_ / "sub");
  WriteFile(dir_ / "sub" / "real.png", "old");
  fs::create_symlink("sub/real.png", dir_ / "link1.png");
  fs::create_symlink("link1.png", dir_ / "link2.png");
  EXPECT_EQ(Put(dir_ / "link2.png", "three"), "");
  EXPECT_TRUE(fs::is_symlink(dir_ / "link2.png"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "link1.png"));
  EXPECT_EQ(ReadAll(dir_ / "sub" / "real.png"), "three");

  // A dangling link makes its target.
  fs::create_symlink("sub/made.png", dir_ / "dangling.png");
  EXPECT_EQ(Put(dir_ / "dangling.png", "four"), "");
  EXPECT_EQ(ReadAll(dir_ / "sub" / "made.png"), "four");
  EXPECT_EQ(Names(), (std::vector<std::string>{"dangling.png", "link1.png", "link2.png", "out.png", "sub"}));
}

// A name holding a NUL would reach the system cut short, naming another
// file: it is refused, and the file it is cut to stays as it was.
TEST_P(OutputFileTest, ANameHoldingANulIsRefused) {
  WriteFile(dir_ / "a.png", "old");
  EXPECT_EQ(Put((dir_ / "a.png").string() + std::string(1, '\0') + ".jpg", "new"), "cannot write: Invalid argument");
  EXPECT_EQ(ReadAll(dir_ / "a.png"), "old");
  EXPECT_EQ(Names(), std::vector<std::string>{"a.png"});
}

// A name as long as the system allows gets a temporary file too, and a
// /proc/self/fd link leads to its file whatever that file's path's length
// (lstat says 64 bytes for those links).
TEST_P(OutputFileTest, LongNamesAndProcFdLinksAreWritten) {
  const std::string longest = std::string(NAME_MAX - 4, 'n') + ".png";
  EXPECT_EQ(Put(dir_ / longest, "long"), "");
  EXPECT_EQ(ReadAll(dir_ / longest), "long");

  const fs::path deep = dir_ / (std::string(100, 'd') + ".png");
  WriteFile(deep, "old");
  const int fd = open(deep.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string viaProc = "/proc/self/fd/" + std::to_string(fd);
  {
    OutputFile file(viaProc);
    EXPECT_EQ(file.Target(), fs::canonical(deep).string());  // /proc gives the real path
  }
  EXPECT_EQ(Put(viaProc, "new"), "");
  close(fd);
  EXPECT_EQ(ReadAll(deep), "new");
  EXPECT_EQ(Names(), (std::vector<std::string>{deep.filename().string(), longest}));
}

// Without /proc an unnamed file could never be put in place: a named one is
// used from the start, and the file is written.
TEST(OutputFile, WithoutProcATemporaryFileHasANameFromTheStart) {
  const fs::path dir = fs::temp_directory_path() / ("quorvel-noproc-" + std::to_string(getpid()));
  fs::create_directories(dir);
  output_file_testing::UseProcFdFolder("/nonexistent/proc/self/fd");
  {
    OutputFile file((dir / "out.png").string());
    file.Write("abc", 3);
    size_t hidden = 0;
    for (const auto& e : fs::directory_iterator(dir)) hidden += e.path().filename().string().rfind(".out.png.quorvel-", 0) == 0;
    EXPECT_EQ(hidden, 1u);
    file.Commit();
  }
  output_file_testing::UseProcFdFolder("/proc/self/fd");
  EXPECT_EQ(ReadAll(dir / "out.png"), "abc");
  fs::remove_all(dir);
}

// Nothing that is not a regular file is replaced or opened, and the refusal says what it is.
TEST_P(OutputFileTest, SpecialFilesAreRefusedAndLeftAsTheyAre) {
  mkfifo((dir_ / "fifo").c_str(), 0644);
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sockPath = (dir_ / "sock").string();
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sockPath.c_str());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  fs::create_directory(dir_ / "folder");
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(mknod((dir_ / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  }
  fs::create_symlink("fifo", dir_ / "to-fifo.png");

  struct Case {
    const char* name;
    const char* words;
  };
  std::vector<Case> cases = {{"fifo", "not a regular file (a FIFO)"},
                             {"to-fifo.png", "not a regular file (a FIFO)"},
                             {"sock", "not a regular file (a socket)"},
                             {"folder", "not a regular file (a folder)"}};
  if (root) cases.push_back({"null", "not a regular file (a character device)"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Put(dir_ / c.name, "x"), std::string("cannot write: ") + c.words);
  }
  EXPECT_TRUE(fs::is_fifo(dir_ / "fifo"));
  EXPECT_TRUE(fs::is_socket(dir_ / "sock"));
  if (root) {
    EXPECT_TRUE(fs::is_character_file(dir_ / "null"));
  }
  close(sock);

  // Link loops and paths through a file are the system's own words.
  fs::create_symlink("loop-b", dir_ / "loop-a");
  fs::create_symlink("loop-a", dir_ / "loop-b");
  EXPECT_EQ(Put(dir_ / "loop-a", "x"), "cannot write: Too many levels of symbolic links");
  WriteFile(dir_ / "plain", "p");
  EXPECT_EQ(Put(dir_ / "plain" / "x.png", "x"), "cannot write: Not a directory");
  EXPECT_EQ(Put(dir_ / "none" / "x.png", "x"), "cannot write: No such file or directory");
  EXPECT_EQ(Put("", "x"), "cannot write: No such file or directory");
}

TEST_P(OutputFileTest, ReadOnlyFilesNeedForceAndKeepTheirMode) {
  const fs::path out = dir_ / "ro.png";
  WriteFile(out, "keep");
  chmod(out.c_str(), 0444);
  EXPECT_EQ(Put(out, "new"), "cannot write: the file is read-only");
  EXPECT_EQ(Put(out, "new", {.forceHint = "--force replaces it"}),
            "cannot write: the file is read-only (--force replaces it)");
  EXPECT_EQ(ReadAll(out), "keep");
  EXPECT_EQ(Put(out, "new", {.force = true, .forceHint = {}}), "");
  EXPECT_EQ(ReadAll(out), "new");
  struct stat st;
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0444u);
}

TEST_P(OutputFileTest, OwnerGroupAndSpecialBitsOfAReplacedFileAreKept) {
  if (geteuid() != 0) GTEST_SKIP() << "only root may give a file to another owner";
  const fs::path out = dir_ / "owned.png";
  WriteFile(out, "old");
  ASSERT_EQ(chown(out.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(out.c_str(), 07755), 0);
  EXPECT_EQ(Put(out, "new"), "");
  struct stat st;
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 07755u);
  EXPECT_EQ(ReadAll(out), "new");
}

TEST_P(OutputFileTest, AnUncommittedFileLeavesNothingAndTheOldFileStands) {
  const fs::path out = dir_ / "out.png";
  WriteFile(out, "previous");
  {
    OutputFile file(out, {});
    file.Write("partial", 7);
  }
  EXPECT_EQ(ReadAll(out), "previous");
  EXPECT_EQ(Names(), std::vector<std::string>{"out.png"});

  // Seeking back overwrites, as an encoder patching its header does.
  OutputFile file(out, {});
  file.Write("abcdef", 6);
  file.Seek(1);
  file.Write("XY", 2);
  EXPECT_EQ(file.Tell(), 3u);
  file.Commit();
  EXPECT_EQ(ReadAll(out), "aXYdef");
}

// A process ended by a signal while writing takes its temporary file with it.
TEST_P(OutputFileTest, TerminatingSignalsRemoveTheTemporaryFile) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
    SCOPED_TRACE(signal);
    const fs::path out = dir_ / "out.png";
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      const rlimit noCore{0, 0};  // SIGQUIT's default would also dump core
      setrlimit(RLIMIT_CORE, &noCore);
      InstallTemporaryFileCleanup();
      OutputFile file(out, {});
      file.Write("partial", 7);
      (void)!write(ready[1], "r", 1);
      for (;;) pause();
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    close(ready[1]);
    kill(pid, signal);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
    EXPECT_EQ(Names(), std::vector<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(TemporaryFiles, OutputFileTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Named" : "Unnamed"; });

TEST(QuotedName, KeepsTextReadableAndEveryNameOnOneLine) {
  const struct {
    std::string name, shown;
  } cases[] = {
      {"photo.jpg", "'photo.jpg'"},
      {"图像.png", "'图像.png'"},
      {"new\nline.png", "'new\\nline.png'"},
      {"it's\\a\ttab\r", "'it\\'s\\\\a\\ttab\\r'"},
      {"bad\xffname.jpg", "'bad\\xFFname.jpg'"},
      {"a\xfe.bmp", "'a\\xFE.bmp'"},
      {"a\xef\xbf\xbd.bmp", "'a\xef\xbf\xbd.bmp'"},  // U+FFFD itself is text
      {"\x1b[31mred", "'\\x1B[31mred'"},
      {"c1\xc2\x85x", "'c1\\xC2\\x85x'"},     // NEL, a C1 line break
      {"cut\xe5\x9b", "'cut\\xE5\\x9B'"},     // a sequence cut short
      {"over\xc0\xaf", "'over\\xC0\\xAF'"},   // an overlong '/'
      {"sep\xe2\x80\xa8", "'sep\\xE2\\x80\\xA8'"},  // U+2028
      {"photo\xe2\x80\xaegnp.exe", "'photo\\xE2\\x80\\xAEgnp.exe'"},  // U+202E turns what follows around
      {"zero\xe2\x80\x8bwidth\xef\xbb\xbf", "'zero\\xE2\\x80\\x8Bwidth\\xEF\\xBB\\xBF'"},  // U+200B, U+FEFF
      {"\xd9\x85\xe2\x80\x8c\xdb\x8c.png", "'\xd9\x85\xe2\x80\x8c\xdb\x8c.png'"},  // a joiner (U+200C) in a Persian name is text
  };
  for (const auto& c : cases) EXPECT_EQ(QuotedName(c.name), c.shown) << c.shown;
}

TEST(WindowText, GoesBetweenUtf16AndUtf8AndMarksWhatIsNotText) {
  const struct {
    std::u16string utf16;
    std::string utf8;
  } both[] = {
      {u"", ""},
      {u"选择图像", "选择图像"},
      {u"a\u00e9\U0001F3A8z", "a\xc3\xa9\xf0\x9f\x8e\xa8z"},  // 2- and 4-byte sequences
      {u"C:\\\u56fe\\x.jpg", "C:\\\xe5\x9b\xbe\\x.jpg"},
  };
  for (const auto& c : both) {
    EXPECT_EQ(Utf8FromUtf16(c.utf16), c.utf8);
    EXPECT_EQ(Utf16FromUtf8(c.utf8), c.utf16);
  }
  // An unpaired surrogate, which a Windows name may hold, is kept as its own
  // 3 bytes, and comes back: no two names become one.
  const std::u16string lone{u'a', char16_t(0xD800), u'b', char16_t(0xDC00)};
  EXPECT_EQ(Utf8FromUtf16(lone), "a\xed\xa0\x80"
                                 "b\xed\xb0\x80");
  EXPECT_EQ(Utf16FromUtf8(Utf8FromUtf16(lone)), lone);
  // Bytes that are not UTF-8: one U+FFFD for each, the text around them kept.
  EXPECT_EQ(Utf16FromUtf8("a\xff"
                          "b"),
            u"a\uFFFDb");
  EXPECT_EQ(Utf16FromUtf8("cut\xe5\x9b"), u"cut\uFFFD\uFFFD");
  EXPECT_EQ(Utf16FromUtf8("over\xc0\xaf"), u"over\uFFFD\uFFFD");
  // Only what comes back unchanged may name a file to a system of UTF-16
  // names: a pair written as two surrogates' bytes would come back as one
  // 4-byte character.
  const struct {
    std::string text;
    bool roundTrips;
  } names[] = {
      {"", true},
      {"\xe6\xb2\xb9\xe7\x94\xbb.png", true},
      {"x\xed\xa0\x80.png", true},
      {"\xf0\x9f\x8e\xa8", true},
      {"a\xff.png", false},
      {"over\xc0\xaf", false},
      {"cut\xe5\x9b", false},
      {"\xed\xa0\xbd\xed\xbe\xa8", false},  // U+1F3A8 as two surrogates
  };
  for (const auto& n : names) EXPECT_EQ(RoundTripsUtf16(n.text), n.roundTrips) << QuotedName(n.text);
  // A dialog holds what round-trips; on Windows an unpaired surrogate too,
  // elsewhere only UTF-8 (those bytes are not a name the toolkit can show).
  for (const auto& n : names) {
    const bool surrogate = n.text.find("\xed\xa0") != std::string::npos;
#if defined(_WIN32)
    EXPECT_EQ(DialogCanHold(n.text), n.roundTrips) << QuotedName(n.text);
#else
    EXPECT_EQ(DialogCanHold(n.text), n.roundTrips && !surrogate) << QuotedName(n.text);
#endif
  }
}

TEST(WindowText, DeviceNamesAreKnownInEveryForm) {
  const struct {
    const char* name;
    bool device;
  } cases[] = {
      {"NUL", true},        {"nul", true},         {"nul.png", true},      {"Com1 .txt", true},
      {"LPT9", true},       {"com0", true},        {"COM\xc2\xb9", true}, {"lpt\xc2\xb3.bmp", true},
      {"CONOUT$", true},    {"conin$.x", true},    {"con.tar.gz", true},   {"AUX.", true},
      {"PRN  ", true},      {"NULL", false},       {"nul1", false},        {"COM10", false},
      {"xnul", false},      {"a.nul", false},      {"LPT", false},         {"COM\xc2\xb4", false},
      {"", false},          {" nul", false},       {"CONIN", false},       {"CLOCK$", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsWindowsDeviceName(c.name), c.device) << QuotedName(c.name);
}

}  // namespace
}  // namespace quorvel
