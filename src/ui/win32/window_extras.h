// The window's extensions on Windows, through the system's own means: a file
// named on the command line, files dropped from the file manager, Ctrl+O to
// open, Ctrl+S to save the result (the common save dialog), Ctrl+C to copy
// the picture shown to the clipboard.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/picture.h"
#include "ui/frm_test.h"

namespace quorvel {

class WindowExtras {
 public:
  // The form must outlive this.
  explicit WindowExtras(FrmTest& form);

  // Opens a picture file (UTF-8 path) as the open button does; a file that
  // cannot be read is reported and changes nothing.
  void OpenFile(const std::string& path);
  // Opens the first of the program's arguments, if any.
  void OpenArguments(const std::vector<std::string>& arguments);

  // A key pressed in the window (virtual-key code, shift mask); true when it
  // was one of the shortcuts.
  bool Shortcut(unsigned key, int16_t shift);

  // Asks for a file name and writes the picture shown to it. Does nothing
  // unless a result of the picture now open is shown.
  void Save();
  // The picture the viewport shows goes to the clipboard as a bitmap.
  void Copy();

  bool ResultShown() const;
  std::string ProposedSaveName() const;

 private:
  void PictureOpened(const std::string& path);

  FrmTest& frm_;
  std::weak_ptr<StdPicture> openedOf_;
  std::string openedPath_;
  std::weak_ptr<StdPicture> resultOf_;
  std::string lastFolder_;  // for this run of the program
  uint32_t saveType_ = 1;
};

}  // namespace quorvel
