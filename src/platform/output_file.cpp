#include "platform/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <random>
#include <span>
#include <vector>

#include "platform/errors.h"
#include "platform/file_system.h"
#include "platform/path_text.h"

namespace quorvel {
namespace {

// Named temporary files of this process, for removal at signal time. The
// table is fixed so that the handler touches no allocator: a slot is free (0),
// being filled (1) or live (2).
// As many as quorvel-paint's most jobs (256), and room for more callers.
constexpr int kSlots = 288;
constexpr size_t kNameBytes = 4096;
std::atomic<int> slotState[kSlots];
std::atomic<bool> namedOnly{false};
// Where an unnamed file gets the name it is linked in place by.
std::atomic<const char*> procFdFolder{"/proc/self/fd"};
char slotName[kSlots][kNameBytes];

int Register(const std::string& name) {
  if (name.size() >= kNameBytes) return -1;
  for (int i = 0; i < kSlots; ++i) {
    int expected = 0;
    if (slotState[i].compare_exchange_strong(expected, 1)) {
      std::memcpy(slotName[i], name.c_str(), name.size() + 1);
      slotState[i].store(2);
      return i;
    }
  }
  return -1;  // more files at once than slots: these are still removed on failure, only not at signal time
}

void Unregister(int& slot) {
  if (slot >= 0) slotState[slot].store(0);
  slot = -1;
}

void RemoveTemporaryFiles(int signal) {
  const int saved = errno;
  for (int i = 0; i < kSlots; ++i)
    if (slotState[i].load() == 2) unlink(slotName[i]);
  errno = saved;
  std::signal(signal, SIG_DFL);
  raise(signal);  // delivered with its default action once the handler returns
}

std::string Dirname(const std::string& path) {
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;  // "a/b/" names "a/b"
  const size_t slash = path.rfind('/', end - 1);
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string Basename(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string RandomSuffix() {
  static thread_local std::mt19937_64 random{std::random_device{}() ^ static_cast<uint64_t>(getpid())};
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string s(8, 'x');
  for (char& c : s) c = kChars[random() % (sizeof kChars - 1)];
  return s;
}

// A name beside `target` for a temporary file: hidden, and telling whose it
// is; the target's name is cut short where the whole would pass NAME_MAX.
std::string TemporaryName(const std::string& dir, const std::string& target) {
  static constexpr char kTag[] = ".quorvel-";
  constexpr size_t kAdded = 1 + (sizeof kTag - 1) + 8;
  return dir + "/." + Utf8Prefix(Basename(target), NAME_MAX - kAdded) + kTag + RandomSuffix();
}

bool ReadOnly(const struct stat& st, const std::string& path) {
  if ((st.st_mode & 0222) == 0) return true;  // root may write it, but its owner said no
  return access(path.c_str(), W_OK) != 0 && errno == EACCES;
}

}  // namespace

std::string NotRegularFileKind(uint32_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISREG(mode) || S_ISLNK(mode)) return {};
  return "not a file";
}

std::string FollowLinks(const std::string& path, int& error) {
  error = 0;
  if (path.empty()) {
    error = ENOENT;
    return {};
  }
  std::string current = path;
  for (int hops = 0;; ++hops) {
    struct stat st;
    if (lstat(current.c_str(), &st) != 0) {
      if (errno == ENOENT) return current;  // the end of the chain, still to be made
      error = errno;
      return {};
    }
    if (!S_ISLNK(st.st_mode)) return current;
    if (hops == 40) {
      error = ELOOP;
      return {};
    }
    // The size lstat gives is not always the target's length (the system's
    // /proc links say 64 whatever they hold): a full buffer is grown.
    std::vector<char> buffer(std::max<size_t>(static_cast<size_t>(std::max<off_t>(st.st_size, 0)), PATH_MAX) + 1);
    ssize_t n;
    while ((n = readlink(current.c_str(), buffer.data(), buffer.size())) >= 0 &&
           static_cast<size_t>(n) == buffer.size()) {
      if (buffer.size() > (size_t{1} << 20)) {
        error = ENAMETOOLONG;
        return {};
      }
      buffer.resize(buffer.size() * 2);
    }
    if (n < 0) {
      error = errno;
      return {};
    }
    const std::string link(buffer.data(), static_cast<size_t>(n));
    current = link.front() == '/' ? link : Dirname(current) + "/" + link;
  }
}

OutputFile::OutputFile(std::string path, const OutputOptions& options) : path_(std::move(path)) {
  // The system would take the name only up to the NUL: another file.
  if (path_.find('\0') != std::string::npos) Fail("cannot write", EINVAL);
  int error = 0;
  target_ = FollowLinks(path_, error);
  if (target_.empty()) Fail("cannot write", error);

  struct stat st;
  if (stat(target_.c_str(), &st) == 0) {
    if (const std::string kind = NotRegularFileKind(st.st_mode); !kind.empty()) {
      throw RuntimeError(kErrPathAccess, "cannot write: not a regular file (" + kind + ")", path_,
                         S_ISDIR(st.st_mode) ? EISDIR : 0);
    }
    if (!options.force && ReadOnly(st, target_)) {
      throw RuntimeError(kErrPathAccess, ReadOnlyRefusal(options.forceHint), path_, EACCES);
    }
  } else if (errno != ENOENT) {
    Fail("cannot write", errno);
  }

  const std::string dir = Dirname(target_);
#if defined(O_TMPFILE)
  // An unnamed file is put in place through its /proc name: without /proc
  // (a chroot, a bare container) it could never be, so a named one is used.
  const bool named = namedOnly.load() || access(procFdFolder.load(), X_OK) != 0;
  fd_ = named ? -1 : open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd_ >= 0) {
    unnamed_ = true;
    return;
  }
  // Only a file system without unnamed files is worth a second try.
  if (!named && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) Fail("cannot write", errno);
#endif
  for (int attempt = 0; attempt < 100; ++attempt) {
    tempName_ = TemporaryName(dir, target_);
    slot_ = Register(tempName_);
    fd_ = open(tempName_.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd_ >= 0) return;
    const int openError = errno;
    Unregister(slot_);
    if (openError != EEXIST) Fail("cannot write", openError);
  }
  Fail("cannot write", EEXIST);
}

OutputFile::~OutputFile() { Discard(); }

void OutputFile::Discard() noexcept {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (!tempName_.empty()) unlink(tempName_.c_str());
  tempName_.clear();
  Unregister(slot_);
}

void OutputFile::Fail(const std::string& what, int error) const {
  throw RuntimeError(kErrPathAccess, what + ": " + std::strerror(error), path_, error);
}

WriteSignalsHeld::WriteSignalsHeld(bool brokenPipe) {
  sigemptyset(&held_);
  const int signals[] = {SIGXFSZ, SIGPIPE};
  for (const int signal : std::span(signals, brokenPipe ? 2 : 1)) {
    struct sigaction action {};
    if (sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_DFL &&
        (action.sa_flags & SA_SIGINFO) == 0) {
      sigaddset(&held_, signal);
      any_ = true;
    }
  }
  if (!any_ || pthread_sigmask(SIG_BLOCK, &held_, &oldMask_) != 0) {
    any_ = false;
    return;
  }
  if (sigpending(&pendingBefore_) != 0) sigfillset(&pendingBefore_);  // take none, unsure what waited
}

WriteSignalsHeld::~WriteSignalsHeld() {
  if (!any_) return;
  // A signal a write raised here is taken, so that it does not end the
  // process once let through; one that was waiting before is left waiting.
  sigset_t pending;
  if (sigpending(&pending) == 0) {
    for (const int signal : {SIGXFSZ, SIGPIPE}) {
      if (sigismember(&held_, signal) != 1 || sigismember(&pending, signal) != 1 ||
          sigismember(&pendingBefore_, signal) == 1) {
        continue;
      }
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, signal);
      const timespec now{};
      while (sigtimedwait(&one, nullptr, &now) < 0 && errno == EINTR) {
      }
    }
  }
  pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
}

void OutputFile::Write(const void* data, size_t size) {
  const WriteSignalsHeld held;
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = write(fd_, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail("cannot write", errno);
    }
    p += n;
    size -= static_cast<size_t>(n);
    position_ += static_cast<uint64_t>(n);
  }
}

void OutputFile::Seek(uint64_t offset) {
  if (lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) Fail("cannot write", errno);
  position_ = offset;
}

void OutputFile::Commit() {
  if (fd_ < 0) throw RuntimeError(kErrPathAccess, "cannot write: the file was already put in place", path_);
  // The replaced file's owner and mode, set after the last write (a write by
  // another than root drops set-id bits) and the owner first (a change of
  // owner drops them too). Where the process may not, the new file keeps its own.
  struct stat st;
  if (stat(target_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    if (fchown(fd_, st.st_uid, st.st_gid) != 0) { /* not ours to give away */ }
    if (fchmod(fd_, st.st_mode & 07777) != 0) { /* keeps 0666 less the umask */ }
  }
  if (fsync(fd_) != 0 && errno != EINVAL) Fail("cannot write", errno);
  const std::string dir = Dirname(target_);
  if (unnamed_) {
    // An unnamed file gets a name only now, for the rename that puts it in place.
    const std::string self = std::string(procFdFolder.load()) + "/" + std::to_string(fd_);
    for (int attempt = 0;; ++attempt) {
      tempName_ = TemporaryName(dir, target_);
      slot_ = Register(tempName_);
      if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, tempName_.c_str(), AT_SYMLINK_FOLLOW) == 0) break;
      const int linkError = errno;
      Unregister(slot_);
      tempName_.clear();
      if (linkError != EEXIST || attempt == 100) Fail("cannot write", linkError);
    }
  }
  const int closed = close(fd_);
  const int closeError = errno;
  fd_ = -1;
  if (closed != 0) Fail("cannot write", closeError);
  if (rename(tempName_.c_str(), target_.c_str()) != 0) Fail("cannot write", errno);
  tempName_.clear();
  Unregister(slot_);
}

void InstallTemporaryFileCleanup() {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
    struct sigaction old {};
    sigaction(signal, nullptr, &old);
    if (old.sa_handler == SIG_IGN) continue;  // started with it ignored (nohup): leave it so
    struct sigaction action {};
    action.sa_handler = RemoveTemporaryFiles;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
  }
  std::signal(SIGXFSZ, SIG_IGN);  // a file-size limit then fails the write with EFBIG
}

namespace output_file_testing {
void UseNamedTemporaryFiles(bool named) { namedOnly.store(named); }
void UseProcFdFolder(const char* folder) { procFdFolder.store(folder); }
}  // namespace output_file_testing

}  // namespace quorvel
