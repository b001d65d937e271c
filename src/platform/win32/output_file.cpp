// The output file on Windows: a temporary file beside the destination, moved
// over it with MoveFileExW once everything is written. Names are UTF-8,
// passed to the wide calls. Symbolic links are not followed here: the move
// replaces the name given.
#include "platform/output_file.h"

#include <windows.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>

#include "platform/errors.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "platform/win32/wide_text.h"

namespace quorvel {
namespace {

// Temporary files of this process, for removal when the console is closed or
// Ctrl+C ends the program. Fixed, so that the handler needs no allocator: a
// slot is free (0), being filled (1) or live (2).
// As many as quorvel-paint's most jobs (256), and room for more callers.
constexpr int kSlots = 288;
constexpr size_t kNameChars = 1024;
std::atomic<int> slotState[kSlots];
wchar_t slotName[kSlots][kNameChars];

int Register(const std::wstring& name) {
  if (name.size() >= kNameChars) return -1;
  for (int i = 0; i < kSlots; ++i) {
    int expected = 0;
    if (slotState[i].compare_exchange_strong(expected, 1)) {
      std::memcpy(slotName[i], name.c_str(), (name.size() + 1) * sizeof(wchar_t));
      slotState[i].store(2);
      return i;
    }
  }
  return -1;
}

void Unregister(int& slot) {
  if (slot >= 0) slotState[slot].store(0);
  slot = -1;
}

BOOL WINAPI RemoveTemporaryFiles(DWORD) {
  for (int i = 0; i < kSlots; ++i)
    if (slotState[i].load() == 2) DeleteFileW(slotName[i]);
  return FALSE;  // and on to the default handler, which ends the process
}

size_t LastSeparator(const std::string& path) { return path.find_last_of("/\\"); }

std::string Dirname(const std::string& path) {
  const size_t slash = LastSeparator(path);
  if (slash == std::string::npos) return path.size() >= 2 && path[1] == ':' ? path.substr(0, 2) : ".";
  return path.substr(0, slash == 0 || path[slash - 1] == ':' ? slash + 1 : slash);
}

std::string Basename(const std::string& path) {
  const size_t slash = LastSeparator(path);
  if (slash == std::string::npos) return path.size() >= 2 && path[1] == ':' ? path.substr(2) : path;
  return path.substr(slash + 1);
}

std::string RandomSuffix() {
  static thread_local std::mt19937_64 random{std::random_device{}() ^ GetCurrentProcessId() ^ GetTickCount64()};
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s(8, 'x');
  for (char& c : s) c = kChars[random() % (sizeof kChars - 1)];
  return s;
}

// A name beside `target` for a temporary file; the target's name is cut
// short (at a character's start) where the whole would pass the 255
// characters a name may have.
std::string TemporaryName(const std::string& target) {
  std::string dir = Dirname(target);
  if (dir.back() != '/' && dir.back() != '\\' && dir.back() != ':') dir += '\\';
  static constexpr char kTag[] = ".quorvel-";
  constexpr size_t kRoom = 255 - (1 + (sizeof kTag - 1) + 8);
  return dir + "." + Utf8Prefix(Basename(target), kRoom) + kTag + RandomSuffix();
}

}  // namespace

std::string NotRegularFileKind(uint32_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISREG(mode)) return {};
  return "not a file";
}

std::string FollowLinks(const std::string& path, int& error) {
  error = path.empty() ? ENOENT : 0;
  return path;
}

OutputFile::OutputFile(std::string path, const OutputOptions& options) : path_(std::move(path)) {
  if (path_.empty()) throw RuntimeError(kErrPathAccess, "cannot write: " + win32::SystemMessage(ERROR_PATH_NOT_FOUND), path_);
  // The system would take the name only up to the NUL, or with U+FFFD for
  // what UTF-16 cannot hold: another file.
  if (path_.find('\0') != std::string::npos || !RoundTripsUtf16(path_)) {
    throw RuntimeError(kErrPathAccess, "cannot write: " + win32::SystemMessage(ERROR_INVALID_NAME), path_);
  }
  // A device's name opens the device in any folder, and "name:stream" a
  // stream inside the file "name" (the temporary file would make that file).
  const std::string name = Basename(path_);
  if (IsWindowsDeviceName(name)) {
    throw RuntimeError(kErrPathAccess, "cannot write: not a regular file (a device)", path_);
  }
  if (name.find(':') != std::string::npos) {
    throw RuntimeError(kErrPathAccess, "cannot write: not a regular file (a stream of a file)", path_);
  }
  target_ = path_;
  const std::wstring target = win32::Wide(target_);
  const DWORD attributes = GetFileAttributesW(target.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
      throw RuntimeError(kErrPathAccess, "cannot write: not a regular file (a folder)", path_, EISDIR);
    }
    if ((attributes & FILE_ATTRIBUTE_READONLY) && !options.force) {
      throw RuntimeError(kErrPathAccess, ReadOnlyRefusal(options.forceHint), path_, EACCES);
    }
  } else if (const DWORD error = GetLastError(); error != ERROR_FILE_NOT_FOUND) {
    throw RuntimeError(kErrPathAccess, "cannot write: " + win32::SystemMessage(error), path_, win32::ErrnoOf(error));
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    tempName_ = TemporaryName(target_);
    const std::wstring temp = win32::Wide(tempName_);
    slot_ = Register(temp);
    // Shared for deletion only, so that the Ctrl+C handler can remove it
    // while it is open (it goes when the process's handle closes).
    HANDLE h = CreateFileW(temp.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      handle_ = h;
      return;
    }
    const DWORD error = GetLastError();
    Unregister(slot_);
    tempName_.clear();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
      throw RuntimeError(kErrPathAccess, "cannot write: " + win32::SystemMessage(error), path_, win32::ErrnoOf(error));
    }
  }
  throw RuntimeError(kErrPathAccess, "cannot write: " + win32::SystemMessage(ERROR_FILE_EXISTS), path_);
}

OutputFile::~OutputFile() { Discard(); }

void OutputFile::Discard() noexcept {
  if (handle_ != nullptr) CloseHandle(handle_);
  handle_ = nullptr;
  if (!tempName_.empty()) DeleteFileW(win32::Wide(tempName_).c_str());
  tempName_.clear();
  Unregister(slot_);
}

void OutputFile::Fail(const std::string& what, int error) const {
  throw RuntimeError(kErrPathAccess, what + ": " + win32::SystemMessage(static_cast<DWORD>(error)), path_,
                     win32::ErrnoOf(static_cast<DWORD>(error)));
}

void OutputFile::Write(const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(handle_, p, chunk, &written, nullptr)) Fail("cannot write", static_cast<int>(GetLastError()));
    p += written;
    size -= written;
    position_ += written;
  }
}

void OutputFile::Seek(uint64_t offset) {
  LARGE_INTEGER to;
  to.QuadPart = static_cast<LONGLONG>(offset);
  if (!SetFilePointerEx(handle_, to, nullptr, FILE_BEGIN)) Fail("cannot write", static_cast<int>(GetLastError()));
  position_ = offset;
}

void OutputFile::Commit() {
  if (handle_ == nullptr) throw RuntimeError(kErrPathAccess, "cannot write: the file was already put in place", path_);
  if (!FlushFileBuffers(handle_)) Fail("cannot write", static_cast<int>(GetLastError()));
  const BOOL closed = CloseHandle(handle_);
  handle_ = nullptr;
  if (!closed) Fail("cannot write", static_cast<int>(GetLastError()));
  const std::wstring target = win32::Wide(target_);
  // A replaced file's marks go to the new one, read-only included (a
  // read-only destination gets this far only with --force); its read-only
  // mark is lifted for the move and put back if the move fails. The new file
  // is marked changed (archive), as any written file is, for backups.
  constexpr DWORD kKept = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                          FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  const DWORD attributes = GetFileAttributesW(target.c_str());
  const bool replacing = attributes != INVALID_FILE_ATTRIBUTES;
  if (replacing && (attributes & FILE_ATTRIBUTE_READONLY)) {
    SetFileAttributesW(target.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
  }
  if (!MoveFileExW(win32::Wide(tempName_).c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD error = GetLastError();
    if (replacing && (attributes & FILE_ATTRIBUTE_READONLY)) SetFileAttributesW(target.c_str(), attributes);
    // A file another program holds open cannot be replaced; --force does not help.
    if (replacing && (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION)) {
      Fail("cannot replace it (is it open in another program?)", static_cast<int>(error));
    }
    Fail("cannot write", static_cast<int>(error));
  }
  tempName_.clear();
  Unregister(slot_);
  if (replacing) SetFileAttributesW(target.c_str(), (attributes & kKept) | FILE_ATTRIBUTE_ARCHIVE);
}

void InstallTemporaryFileCleanup() { SetConsoleCtrlHandler(RemoveTemporaryFiles, TRUE); }

namespace output_file_testing {
void UseNamedTemporaryFiles(bool) {}  // every temporary file has a name here
}  // namespace output_file_testing

}  // namespace quorvel
