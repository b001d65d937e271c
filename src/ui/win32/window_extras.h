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

#include <cstdint>
#include <memory>
#include <string>

#include "ui/extras_core.h"
#include "ui/frm_test.h"

struct HWND__;

namespace quorvel {

class WindowExtras final : public ExtrasCore {
 public:
  // Where the settings live under HKEY_CURRENT_USER.
  static constexpr wchar_t kSettingsKey[] = L"Software\\Quorvel";

  // The form must outlive this.
  explicit WindowExtras(FrmTest& form, std::wstring settingsKey = kSettingsKey);
  ~WindowExtras() override;

  // A key pressed or let go in the window; true when it was one of ours.
  bool Key(unsigned key, int16_t shift, bool down);

  // The picture the viewport shows goes to the clipboard as a bitmap.
  void Copy();
  // A bitmap on the clipboard opens as a file would; a file copied in
  // Explorer opens.
  void Paste();

  // The context menu at a point on the screen; (-1, -1) below the viewport's corner.
  void ShowMenu(int x, int y);

  std::string LastFolder() const override;

 private:
  std::string PicturesFolder() const override;
  void RememberFolder(const std::string& path) override;
  void StoreLivePreview(bool on) override;
  void PostToWindow(std::function<void()> task) override;
  void ShowOriginal(bool show) override;
  bool OriginalShown() const override;
  void Background(uint8_t& red, uint8_t& green, uint8_t& blue) const override;

  std::wstring settingsKey_;
  HWND__* originalView_ = nullptr;
  // Whether this object still lives, for results posted to the window's thread.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quorvel
