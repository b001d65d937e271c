// What the window's extensions do on every platform: which picture was
// opened and which result is shown, saving it, comparing it with the picture
// as opened, and the live preview's requests and results. The class for each
// platform (Qt Widgets, Win32) derives from this one, adds the menu, the
// keys, dropped files and the clipboard, and answers the hooks below.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "image/cimage.h"
#include "platform/picture.h"
#include "ui/extras_common.h"
#include "ui/frm_test.h"
#include "ui/live_preview.h"

namespace quorvel {

class ExtrasCore {
 public:
  ExtrasCore(const ExtrasCore&) = delete;
  ExtrasCore& operator=(const ExtrasCore&) = delete;

  // Opens a picture file named by its path bytes, as the open button does;
  // a file that cannot be read is reported and changes nothing.
  void OpenFile(const std::string& path);
  // Opens the first of the program's arguments (after its name), if any.
  void OpenArguments(const std::vector<std::string>& arguments);

  // Asks for a file name and writes the picture shown to it. Does nothing
  // unless a result of the picture now open is shown.
  void Save();

  // Shows the picture as opened instead of the result (the menu's entry).
  void SetComparing(bool on);
  bool Comparing() const { return OriginalShown(); }

  void SetLivePreview(bool on);
  bool LivePreview() const { return live_; }
  // Abandons the preview being painted; the picture and caption shown stay.
  void AbandonPreview();

  // A result of the picture now open is shown (a run of the button or a
  // finished preview).
  bool ResultShown() const;
  // The name the save dialog proposes, as bytes.
  std::string ProposedSaveName() const;
  // The folder remembered for the open dialog, as bytes; empty when none.
  virtual std::string LastFolder() const = 0;

  // The worker and whether a preview is still on its way to the screen.
  PreviewRunner& Runner() { return *runner_; }
  bool PreviewPending() const;
  // Previews shown so far, and the parameters of the last one.
  uint64_t PreviewsShown() const { return previewsShown_; }
  int32_t ShownBrush() const { return shownBrush_; }
  int32_t ShownSmooth() const { return shownSmooth_; }

 protected:
  // Sets the open dialog's hooks on the form; `live` is the preview choice kept.
  ExtrasCore(FrmTest& form, bool live);
  virtual ~ExtrasCore();
  // Stops the preview worker; the derived class's destructor calls it first,
  // so that no result reaches a half-destroyed object.
  void StopWorker();

  // The platform's answers.
  virtual std::string PicturesFolder() const = 0;
  // Keeps the folder of `path` as the last folder.
  virtual void RememberFolder(const std::string& path) = 0;
  virtual void StoreLivePreview(bool on) = 0;
  // Runs `task` on the window's thread; called from the preview worker.
  virtual void PostToWindow(std::function<void()> task) = 0;
  // Shows or hides the picture as opened (Original()) over the result.
  virtual void ShowOriginal(bool show) = 0;
  virtual bool OriginalShown() const = 0;
  // The picture box's background, which a picture smaller than it shows.
  virtual void Background(uint8_t& red, uint8_t& green, uint8_t& blue) const = 0;
  // The menu's entries follow the state (what can be saved, compared).
  virtual void UpdateActions() {}

  // What the platform class passes on.
  void PictureOpened(const std::string& path, bool pasted);
  // After the form's own handler of the button.
  void ButtonClicked();
  // A scroll bar's value changed, or its thumb is dragged to `position`.
  void ValueChanged();
  void ThumbMoved(forms::HScrollBar& bar, int16_t position);
  // The compare key went down or up (or the window lost the keyboard).
  void Holding(bool down);
  bool Toggled() const { return toggled_; }

  // The picture now open as the box showed it when it was opened.
  const Cimage* Original();

  FrmTest& frm_;

 private:
  void RequestPreview(int32_t brush, int32_t smooth);
  void PreviewFinished(const std::shared_ptr<PreviewResult>& result);
  void ResultArrived();
  void UpdateComparing();

  // The picture a path or a paste belongs to, and the picture whose result is shown.
  std::weak_ptr<StdPicture> openedOf_;
  std::string openedPath_;
  bool pasted_ = false;
  std::weak_ptr<StdPicture> resultOf_;
  uint32_t saveType_ = 1;  // the save dialog's file type, 1-based

  bool holding_ = false;  // the compare key is down
  bool toggled_ = false;  // the compare entry is checked
  std::weak_ptr<StdPicture> originalOf_;
  std::unique_ptr<Cimage> original_;

  bool live_ = false;
  extras::PreviewBook book_;
  std::weak_ptr<StdPicture> sourceOf_;
  std::shared_ptr<const PreviewSource> source_;
  uint64_t previewsShown_ = 0;
  int32_t shownBrush_ = 0, shownSmooth_ = 0;
  std::shared_ptr<std::atomic<int>> inFlight_ = std::make_shared<std::atomic<int>>(0);
  // Last: the worker stops before anything it reports to goes.
  std::unique_ptr<PreviewRunner> runner_;
};

}  // namespace quorvel
