// Run-time errors of the program: a number and a text, raised as C++ exceptions.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace quorvel {

// Error numbers the program raises. They follow the classic run-time numbering
// so that a message box can show "Error 481" the way users of such programs know.
enum ErrorNumber : int32_t {
  kErrInvalidCall = 5,
  kErrOutOfMemory = 7,
  kErrFileNotFound = 53,
  kErrPathAccess = 75,
  kErrInvalidPicture = 481,
};

class RuntimeError : public std::runtime_error {
 public:
  // `file` names the file the error is about, when there is one;
  // `systemError` is the system's error number (an errno value, Windows'
  // codes turned into theirs) when the system refused, else 0.
  RuntimeError(int32_t number, const std::string& text, std::string file = {}, int systemError = 0)
      : std::runtime_error(text), number_(number), file_(std::move(file)), systemError_(systemError) {}

  int32_t Number() const noexcept { return number_; }
  const std::string& File() const noexcept { return file_; }
  // The description without the file name.
  std::string Text() const { return what(); }
  int SystemError() const noexcept { return systemError_; }

 private:
  int32_t number_;
  std::string file_;
  int systemError_;
};

}  // namespace quorvel
