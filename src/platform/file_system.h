// Files and folders as the picture code needs them, over the system's own
// calls. Paths are UTF-8 on Windows (wide calls underneath) and bytes elsewhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <compare>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/errors.h"

namespace quorvel {

// A look at a file before it is read whole: its size and its first bytes
// (kFileStartBytes, or all of a shorter file), enough for the headers of
// most pictures, even behind a large block of metadata.
inline constexpr size_t kFileStartBytes = size_t{256} << 10;
using FileCheck = std::function<void(int64_t size, const uint8_t* start, size_t startBytes)>;

// The whole of the regular file at `path`. Refuses at once, without reading
// it, what is not a regular file (a folder, FIFO, device, socket) or has a
// NUL in its name. Throws RuntimeError 53 "File not found", 75 "Path/File
// access error: <the system's reason>" or 7 "Out of memory", with `path` as
// the error's file. `check`, if given, sees the file before the rest is read
// or memory taken for it, and may throw to refuse it.
std::vector<uint8_t> ReadRegularFile(const std::string& path, const FileCheck& check = {});

// What a path that is not a regular file holds, in words ("a FIFO", "a
// character device", …), from its stat mode; empty for a regular file.
std::string NotRegularFileKind(uint32_t st_mode);

// Which existing file `path` names, links followed: the same for every name
// of one file (its volume and its number there), and for no other file;
// nothing when no file is there or the system cannot tell.
struct FileKey {
  uint64_t volume = 0, file = 0;
  friend bool operator==(const FileKey&, const FileKey&) = default;
  friend auto operator<=>(const FileKey&, const FileKey&) = default;
};
std::optional<FileKey> KeyOfFile(const std::string& path);

// True when both paths name one existing file (links and other spellings included).
inline bool SameFile(const std::string& a, const std::string& b) {
  const std::optional<FileKey> ka = KeyOfFile(a);
  return ka.has_value() && ka == KeyOfFile(b);
}

// True when `path` names an existing folder (through links).
bool IsFolder(const std::string& path);

// Makes `dir` and the folders above it that are missing. Throws RuntimeError
// 75 "cannot make the folder: <reason>" naming the folder that failed.
void MakeFolders(const std::string& dir);

// Standard input and output carry bytes unchanged (no text-mode translation).
void UseBinaryStandardStreams();

namespace detail {

// `bytes` made `size` long for the file at `path`, or RuntimeError 7 "Out of
// memory" naming it.
inline void ResizeForFile(std::vector<uint8_t>& bytes, size_t size, const std::string& path) {
  try {
    bytes.resize(size);
  } catch (const std::bad_alloc&) {
    throw RuntimeError(kErrOutOfMemory, "Out of memory", path);
  } catch (const std::length_error&) {
    throw RuntimeError(kErrOutOfMemory, "Out of memory", path);
  }
}

// ReadRegularFile's reading, once the file is open: its `size` bytes through
// `readUpTo(to, want)` (the bytes read, fewer only at the end of the file),
// the first ones for `check` and then, if it lets the file through, the rest.
template <class ReadUpTo>
std::vector<uint8_t> ReadChecked(size_t size, ReadUpTo readUpTo, const FileCheck& check, const std::string& path) {
  std::vector<uint8_t> bytes;
  ResizeForFile(bytes, size < kFileStartBytes ? size : kFileStartBytes, path);
  size_t done = readUpTo(bytes.data(), bytes.size());
  if (check) check(static_cast<int64_t>(size), bytes.data(), done);
  if (done == bytes.size() && done < size) {
    ResizeForFile(bytes, size, path);
    done += readUpTo(bytes.data() + done, size - done);
  }
  bytes.resize(done);
  return bytes;
}

}  // namespace detail

}  // namespace quorvel
