// The window's extensions, kept beside FrmTest so that the form still reads as
// its layout and handlers: a context menu on the picture, keyboard shortcuts,
// dropped files, the clipboard, a file named on the command line, comparing
// the result with the picture as opened, saving, and a live preview.
//
// Keys: Ctrl+O open, Ctrl+S save as, Ctrl+C copy, Ctrl+V paste, backslash
// (held) shows the picture as opened, Esc abandons a preview being painted.
#pragma once

#include <QObject>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/picture.h"
#include "ui/extras_common.h"
#include "ui/frm_test.h"
#include "ui/live_preview.h"

class QAction;
class QImage;
class QMenu;
class QSettings;
class QWidget;

namespace quorvel {

class WindowExtras final : public QObject {
 public:
  // `settings` keeps the last folder used and the live-preview choice between
  // runs; the form and the settings must outlive this.
  WindowExtras(FrmTest& form, QSettings& settings);
  ~WindowExtras() override;

  // Opens a picture file named by its path bytes, as the open button does;
  // a file that cannot be read is reported and changes nothing.
  void OpenFile(const std::string& path);
  // Opens the file named by the first argument after the program's name, if any.
  void OpenArguments(int argc, char** argv);

  // Asks for a file name and writes the picture shown to it. Does nothing
  // unless a result of the picture now open is shown.
  void Save();
  // The picture the viewport shows goes to the clipboard.
  void Copy();
  // A picture on the clipboard opens as a file would; a file copied in a
  // file manager opens.
  void Paste();

  // Shows the picture as opened instead of the result (menu entry: toggles).
  void SetComparing(bool on);
  bool Comparing() const;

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
  std::string LastFolder() const;

  QMenu* Menu() const { return menu_; }
  QAction* SaveAction() const { return save_; }
  QAction* CopyAction() const { return copy_; }
  QAction* PasteAction() const { return paste_; }
  QAction* OpenAction() const { return open_; }
  QAction* CompareAction() const { return compare_; }
  QAction* LivePreviewAction() const { return livePreview_; }

  // The worker and whether a preview is still on its way to the screen.
  PreviewRunner& Runner() { return *runner_; }
  bool PreviewPending() const;
  // Previews shown so far, and the parameters of the last one.
  uint64_t PreviewsShown() const { return previewsShown_; }
  int32_t ShownBrush() const { return shownBrush_; }
  int32_t ShownSmooth() const { return shownSmooth_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  class OriginalView;

  void PictureOpened(const std::string& path, bool pasted);
  void ResultArrived();
  void RequestPreview(int32_t brush, int32_t smooth);
  void PreviewFinished(const std::shared_ptr<PreviewResult>& result);
  std::shared_ptr<const PreviewSource> Source();
  const QImage& Original();
  void UpdateComparing();
  void UpdateActions();
  void RememberFolder(const std::string& path);
  bool InWindow(QObject* watched) const;
  void Drop(const QByteArray& uriList);

  FrmTest& frm_;
  QSettings& settings_;

  QMenu* menu_ = nullptr;
  QAction *save_ = nullptr, *copy_ = nullptr, *paste_ = nullptr, *open_ = nullptr, *compare_ = nullptr,
          *livePreview_ = nullptr;
  OriginalView* originalView_ = nullptr;

  // The picture a path or a paste belongs to, and the picture whose result is shown.
  std::weak_ptr<StdPicture> openedOf_;
  std::string openedPath_;
  bool pasted_ = false;
  std::weak_ptr<StdPicture> resultOf_;

  bool holding_ = false;  // the compare key is down
  bool toggled_ = false;  // the compare entry is checked

  std::weak_ptr<StdPicture> sourceOf_;
  std::shared_ptr<const PreviewSource> source_;
  std::weak_ptr<StdPicture> originalOf_;
  std::unique_ptr<QImage> original_;

  bool live_ = false;
  extras::PreviewBook book_;
  uint64_t previewsShown_ = 0;
  int32_t shownBrush_ = 0, shownSmooth_ = 0;
  uint32_t saveType_ = 1;  // the save dialog's file type, 1-based
  std::shared_ptr<std::atomic<int>> inFlight_ = std::make_shared<std::atomic<int>>(0);
  // Last: the worker stops before anything it reports to goes.
  std::unique_ptr<PreviewRunner> runner_;
};

}  // namespace quorvel
