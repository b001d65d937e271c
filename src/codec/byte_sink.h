// Where an encoder's bytes go: a file being written, a block of memory, a
// pipe. Encoders that must patch what they wrote earlier (TIFF's directory
// offset) seek back; a sink that cannot seek says so and the encoder writes
// to memory first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <vector>

namespace quorvel::codec {

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Appends at the current position. Throws RuntimeError (kErrPathAccess,
  // the system's reason) when the bytes cannot be written.
  virtual void Write(const void* data, size_t size) = 0;
  virtual bool CanSeek() const { return false; }
  // Only when CanSeek(): moves the position; later writes overwrite or extend.
  virtual void Seek(uint64_t /*offset*/) {}
  virtual uint64_t Tell() const = 0;
};

// Bytes kept in memory.
class MemorySink final : public ByteSink {
 public:
  void Write(const void* data, size_t size) override {
    const auto* p = static_cast<const uint8_t*>(data);
    if (position_ + size > bytes_.size()) bytes_.resize(position_ + size);
    std::copy(p, p + size, bytes_.begin() + static_cast<std::ptrdiff_t>(position_));
    position_ += size;
  }
  bool CanSeek() const override { return true; }
  void Seek(uint64_t offset) override {
    if (offset > bytes_.size()) bytes_.resize(offset);
    position_ = offset;
  }
  uint64_t Tell() const override { return position_; }
  const std::vector<uint8_t>& Bytes() const { return bytes_; }
  std::vector<uint8_t> Take() { return std::move(bytes_); }

 private:
  std::vector<uint8_t> bytes_;
  uint64_t position_ = 0;
};

}  // namespace quorvel::codec
