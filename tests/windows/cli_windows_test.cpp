// quorvel-paint.exe run as a Windows user runs it: a child process with its
// own command line, its exit code and what it wrote to standard error, in a
// fresh folder of its own for each test.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "codec/picture_reader.h"
#include "platform/win32/wide_text.h"
#include "windows/windows_paths.h"

using quorvel::win32::Utf8;
using quorvel::win32::Wide;

namespace {

struct Result {
  DWORD code = 0;
  std::string err;
  // Lines of standard error, without their ends.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < err.size()) {
      size_t end = err.find('\n', at);
      if (end == std::string::npos) end = err.size();
      std::string line = err.substr(at, end - at);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
      at = end + 1;
    }
    return lines;
  }
};

class CliWindows : public testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    dir_ = std::wstring(temp) + L"quorvel-cli-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
           std::to_wstring(GetTickCount64());
    ASSERT_TRUE(CreateDirectoryW(dir_.c_str(), nullptr));
  }
  void TearDown() override {
    for (const std::wstring& name : Names()) {
      const std::wstring path = dir_ + L"\\" + name;
      SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
      if (!DeleteFileW(path.c_str())) {
        for (const std::wstring& inner : Names(path)) DeleteFileW((path + L"\\" + inner).c_str());
        RemoveDirectoryW(path.c_str());
      }
    }
    RemoveDirectoryW(dir_.c_str());
  }

  // The names in the test's folder (or `folder`), sorted.
  std::vector<std::wstring> Names(const std::wstring& folder = {}) const {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found;
    HANDLE h = FindFirstFileW(((folder.empty() ? dir_ : folder) + L"\\*").c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) return names;
    do {
      const std::wstring name = found.cFileName;
      if (name != L"." && name != L"..") names.push_back(name);
    } while (FindNextFileW(h, &found));
    FindClose(h);
    std::sort(names.begin(), names.end());
    return names;
  }

  std::wstring Path(const std::wstring& name) const { return dir_ + L"\\" + name; }

  void Copy(const std::string& fixture, const std::wstring& name) const {
    ASSERT_TRUE(CopyFileW(Backslashed(std::string(QUORVEL_TEST_DATA) + "/" + fixture).c_str(), Path(name).c_str(), TRUE));
  }

  void Write(const std::wstring& name, const std::string& bytes) const {
    HANDLE h = CreateFileW(Path(name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(h);
  }

  std::string Read(const std::wstring& name) const {
    HANDLE h = CreateFileW(Path(name).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return "<missing>";
    std::string bytes(static_cast<size_t>(GetFileSize(h, nullptr)), '\0');
    DWORD got = 0;
    ReadFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr);
    CloseHandle(h);
    return bytes;
  }

  // Runs the tool in the test's folder; `args` is the rest of the command line, as typed.
  Result Paint(const std::wstring& args) const {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE readErr = nullptr, writeErr = nullptr;
    EXPECT_TRUE(CreatePipe(&readErr, &writeErr, &inherit, 0));
    SetHandleInformation(readErr, HANDLE_FLAG_INHERIT, 0);
    HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW start{};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = nul;
    start.hStdOutput = nul;
    start.hStdError = writeErr;
    std::wstring command = L"\"" + Backslashed(QUORVEL_PAINT_EXE) + L"\" " + args;
    PROCESS_INFORMATION process{};
    Result result;
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, dir_.c_str(), &start, &process)) {
      ADD_FAILURE() << "cannot start quorvel-paint.exe: " << GetLastError();
      return result;
    }
    CloseHandle(writeErr);
    char chunk[4096];
    DWORD got = 0;
    while (ReadFile(readErr, chunk, sizeof chunk, &got, nullptr) && got > 0) result.err.append(chunk, got);
    WaitForSingleObject(process.hProcess, INFINITE);
    GetExitCodeProcess(process.hProcess, &result.code);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    CloseHandle(readErr);
    CloseHandle(nul);
    return result;
  }

  quorvel::codec::DecodedPicture Picture(const std::wstring& name) const {
    return quorvel::codec::ReadPictureFile(Utf8(Path(name)));
  }

  std::wstring dir_;
};

TEST_F(CliWindows, PaintsFixturesIntoEveryFormatItWrites) {
  Copy("jpeg_gray_40x30.jpg", L"photo.jpg");
  Copy("bmp24_5x2.bmp", L"small.bmp");
  for (const wchar_t* out : {L"out.png", L"out.bmp", L"out.jpg", L"out.tif"}) {
    SCOPED_TRACE(Utf8(out));
    const Result r = Paint(L"-q -b 3 photo.jpg " + std::wstring(out));
    EXPECT_EQ(r.code, 0u) << r.err;
    const auto picture = Picture(out);
    EXPECT_EQ(picture.width, 40);
    EXPECT_EQ(picture.height, 30);
  }
  // A lossless round trip: the BMP read back is what the effect made, the same as the PNG.
  ASSERT_EQ(Paint(L"-q small.bmp a.bmp").code, 0u);
  ASSERT_EQ(Paint(L"-q small.bmp a.png").code, 0u);
  const auto bmp = Picture(L"a.bmp"), png = Picture(L"a.png");
  ASSERT_EQ(bmp.width, 5);
  EXPECT_TRUE(std::equal(bmp.Row(0), bmp.Row(0) + bmp.stride * bmp.height, png.Row(0)));
}

TEST_F(CliWindows, BadOptionsAndArgumentsExitTwo) {
  Copy("bmp24_5x2.bmp", L"in.bmp");
  for (const wchar_t* args : {L"", L"in.bmp", L"--no-such-option in.bmp out.png", L"-b in.bmp out.png",
                              L"-b x in.bmp out.png", L"in.bmp out.gif", L"in.bmp out.txt", L"a b c",
                              // the system has no WebP encoder
                              L"in.bmp out.webp", L"--format webp -o . in.bmp"}) {
    SCOPED_TRACE(Utf8(args));
    const Result r = Paint(args);
    EXPECT_EQ(r.code, 2u) << r.err;
    EXPECT_NE(r.err.find("Usage"), std::string::npos) << r.err;
  }
  EXPECT_EQ(Names(), std::vector<std::wstring>{L"in.bmp"});
}

TEST_F(CliWindows, UnreadableInputsExitOneWithOneLineAndLeaveTheOutputAsItWas) {
  Copy("text_as_jpg.jpg", L"text.jpg");
  Copy("jpeg_truncated.jpg", L"cut.jpg");
  Copy("bmp_huge_100000x100000.bmp", L"huge.bmp");
  CreateDirectoryW(Path(L"folder.bmp").c_str(), nullptr);
  Write(L"out.png", "what was there");
  for (const wchar_t* input : {L"missing.bmp", L"text.jpg", L"cut.jpg", L"huge.bmp", L"folder.bmp"}) {
    SCOPED_TRACE(Utf8(input));
    const Result r = Paint(std::wstring(input) + L" out.png");
    EXPECT_EQ(r.code, 1u);
    ASSERT_EQ(r.Lines().size(), 1u) << r.err;
    EXPECT_NE(r.err.find(Utf8(input)), std::string::npos) << r.err;
    EXPECT_EQ(Read(L"out.png"), "what was there");
  }
  // No temporary file is left behind.
  EXPECT_EQ(Names(), (std::vector<std::wstring>{L"cut.jpg", L"folder.bmp", L"huge.bmp", L"out.png", L"text.jpg"}));
}

TEST_F(CliWindows, ReadOnlyOutputsAreReplacedOnlyWithForce) {
  Copy("bmp24_5x2.bmp", L"in.bmp");
  Write(L"out.bmp", "keep");
  SetFileAttributesW(Path(L"out.bmp").c_str(), FILE_ATTRIBUTE_READONLY);
  const Result refused = Paint(L"in.bmp out.bmp");
  EXPECT_EQ(refused.code, 1u);
  EXPECT_NE(refused.err.find("read-only"), std::string::npos) << refused.err;
  EXPECT_EQ(Read(L"out.bmp"), "keep");

  // A replacement that fails (the file held open by another program) leaves
  // the file as it was, read-only mark included.
  HANDLE held = CreateFileW(Path(L"out.bmp").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_EQ(Paint(L"-q --force in.bmp out.bmp").code, 1u);
  CloseHandle(held);
  EXPECT_EQ(Read(L"out.bmp"), "keep");
  EXPECT_NE(GetFileAttributesW(Path(L"out.bmp").c_str()) & FILE_ATTRIBUTE_READONLY, 0u);

  // Replaced, it keeps its attributes: still read-only.
  EXPECT_EQ(Paint(L"--force in.bmp out.bmp").code, 0u);
  EXPECT_EQ(Picture(L"out.bmp").width, 5);
  EXPECT_NE(GetFileAttributesW(Path(L"out.bmp").c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
  EXPECT_EQ(Names(), (std::vector<std::wstring>{L"in.bmp", L"out.bmp"}));
  SetFileAttributesW(Path(L"out.bmp").c_str(), FILE_ATTRIBUTE_NORMAL);
}

// Batch names come from inputs written with backslashes as from any others,
// and two that differ only in case are one file here: refused before painting.
// A name as long as the system allows is written too.
TEST_F(CliWindows, BatchNamesFromBackslashedPathsCaseAndLongNames) {
  ASSERT_TRUE(CreateDirectoryW(Path(L"pics").c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW(Path(L"more").c_str(), nullptr));
  Copy("bmp24_5x2.bmp", L"pics\\a.bmp");
  Copy("bmp24_1x1.bmp", L"more\\A.bmp");
  const Result r = Paint(L"-q -o painted pics\\*.bmp");
  EXPECT_EQ(r.code, 0u) << r.err;
  EXPECT_EQ(Names(Path(L"painted")), std::vector<std::wstring>{L"a.png"});

  const Result clash = Paint(L"-q -o out2 pics\\a.bmp more\\A.bmp");
  EXPECT_EQ(clash.code, 2u);
  EXPECT_NE(clash.err.find("would both be written to"), std::string::npos) << clash.err;
  EXPECT_EQ(GetFileAttributesW(Path(L"out2").c_str()), INVALID_FILE_ATTRIBUTES);

  // Named in the long form, so that the whole path may pass MAX_PATH.
  const std::wstring longest = std::wstring(251, L'n') + L".png";
  const Result written = Paint(L"-q pics\\a.bmp \"\\\\?\\" + Path(longest) + L"\"");
  EXPECT_EQ(written.code, 0u) << written.err;
  const std::vector<std::wstring> names = Names();
  EXPECT_NE(std::find(names.begin(), names.end(), longest), names.end());
  DeleteFileW((L"\\\\?\\" + Path(longest)).c_str());
}

// Names the ANSI code page cannot hold reach the files unchanged: the tool
// takes its arguments from the wide command line and opens files with the
// wide calls.
TEST_F(CliWindows, NamesOutsideTheCodePageAreKept) {
  const std::wstring in = L"\u6cb9\u753b \u0436 \u00fc.bmp", out = L"\u51fa\u529b \u03a9.png";
  Copy("bmp24_5x2.bmp", in);
  const Result r = Paint(L"-q \"" + in + L"\" \"" + out + L"\"");
  EXPECT_EQ(r.code, 0u) << r.err;
  EXPECT_EQ(Picture(out).width, 5);
  // And in a message, the name is the one given.
  const Result missing = Paint(L"\"\u7f3a.bmp\" x.png");
  EXPECT_EQ(missing.code, 1u);
  EXPECT_NE(missing.err.find("\xe7\xbc\xba.bmp"), std::string::npos) << missing.err;
}

TEST_F(CliWindows, WildcardsInFileArgumentsAreExpandedByTheTool) {
  Copy("bmp24_5x2.bmp", L"a.bmp");
  Copy("bmp24_1x1.bmp", L"b.bmp");
  Copy("jpeg_gray_40x30.jpg", L"c.jpg");
  const Result r = Paint(L"-q -o painted --format png *.bmp");
  EXPECT_EQ(r.code, 0u) << r.err;
  EXPECT_EQ(Names(Path(L"painted")), (std::vector<std::wstring>{L"a.png", L"b.png"}));
  // A pattern that matches nothing is a name like any other, and fails as one.
  const Result none = Paint(L"-q -o painted *.gif");
  EXPECT_EQ(none.code, 1u);
  EXPECT_NE(none.err.find("*"), std::string::npos) << none.err;
  EXPECT_EQ(Names(Path(L"painted")), (std::vector<std::wstring>{L"a.png", L"b.png"}));
  // Only the pictures read: not OUTPUT, which would otherwise replace a file
  // the pattern happens to match, nor an option's value.
  const std::vector<std::wstring> before = Names();
  const Result output = Paint(L"-q a.bmp b?bmp");
  EXPECT_NE(output.code, 0u);
  const Result suffix = Paint(L"-q -o painted --suffix .b?p a.bmp");
  EXPECT_NE(suffix.code, 0u);
  EXPECT_EQ(Names(), before);
  EXPECT_EQ(Names(Path(L"painted")), (std::vector<std::wstring>{L"a.png", L"b.png"}));
  EXPECT_EQ(Picture(L"b.bmp").width, 1) << "b.bmp was replaced";
}

// A folder's name loses its trailing dots and spaces as the system makes it:
// the pictures are written into the folder made.
TEST_F(CliWindows, AFolderNameEndingInDotsOrSpacesIsTheFolderMade) {
  Copy("bmp24_5x2.bmp", L"a.bmp");
  const Result r = Paint(L"-q -o \"dots. \\more.. \" a.bmp");
  EXPECT_EQ(r.code, 0u) << r.err;
  EXPECT_EQ(Names(Path(L"dots\\more")), std::vector<std::wstring>{L"a.png"});
}

// An output another program holds open is kept, and the message says why it
// could not be replaced.
TEST_F(CliWindows, AnOutputHeldOpenIsKeptAndTheMessageSaysWhy) {
  Copy("bmp24_5x2.bmp", L"a.bmp");
  Copy("bmp24_1x1.bmp", L"held.bmp");
  HANDLE held = CreateFileW(Path(L"held.bmp").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const Result r = Paint(L"-q a.bmp held.bmp");
  CloseHandle(held);
  EXPECT_EQ(r.code, 1u);
  EXPECT_NE(r.err.find("open in another program"), std::string::npos) << r.err;
  EXPECT_EQ(Picture(L"held.bmp").width, 1);
  EXPECT_EQ(Names(), (std::vector<std::wstring>{L"a.bmp", L"held.bmp"}));
}

// WebP is not written here, and the usage offers it nowhere.
TEST_F(CliWindows, TheUsageOffersOnlyTheFormatsWritten) {
  const Result usage = Paint(L"--frobnicate");
  EXPECT_EQ(usage.code, 2u);
  EXPECT_NE(usage.err.find("--format F      png, jpg, bmp or tiff"), std::string::npos) << usage.err;
  EXPECT_EQ(usage.err.find("webp"), std::string::npos) << usage.err;
  const Result unknown = Paint(L"a.bmp a.xyz");
  EXPECT_EQ(unknown.code, 2u);
  EXPECT_NE(unknown.err.find("(use .png, .jpg, .jpeg, .bmp, .tif or .tiff)"), std::string::npos) << unknown.err;
}

}  // namespace
