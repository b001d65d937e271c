#include "platform/file_system.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <new>
#include <stdexcept>

#include "platform/errors.h"
#include "platform/path_text.h"
#include "platform/win32/wide_text.h"

namespace quorvel {
namespace {

struct Handle {
  HANDLE h;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

[[noreturn]] void AccessError(DWORD error, const std::string& path) {
  throw RuntimeError(kErrPathAccess, "Path/File access error: " + win32::SystemMessage(error), path,
                     win32::ErrnoOf(error));
}

// A name the system can be given as it is: no NUL, which would end it early,
// and nothing that UTF-16 cannot hold, which would name another file.
bool SystemCanTake(const std::string& path) {
  return path.find('\0') == std::string::npos && RoundTripsUtf16(path);
}

HANDLE OpenForQuery(const std::string& path) {
  if (!SystemCanTake(path)) return INVALID_HANDLE_VALUE;
  // Backup semantics: folders open too, so they can be told apart.
  return CreateFileW(win32::Wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// Reads until `want` bytes or the end of the file; the bytes read.
size_t ReadUpTo(HANDLE file, uint8_t* to, size_t want, const std::string& path) {
  size_t done = 0;
  while (done < want) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(want - done, size_t{1} << 30));
    DWORD got = 0;
    if (!ReadFile(file, to + done, chunk, &got, nullptr)) AccessError(GetLastError(), path);
    if (got == 0) break;  // the file shrank since its size was taken
    done += got;
  }
  return done;
}

}  // namespace

std::vector<uint8_t> ReadRegularFile(const std::string& path, const FileCheck& check) {
  if (!SystemCanTake(path)) AccessError(ERROR_INVALID_NAME, path);
  const std::wstring name = win32::Wide(path);
  const DWORD attributes = GetFileAttributesW(name.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
      throw RuntimeError(kErrFileNotFound, "File not found", path, ENOENT);
    }
    AccessError(error, path);
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    throw RuntimeError(kErrPathAccess, "Path/File access error: not a regular file (a folder)", path, EISDIR);
  }
  Handle file{CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                          FILE_FLAG_SEQUENTIAL_SCAN, nullptr)};
  if (file.h == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) throw RuntimeError(kErrFileNotFound, "File not found", path, ENOENT);
    AccessError(error, path);
  }
  if (GetFileType(file.h) != FILE_TYPE_DISK) {
    throw RuntimeError(kErrPathAccess, "Path/File access error: not a regular file (a device or pipe)", path);
  }
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file.h, &size)) AccessError(GetLastError(), path);
  // The first bytes first, for `check`: the rest is read, and memory taken
  // for it, only if the check lets the file through.
  auto readUpTo = [&](uint8_t* to, size_t want) { return ReadUpTo(file.h, to, want, path); };
  return detail::ReadChecked(static_cast<size_t>(size.QuadPart), readUpTo, check, path);
}

std::optional<FileKey> KeyOfFile(const std::string& path) {
  // st_ino is always 0 here: the volume and the file's index tell files apart.
  Handle file{OpenForQuery(path)};
  BY_HANDLE_FILE_INFORMATION info{};
  if (file.h == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(file.h, &info)) return std::nullopt;
  return FileKey{info.dwVolumeSerialNumber, uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow};
}

bool IsFolder(const std::string& path) {
  if (path.empty() || !SystemCanTake(path)) return false;
  const DWORD attributes = GetFileAttributesW(win32::Wide(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

void MakeFolders(const std::string& dir) {
  if (!SystemCanTake(dir)) {
    throw RuntimeError(kErrPathAccess, "cannot make the folder: " + win32::SystemMessage(ERROR_INVALID_NAME), dir);
  }
  const std::wstring name = win32::Wide(dir);
  const DWORD attributes = GetFileAttributesW(name.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      throw RuntimeError(kErrPathAccess, "cannot make the folder: Not a directory", dir, ENOTDIR);
    }
    return;
  }
  const size_t last = dir.find_last_not_of("/\\");
  const size_t slash = last == std::string::npos ? std::string::npos : dir.find_last_of("/\\", last);
  // Stop at a drive ("C:") or the root.
  if (slash != std::string::npos && slash > 0 && dir[slash - 1] != ':') MakeFolders(dir.substr(0, slash));
  if (!CreateDirectoryW(name.c_str(), nullptr)) {
    const DWORD error = GetLastError();
    if (error != ERROR_ALREADY_EXISTS) {
      throw RuntimeError(kErrPathAccess, "cannot make the folder: " + win32::SystemMessage(error), dir,
                         win32::ErrnoOf(error));
    }
  }
}

void UseBinaryStandardStreams() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
}

}  // namespace quorvel
