// A picture file being written: bytes go to a temporary file beside the
// destination, which replaces the destination in one rename only when
// everything was written. Paths are bytes, passed to the system unchanged.
//
// What is at the destination decides what happens:
// - nothing: a new file, mode 0666 less the umask;
// - a regular file: replaced, keeping its owner, group and mode where this
//   process may set them; refused when it is read-only unless `force`;
// - a symbolic link: followed (chains too) and its final target replaced, so
//   the link stays a link;
// - a folder, FIFO, device or socket: refused, nothing is opened or created.
// The temporary file never outlives the process: it is unnamed where the
// file system allows (O_TMPFILE), and otherwise removed on failure, on
// destruction and, once InstallTemporaryFileCleanup() has run, on the
// terminating signals.
#pragma once

#if !defined(_WIN32)
#include <signal.h>
#endif

#include <cstdint>
#include <string>

#include "codec/byte_sink.h"

namespace quorvel {

struct OutputOptions {
  bool force = false;  // replace a read-only file
  // How the caller forces a replacement, told in the refusal of a read-only
  // file ("--force replaces it"); empty where nothing does.
  std::string forceHint;
};

// The refusal of a read-only destination.
inline std::string ReadOnlyRefusal(const std::string& forceHint) {
  return "cannot write: the file is read-only" + (forceHint.empty() ? std::string() : " (" + forceHint + ")");
}

// While one lives, a write on this thread past the file-size limit
// (RLIMIT_FSIZE) fails with EFBIG, as any failed write does, where the
// signal it raises (SIGXFSZ) would by default end the process: the library
// must not end the program that uses it. With `brokenPipe`, a write to a
// pipe nobody reads fails with EPIPE the same way, instead of SIGPIPE ending
// the process. A program's own handling of a signal (a handler, or ignoring
// it) is left as it is. Nothing on Windows.
class WriteSignalsHeld {
 public:
#if defined(_WIN32)
  explicit WriteSignalsHeld(bool = false) {}
#else
  explicit WriteSignalsHeld(bool brokenPipe = false);
  ~WriteSignalsHeld();

 private:
  sigset_t held_{}, pendingBefore_{}, oldMask_{};  // oldMask_: the thread's own
  bool any_ = false;
#endif
  WriteSignalsHeld(const WriteSignalsHeld&) = delete;
  WriteSignalsHeld& operator=(const WriteSignalsHeld&) = delete;
};

class OutputFile final : public codec::ByteSink {
 public:
  // Checks the destination and opens the temporary file. Throws RuntimeError
  // (kErrPathAccess, a one-line reason with the system's words) when the
  // destination cannot be written; the file named in the error is `path`.
  OutputFile(std::string path, const OutputOptions& options = {});
  ~OutputFile() override;  // not committed: the temporary file goes, the destination stays as it was
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  void Write(const void* data, size_t size) override;
  bool CanSeek() const override { return true; }
  void Seek(uint64_t offset) override;
  uint64_t Tell() const override { return position_; }

  // Flushes the file to the disk and puts it in place of the destination.
  void Commit();
  // The file that is replaced: the destination with its links followed.
  const std::string& Target() const { return target_; }

 private:
  void Discard() noexcept;
  [[noreturn]] void Fail(const std::string& what, int error) const;

  std::string path_, target_, tempName_;
#if defined(_WIN32)
  void* handle_ = nullptr;  // the temporary file's handle while it is open
#else
  int fd_ = -1;
  bool unnamed_ = false;
#endif
  int slot_ = -1;  // in the signal-time cleanup table, for a named temporary file
  uint64_t position_ = 0;
};

// Where the destination's symbolic links lead (following chains, relative
// targets taken from each link's folder), without requiring the end to
// exist. Sets `error` to an errno value (ELOOP for a loop) and returns empty
// on failure.
std::string FollowLinks(const std::string& path, int& error);


// Removes the named temporary files of this process when it is ended by
// SIGINT, SIGTERM, SIGHUP or SIGQUIT, then ends it as the signal would have.
// Also makes SIGXFSZ an ordinary write error (EFBIG). For programs, not
// libraries: it changes process-wide signal dispositions.
void InstallTemporaryFileCleanup();

namespace output_file_testing {
// Makes every temporary file a named one, as on file systems without unnamed files.
void UseNamedTemporaryFiles(bool named);
// Where the process's open files are named (/proc/self/fd), to stand for a
// system without /proc; the pointer must outlive its use.
void UseProcFdFolder(const char* folder);
}  // namespace output_file_testing

}  // namespace quorvel
