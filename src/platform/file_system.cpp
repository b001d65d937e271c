#include "platform/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>

#include "platform/errors.h"

namespace quorvel {
namespace {

struct FileDescriptor {
  int fd;
  ~FileDescriptor() {
    if (fd >= 0) close(fd);
  }
};

[[noreturn]] void AccessError(int error, const std::string& path) {
  throw RuntimeError(kErrPathAccess, std::string("Path/File access error: ") + std::strerror(error), path, error);
}

// Reads until `want` bytes or the end of the file; the bytes read.
size_t ReadUpTo(int fd, uint8_t* to, size_t want, const std::string& path) {
  size_t done = 0;
  while (done < want) {
    const ssize_t got = read(fd, to + done, want - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      AccessError(errno, path);
    }
    if (got == 0) break;  // the file shrank since fstat
    done += static_cast<size_t>(got);
  }
  return done;
}

}  // namespace

std::vector<uint8_t> ReadRegularFile(const std::string& path, const FileCheck& check) {
  // The system would read the name only up to the NUL: another file.
  if (path.find('\0') != std::string::npos) AccessError(EINVAL, path);
  // Non-blocking, so that opening a FIFO returns at once and fstat can refuse it.
  FileDescriptor file{open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)};
  if (file.fd < 0) {
    const int error = errno;
    if (error == ENOENT) throw RuntimeError(kErrFileNotFound, "File not found", path, ENOENT);
    AccessError(error, path);
  }
  struct stat status {};
  if (fstat(file.fd, &status) != 0) AccessError(errno, path);
  if (!S_ISREG(status.st_mode)) {
    throw RuntimeError(kErrPathAccess,
                       "Path/File access error: not a regular file (" + NotRegularFileKind(status.st_mode) + ")",
                       path, S_ISDIR(status.st_mode) ? EISDIR : 0);
  }
  // The first bytes first, for `check`: the rest is read, and memory taken
  // for it, only if the check lets the file through.
  auto readUpTo = [&](uint8_t* to, size_t want) { return ReadUpTo(file.fd, to, want, path); };
  return detail::ReadChecked(static_cast<size_t>(status.st_size), readUpTo, check, path);
}

std::optional<FileKey> KeyOfFile(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileKey{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

bool IsFolder(const std::string& path) {
  struct stat st;
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void MakeFolders(const std::string& dir) {
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) throw RuntimeError(kErrPathAccess, "cannot make the folder: Not a directory", dir, ENOTDIR);
    return;
  }
  const size_t slash = dir.find_last_not_of('/') == std::string::npos ? std::string::npos : dir.rfind('/', dir.find_last_not_of('/'));
  if (slash != std::string::npos && slash > 0) MakeFolders(dir.substr(0, slash));
  if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
    const int error = errno;
    throw RuntimeError(kErrPathAccess, std::string("cannot make the folder: ") + std::strerror(error), dir, error);
  }
}

void UseBinaryStandardStreams() {}

}  // namespace quorvel
