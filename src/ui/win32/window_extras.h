// The window's extensions on Windows, through the system's own means: a file
// named on the command line, files dropped from Explorer, the clipboard,
// comparing the result with the picture as opened, saving through the
// common dialog, a live preview painted on a worker thread, and a context
// menu on the picture with those entries.
//
// Keys: Ctrl+O open, Ctrl+S save as, Ctrl+C copy, Ctrl+V paste, backslash
// (held) shows the picture as opened, Esc abandons a preview being painted.
// The last folder and the live-preview choice are kept in the registry.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "image/cimage.h"
#include "platform/picture.h"
#include "ui/extras_common.h"
#include "ui/frm_test.h"
#include "ui/live_preview.h"

struct HWND__;

namespace quorvel {

class WindowExtras {
 public:
  // Where the settings live under HKEY_CURRENT_USER.
  static constexpr wchar_t kSettingsKey[] = L"Software\\Quorvel";

  // The form must outlive this.
  explicit WindowExtras(FrmTest& form, std::wstring settingsKey = kSettingsKey);
  ~WindowExtras();
  WindowExtras(const WindowExtras&) = delete;
  WindowExtras& operator=(const WindowExtras&) = delete;

  // Opens a picture file (UTF-8 path) as the open button does; a file that
  // cannot be read is reported and changes nothing.
  void OpenFile(const std::string& path);
  // Opens the first of the program's arguments, if any.
  void OpenArguments(const std::vector<std::string>& arguments);

  // A key pressed or let go in the window; true when it was one of ours.
  bool Key(unsigned key, int16_t shift, bool down);

  // Asks for a file name and writes the picture shown to it. Does nothing
  // unless a result of the picture now open is shown.
  void Save();
  // The picture the viewport shows goes to the clipboard as a bitmap.
  void Copy();
  // A bitmap on the clipboard opens as a file would; a file copied in
  // Explorer opens.
  void Paste();

  // Shows the picture as opened instead of the result (the menu's entry).
  void SetComparing(bool on);
  bool Comparing() const;

  void SetLivePreview(bool on);
  bool LivePreview() const { return live_; }
  void AbandonPreview();
  // A request waiting, a run in progress, or a result not yet shown.
  bool PreviewPending() const;
  uint64_t PreviewsShown() const { return previewsShown_; }

  bool ResultShown() const;
  std::string ProposedSaveName() const;
  // The folder remembered for the open dialog (UTF-8); empty when none.
  std::string LastFolder() const;

  // The context menu at a point on the screen; (-1, -1) below the picture's corner.
  void ShowMenu(int x, int y);

 private:
  void PictureOpened(const std::string& path, bool pasted);
  void RememberFolder(const std::string& path);
  void RequestPreview(int32_t brush, int32_t smooth);
  void PreviewFinished(const std::shared_ptr<PreviewResult>& result);
  void ResultArrived();
  void UpdateComparing();
  const Cimage* Original();

  FrmTest& frm_;
  std::wstring settingsKey_;

  std::weak_ptr<StdPicture> openedOf_;
  std::string openedPath_;
  bool pasted_ = false;
  std::weak_ptr<StdPicture> resultOf_;
  uint32_t saveType_ = 1;

  bool holding_ = false;  // the compare key is down
  bool toggled_ = false;  // the compare entry is checked
  HWND__* originalView_ = nullptr;
  std::weak_ptr<StdPicture> originalOf_;
  std::unique_ptr<Cimage> original_;

  bool live_ = false;
  extras::PreviewBook book_;
  std::weak_ptr<StdPicture> sourceOf_;
  std::shared_ptr<const PreviewSource> source_;
  uint64_t previewsShown_ = 0;
  std::shared_ptr<std::atomic<int>> inFlight_ = std::make_shared<std::atomic<int>>(0);
  // Whether this object still lives, for results posted to the window's thread.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  // Last: the worker stops before anything it reports to goes.
  std::unique_ptr<PreviewRunner> runner_;
};

}  // namespace quorvel
