// The window's extensions, kept beside FrmTest so that the form still reads as
// its layout and handlers: a context menu on the picture, keyboard shortcuts,
// dropped files, the clipboard, a file named on the command line, comparing
// the result with the picture as opened, saving, and a live preview.
//
// Keys: Ctrl+O open, Ctrl+S save as, Ctrl+C copy, Ctrl+V paste, backslash
// (held) shows the picture as opened, Esc abandons a preview being painted.
#pragma once

#include <QObject>
#include <memory>
#include <string>

#include "ui/extras_core.h"
#include "ui/frm_test.h"

class QAction;
class QImage;
class QMenu;
class QSettings;
class QWidget;

namespace quorvel {

class WindowExtras final : public QObject, public ExtrasCore {
 public:
  // `settings` keeps the last folder used and the live-preview choice between
  // runs; the form and the settings must outlive this.
  WindowExtras(FrmTest& form, QSettings& settings);
  ~WindowExtras() override;

  // Opens the file named by the first argument after the program's name, if any.
  void OpenArguments(int argc, char** argv);

  // The picture the viewport shows goes to the clipboard.
  void Copy();
  // A picture on the clipboard opens as a file would; a file copied in a
  // file manager opens.
  void Paste();

  std::string LastFolder() const override;

  QMenu* Menu() const { return menu_; }
  QAction* SaveAction() const { return save_; }
  QAction* CopyAction() const { return copy_; }
  QAction* PasteAction() const { return paste_; }
  QAction* OpenAction() const { return open_; }
  QAction* CompareAction() const { return compare_; }
  QAction* LivePreviewAction() const { return livePreview_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  class OriginalView;

  std::string PicturesFolder() const override;
  void RememberFolder(const std::string& path) override;
  void StoreLivePreview(bool on) override;
  void PostToWindow(std::function<void()> task) override;
  void ShowOriginal(bool show) override;
  bool OriginalShown() const override;
  void Background(uint8_t& red, uint8_t& green, uint8_t& blue) const override;
  void UpdateActions() override;

  bool InWindow(QObject* watched) const;
  void Drop(const QByteArray& uriList);

  QSettings& settings_;

  QMenu* menu_ = nullptr;
  QAction *save_ = nullptr, *copy_ = nullptr, *paste_ = nullptr, *open_ = nullptr, *compare_ = nullptr,
          *livePreview_ = nullptr;
  OriginalView* originalView_ = nullptr;
};

}  // namespace quorvel
