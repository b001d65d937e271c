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
  throw RuntimeError(kErrPathAccess, std::string("Path/File access error: ") + std::strerror(error), path);
}

}  // namespace

std::vector<uint8_t> ReadRegularFile(const std::string& path, const FileCheck& check) {
  // The system would read the name only up to the NUL: another file.
  if (path.find('\0') != std::string::npos) AccessError(EINVAL, path);
  // Non-blocking, so that opening a FIFO returns at once and fstat can refuse it.
  FileDescriptor file{open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)};
  if (file.fd < 0) {
    const int error = errno;
    if (error == ENOENT) throw RuntimeError(kErrFileNotFound, "File not found", path);
    AccessError(error, path);
  }
  struct stat status {};
  if (fstat(file.fd, &status) != 0) AccessError(errno, path);
  if (!S_ISREG(status.st_mode)) {
    throw RuntimeError(kErrPathAccess,
                       "Path/File access error: not a regular file (" + NotRegularFileKind(status.st_mode) + ")",
                       path);
  }
  if (check) {
    uint8_t start[kFileStartBytes];
    size_t got = 0;
    while (got < sizeof start) {
      const ssize_t n = pread(file.fd, start + got, sizeof start - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) AccessError(errno, path);
      if (n == 0) break;  // the file shrank since fstat
      got += static_cast<size_t>(n);
    }
    check(static_cast<int64_t>(status.st_size), start, got);
  }
  std::vector<uint8_t> bytes;
  try {
    bytes.resize(static_cast<size_t>(status.st_size));
  } catch (const std::bad_alloc&) {
    throw RuntimeError(kErrOutOfMemory, "Out of memory", path);
  } catch (const std::length_error&) {
    throw RuntimeError(kErrOutOfMemory, "Out of memory", path);
  }
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got = read(file.fd, bytes.data() + done, bytes.size() - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      AccessError(errno, path);
    }
    if (got == 0) break;  // the file shrank since fstat
    done += static_cast<size_t>(got);
  }
  bytes.resize(done);
  return bytes;
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool IsFolder(const std::string& path) {
  struct stat st;
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void MakeFolders(const std::string& dir) {
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) throw RuntimeError(kErrPathAccess, "cannot make the folder: Not a directory", dir);
    return;
  }
  const size_t slash = dir.find_last_not_of('/') == std::string::npos ? std::string::npos : dir.rfind('/', dir.find_last_not_of('/'));
  if (slash != std::string::npos && slash > 0) MakeFolders(dir.substr(0, slash));
  if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
    throw RuntimeError(kErrPathAccess, std::string("cannot make the folder: ") + std::strerror(errno), dir);
  }
}

void UseBinaryStandardStreams() {}

}  // namespace quorvel
