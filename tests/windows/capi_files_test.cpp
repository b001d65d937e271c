// quorvel.dll's picture files on Windows: paths in UTF-8 (names outside the
// ANSI code page included), painting a file as quorvel-paint.exe does, and
// the reasons given for what it cannot do.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvel/quorvel.h"

#include <windows.h>

#include <psapi.h>

#include "windows/windows_paths.h"

namespace {

std::string DataFile(const char* name) { return std::string(QUORVEL_TEST_DATA) + "/" + name; }

std::string TempFolder() {
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  char utf8[3 * MAX_PATH];
  WideCharToMultiByte(CP_UTF8, 0, temp, -1, utf8, sizeof utf8, nullptr, nullptr);
  return std::string(utf8) + "quorvel-capi-" + std::to_string(GetCurrentProcessId());
}

std::wstring Wide(const std::string& utf8) {
  std::wstring wide(utf8.size() + 1, L'\0');
  wide.resize(MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, wide.data(), static_cast<int>(wide.size())) - 1);
  return wide;
}

// The files in `folder` (not its folders), by name.
std::vector<std::wstring> FilesIn(const std::wstring& folder) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) names.push_back(found.cFileName);
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return names;
}

// A folder of its own for a test, empty (a process number can come again,
// and with it what an earlier run left).
std::string EmptyFolder(const std::string& suffix) {
  const std::string folder = TempFolder() + suffix;
  CreateDirectoryW(Wide(folder).c_str(), nullptr);
  for (const std::wstring& name : FilesIn(Wide(folder))) DeleteFileW((Wide(folder) + L"\\" + name).c_str());
  return folder;
}

TEST(CApiFiles, PaintReadAndWriteThroughUtf8Paths) {
  const std::string folder = TempFolder();
  ASSERT_TRUE(CreateDirectoryW(Wide(folder).c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
  const std::string painted = folder + "\\油画-é.png", copy = folder + "\\copy.bmp";

  ASSERT_EQ(quorvel_paint_file(DataFile("jpeg_gray_40x30.jpg").c_str(), painted.c_str(), 3, 50, nullptr), QUORVEL_OK)
      << quorvel_last_error();
  EXPECT_NE(GetFileAttributesW(Wide(painted).c_str()), INVALID_FILE_ATTRIBUTES) << "not under its Unicode name";

  quorvel_picture* picture = nullptr;
  ASSERT_EQ(quorvel_read_file(painted.c_str(), 0, &picture), QUORVEL_OK) << quorvel_last_error();
  EXPECT_EQ(picture->pixels.width, 40);
  EXPECT_EQ(picture->pixels.height, 30);
  ASSERT_EQ(quorvel_write_file(copy.c_str(), &picture->pixels, nullptr), QUORVEL_OK) << quorvel_last_error();
  quorvel_picture* again = nullptr;
  ASSERT_EQ(quorvel_read_file(copy.c_str(), 0, &again), QUORVEL_OK);
  for (int32_t y = 0; y < 30; ++y) {
    const auto* a = picture->pixels.data + y * picture->pixels.stride;
    const auto* b = again->pixels.data + y * again->pixels.stride;
    ASSERT_EQ(std::string(reinterpret_cast<const char*>(a), 160), std::string(reinterpret_cast<const char*>(b), 160));
  }
  quorvel_picture_free(again);

  // What it cannot do, each with its reason: a file that is not a picture,
  // one over the limit, a format the system does not write.
  EXPECT_EQ(quorvel_read_file(DataFile("text_as_jpg.jpg").c_str(), 0, &again), QUORVEL_BAD_PICTURE);
  EXPECT_EQ(quorvel_read_file(DataFile("jpeg_gray_40x30.jpg").c_str(), 100, &again), QUORVEL_TOO_LARGE);
  const std::string webp = folder + "\\out.webp";
  EXPECT_NE(quorvel_write_file(webp.c_str(), &picture->pixels, nullptr), QUORVEL_OK);
  EXPECT_NE(std::string(quorvel_last_error()).find("WebP"), std::string::npos) << quorvel_last_error();
  EXPECT_EQ(GetFileAttributesW(Wide(webp).c_str()), INVALID_FILE_ATTRIBUTES);
  quorvel_picture_free(picture);

  DeleteFileW(Wide(painted).c_str());
  DeleteFileW(Wide(copy).c_str());
  RemoveDirectoryW(Wide(folder).c_str());
}

// A name is given to the system only as it stands: bytes that are not UTF-8
// are refused (they would become U+FFFD and name another file), and an
// output that is a device ("NUL.png", "com1.png") or a stream of a file
// ("out.png:s.png") is refused before anything is written.
TEST(CApiFiles, NamesThatWouldNameAnotherFileADeviceOrAStreamAreRefused) {
  const std::string folder = EmptyFolder("-names");
  const std::string source = DataFile("jpeg_gray_40x30.jpg");
  const std::wstring replaced = Wide(folder) + L"\\a\uFFFD.jpg";
  ASSERT_TRUE(CopyFileW(Backslashed(source).c_str(), replaced.c_str(), FALSE)) << GetLastError();
  quorvel_picture* picture = nullptr;
  EXPECT_EQ(quorvel_read_file((folder + "\\a\xff.jpg").c_str(), 0, &picture), QUORVEL_FILE_ERROR);
  if (picture != nullptr) quorvel_picture_free(picture);
  EXPECT_NE(quorvel_paint_file(source.c_str(), (folder + "\\b\xff.png").c_str(), 3, 50, nullptr), QUORVEL_OK);
  const struct {
    const char* name;
    const char* reason;
  } outputs[] = {
      {"NUL.png", "(a device)"},
      {"com1.png", "(a device)"},
      {"Lpt\xc2\xb9 .bmp", "(a device)"},
      {"out.png:s.png", "(a stream of a file)"},
  };
  for (const auto& o : outputs) {
    SCOPED_TRACE(o.name);
    EXPECT_NE(quorvel_paint_file(source.c_str(), (folder + "\\" + o.name).c_str(), 3, 50, nullptr), QUORVEL_OK);
    EXPECT_NE(std::string(quorvel_last_error()).find(o.reason), std::string::npos) << quorvel_last_error();
  }
  // Nothing was made: the folder holds only the copied file.
  EXPECT_EQ(FilesIn(Wide(folder)), std::vector<std::wstring>{L"a\uFFFD.jpg"});
  for (const std::wstring& name : FilesIn(Wide(folder))) DeleteFileW((Wide(folder) + L"\\" + name).c_str());
  RemoveDirectoryW(Wide(folder).c_str());
}

// A name holding an unpaired surrogate, which the system allows, is kept:
// its UTF-8 form (the surrogate's own 3 bytes) names that file and no other.
TEST(CApiFiles, NamesWithAnUnpairedSurrogateAreKept) {
  const std::string folder = EmptyFolder("-surrogate");
  const std::wstring wide = Wide(folder) + L"\\x" + wchar_t(0xD800) + L".png";
  HANDLE probe = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  if (probe == INVALID_HANDLE_VALUE) {
    RemoveDirectoryW(Wide(folder).c_str());
    GTEST_SKIP() << "this system takes no such name: " << GetLastError();
  }
  CloseHandle(probe);
  const std::string name = folder + "\\x\xed\xa0\x80.png";
  ASSERT_EQ(quorvel_paint_file(DataFile("jpeg_gray_40x30.jpg").c_str(), name.c_str(), 3, 50, nullptr), QUORVEL_OK)
      << quorvel_last_error();
  WIN32_FILE_ATTRIBUTE_DATA data{};
  ASSERT_TRUE(GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data));
  EXPECT_GT(data.nFileSizeLow, 0u) << "the painted picture is in the file of that name";
  quorvel_picture* picture = nullptr;
  ASSERT_EQ(quorvel_read_file(name.c_str(), 0, &picture), QUORVEL_OK) << quorvel_last_error();
  EXPECT_EQ(picture->pixels.width, 40);
  quorvel_picture_free(picture);
  EXPECT_EQ(GetFileAttributesW((Wide(folder) + L"\\x\uFFFD.png").c_str()), INVALID_FILE_ATTRIBUTES);
  DeleteFileW(wide.c_str());
  RemoveDirectoryW(Wide(folder).c_str());
}

// A process that ends right after a paint, while the engine's helpers go back
// to sleep, exits promptly: at that moment the system may stop a helper
// anywhere, inside the locks of its wait included, and nothing the engine
// does at the end may wait on them. Each run is a race, so it is run often.
TEST(CApiFiles, AProcessEndingRightAfterAPaintOnHelperThreadsExitsPromptly) {
  const std::wstring exe = Backslashed(QUORVEL_PAINT_THEN_EXIT_EXE);
  for (int run = 0; run < 40; ++run) {
    std::wstring command = L"\"" + exe + L"\"";
    STARTUPINFOW start{};
    start.cb = sizeof start;
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &start, &process))
        << GetLastError();
    const DWORD waited = WaitForSingleObject(process.hProcess, 20000);
    if (waited != WAIT_OBJECT_0) TerminateProcess(process.hProcess, 99);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    ASSERT_EQ(waited, WAIT_OBJECT_0) << "run " << run << " had not exited after 20 s";
    ASSERT_EQ(code, 0u) << "run " << run;
  }
}

// Threads end without leaving anything of the library behind, whether they
// had a failure message or never called it: the library hears of every
// thread's end, and must free only what that thread made.
TEST(CApiFiles, ThreadsThatEndLeaveNoMemoryBehind) {
  auto committed = [] {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    EXPECT_TRUE(GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters));
    return static_cast<int64_t>(counters.PagefileUsage);
  };
  auto threads = [](int n) {
    for (int i = 0; i < n; ++i) {
      HANDLE thread = CreateThread(
          nullptr, 0,
          [](void* withMessage) -> DWORD {
            if (withMessage == nullptr) return 0;
            return quorvel_paint(nullptr, nullptr, 3, 50, nullptr) == QUORVEL_INVALID_ARGUMENT &&
                           quorvel_last_error()[0] != '\0'
                       ? 0
                       : 1;
          },
          i % 2 == 0 ? &i : nullptr, 0, nullptr);
      ASSERT_NE(thread, nullptr);
      WaitForSingleObject(thread, INFINITE);
      DWORD code = 1;
      GetExitCodeThread(thread, &code);
      CloseHandle(thread);
      ASSERT_EQ(code, 0u) << "thread " << i << " got no message";
    }
  };
  threads(100);
  const int64_t before = committed();
  constexpr int kThreads = 1500;
  threads(kThreads);
  // A leak of a thread record or a message each would be about 1 KB a thread.
  EXPECT_LT(committed() - before, kThreads * 64) << "bytes committed by " << kThreads << " threads that ended";
}

}  // namespace
