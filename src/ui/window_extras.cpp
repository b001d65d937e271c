#include "ui/window_extras.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QImage>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QSettings>
#include <QStandardPaths>
#include <QStringDecoder>
#include <QWidget>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <cstring>
#include <optional>
#include <utility>

#include "codec/picture_reader.h"
#include "image/cimage.h"
#include "platform/errors.h"
#include "platform/file_system.h"
#include "platform/forms.h"
#include "platform/gdi.h"
#include "platform/picture_loader.h"
#include "ui/extras_common.h"
#include "ui/picture_open.h"

namespace quorvel {
using extras::FolderOf;
using extras::kClipboardName;
using extras::kCompareText;
using extras::kCopyText;
using extras::kLivePreviewText;
using extras::kOpenText;
using extras::kPasteText;
using extras::kSaveAsText;

namespace {

constexpr char kFolderKey[] = "open/lastFolder";
constexpr char kLivePreviewKey[] = "view/livePreview";

QString FromUtf16(const char16_t* text) { return QString::fromUtf16(text); }

std::string PicturesFolderPath() {
  return QStandardPaths::writableLocation(QStandardPaths::PicturesLocation).toStdString();
}

// A 24-bit surface as an image of its own.
QImage ImageOf(const Surface& s) {
  if (!s) return {};
  return QImage(s.bits, s.width, s.height, s.stride, QImage::Format_BGR888).copy();
}

// Whether a file:// address's host is this machine: none, "localhost" or its
// own name. A file of another machine is not this one's file of that name.
bool ThisMachine(const QByteArray& host) {
  if (host.isEmpty() || host.toLower() == "localhost") return true;
  char name[256] = {};
  return gethostname(name, sizeof name - 1) == 0 && host.toLower() == QByteArray(name).toLower();
}

// The path bytes of the first local file in a text/uri-list: "file://" with
// a host that is this machine, percent-escapes decoded, so a name that is not
// UTF-8 comes through unchanged.
std::optional<std::string> FirstLocalFile(const QByteArray& uriList) {
  for (QByteArray line : uriList.split('\n')) {
    line = line.trimmed();
    if (line.isEmpty() || line.startsWith('#')) continue;
    if (!line.startsWith("file://")) continue;
    QByteArray rest = line.mid(7);
    if (!rest.startsWith('/')) {
      const qsizetype slash = rest.indexOf('/');
      if (slash < 0 || !ThisMachine(rest.left(slash))) continue;
      rest = rest.mid(slash);
    }
    return QByteArray::fromPercentEncoding(rest).toStdString();
  }
  return std::nullopt;
}

}  // namespace

// The picture as opened, drawn over the result while comparing; the result
// itself stays in the box's persistent image.
class WindowExtras::OriginalView final : public QWidget {
 public:
  explicit OriginalView(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    hide();
  }
  QImage image;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.drawImage(0, 0, image);
  }
};

WindowExtras::WindowExtras(FrmTest& form, QSettings& settings)
    : ExtrasCore(form, settings.value(kLivePreviewKey, false).toBool()), settings_(settings) {
  QWidget* window = frm_.Me.Widget();

  auto action = [&](const char16_t* text, QKeySequence key, auto handler) {
    auto* a = new QAction(FromUtf16(text), window);
    if (!key.isEmpty()) a->setShortcut(key);
    a->setShortcutContext(Qt::WindowShortcut);
    window->addAction(a);
    connect(a, &QAction::triggered, this, [handler](bool checked) { forms::Dispatch([&] { handler(checked); }); });
    return a;
  };
  save_ = action(kSaveAsText, QKeySequence::Save, [this](bool) { Save(); });
  copy_ = action(kCopyText, QKeySequence::Copy, [this](bool) { Copy(); });
  paste_ = action(kPasteText, QKeySequence::Paste, [this](bool) { Paste(); });
  open_ = action(kOpenText, QKeySequence::Open, [this](bool) { frm_.CmdOpen_Click(); });
  compare_ = action(kCompareText, {}, [this](bool checked) { SetComparing(checked); });
  compare_->setCheckable(true);
  compare_->setShortcut(QKeySequence(Qt::Key_Backslash));
  // The key is held to compare, which a shortcut cannot see; the event
  // filter handles it, and the menu only shows it.
  compare_->setShortcutContext(Qt::WidgetShortcut);
  livePreview_ = action(kLivePreviewText, {}, [this](bool checked) { SetLivePreview(checked); });
  livePreview_->setCheckable(true);

  menu_ = new QMenu(window);
  menu_->addAction(save_);
  menu_->addSeparator();
  menu_->addAction(copy_);
  menu_->addAction(paste_);
  menu_->addSeparator();
  menu_->addAction(compare_);
  menu_->addAction(livePreview_);
  connect(menu_, &QMenu::aboutToShow, this, [this] { UpdateActions(); });
  for (QWidget* area : {frm_.Pic.Client(), frm_.Container.Client()}) {
    area->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(area, &QWidget::customContextMenuRequested, this,
            [this, area](const QPoint& at) { menu_->popup(area->mapToGlobal(at)); });
  }

  originalView_ = new OriginalView(frm_.Pic.Client());

  // A press of the button abandons a preview before the run; the run's result
  // is what is shown afterwards. Connected after the form's own handler, the
  // click arrives here once the run is over.
  connect(frm_.CmdBlur.Button(), &QPushButton::pressed, this, [this] { AbandonPreview(); });
  connect(frm_.CmdBlur.Button(), &QPushButton::clicked, this, [this] { ButtonClicked(); });

  // Scroll values: a change repaints when the preview is on; a dragged thumb
  // also moves its label then.
  connect(frm_.Radius.Bar(), &QScrollBar::valueChanged, this, [this](int) { ValueChanged(); });
  connect(frm_.Smooth.Bar(), &QScrollBar::valueChanged, this, [this](int) { ValueChanged(); });
  connect(frm_.Radius.Bar(), &QScrollBar::sliderMoved, this,
          [this](int value) { ThumbMoved(frm_.Radius, static_cast<int16_t>(value)); });
  connect(frm_.Smooth.Bar(), &QScrollBar::sliderMoved, this,
          [this](int value) { ThumbMoved(frm_.Smooth, static_cast<int16_t>(value)); });

  window->setAcceptDrops(true);
  qApp->installEventFilter(this);

  livePreview_->setChecked(LivePreview());
  UpdateActions();
}

WindowExtras::~WindowExtras() {
  qApp->removeEventFilter(this);
  StopWorker();
}

// ---------------------------------------------------------------------------
// Opening

void WindowExtras::OpenArguments(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  ExtrasCore::OpenArguments(arguments);
}

void WindowExtras::Paste() {
  // A file copied in a file manager opens as a dropped one does.
  const QMimeData* copied = QGuiApplication::clipboard()->mimeData();
  if (copied != nullptr && !copied->hasImage() && copied->hasFormat(QStringLiteral("text/uri-list"))) {
    Drop(copied->data(QStringLiteral("text/uri-list")));
    return;
  }
  forms::Dispatch([&] {
    const QImage image = QGuiApplication::clipboard()->image();
    if (image.isNull()) return;
    // The limits of a file: the program's own, and the usual pixel limit
    // unless the user says to go beyond it.
    const auto tooLarge = [&] {
      return RuntimeError(kErrInvalidPicture,
                          "Invalid picture: picture too large (" + std::to_string(image.width()) + " x " +
                              std::to_string(image.height()) + " pixels)",
                          kClipboardName);
    };
    if (!PictureSizeAccepted(image.width(), image.height())) throw tooLarge();
    if (!codec::WithinLimits(image.width(), image.height(), {}) &&
        !forms::AskYesNo(LargePictureQuestion(image.width(), image.height()))) {
      throw tooLarge();
    }
    StdPictureRef picture;
    {
      const forms::BusyCursor busy;
      // 32-bit pixels lie in memory as blue, green, red, alpha.
      const QImage pixels = image.convertToFormat(QImage::Format_ARGB32);
      if (pixels.isNull()) throw RuntimeError(kErrOutOfMemory, "Out of memory", kClipboardName);
      const size_t row = static_cast<size_t>(pixels.width()) * 4;
      std::vector<uint8_t> bgra(row * static_cast<size_t>(pixels.height()));
      for (int y = 0; y < pixels.height(); ++y) std::memcpy(bgra.data() + row * y, pixels.constScanLine(y), row);
      picture = std::make_shared<BitmapPicture>(pixels.width(), pixels.height(), std::move(bgra));
      frm_.ShowPicture(picture);
    }
    PictureOpened({}, true);
  });
}

void WindowExtras::Drop(const QByteArray& uriList) {
  if (const auto path = FirstLocalFile(uriList)) OpenFile(*path);
}

std::string WindowExtras::LastFolder() const { return settings_.value(kFolderKey).toByteArray().toStdString(); }

void WindowExtras::RememberFolder(const std::string& path) {
  std::string folder = FolderOf(path);
  // A relative folder means nothing to a later run started elsewhere.
  if (folder.empty() || folder[0] != '/') {
    if (const std::unique_ptr<char, decltype(&std::free)> here{getcwd(nullptr, 0), &std::free}) {
      folder = folder == "." ? std::string(here.get()) : std::string(here.get()) + "/" + folder;
    }
  }
  settings_.setValue(kFolderKey, QByteArray::fromStdString(folder));
}

// ---------------------------------------------------------------------------
// Saving and copying

std::string WindowExtras::PicturesFolder() const { return PicturesFolderPath(); }

void WindowExtras::Copy() {
  const Cimage* original = Comparing() ? Original() : nullptr;
  const QImage shown = ImageOf(GetDCSurface(original != nullptr ? original->Hdc() : frm_.Pic.hDC()));
  if (!shown.isNull()) QGuiApplication::clipboard()->setImage(shown);
}

// ---------------------------------------------------------------------------
// Comparing

bool WindowExtras::OriginalShown() const { return originalView_->isVisible(); }

void WindowExtras::Background(uint8_t& red, uint8_t& green, uint8_t& blue) const {
  const QColor background = frm_.Pic.Client()->palette().color(frm_.Pic.Client()->backgroundRole());
  red = static_cast<uint8_t>(background.red());
  green = static_cast<uint8_t>(background.green());
  blue = static_cast<uint8_t>(background.blue());
}

void WindowExtras::ShowOriginal(bool show) {
  if (show) {
    originalView_->image = ImageOf(GetDCSurface(Original()->Hdc()));
    originalView_->setGeometry(frm_.Pic.Client()->rect());
    originalView_->raise();
    originalView_->show();
    originalView_->repaint();
  } else {
    originalView_->hide();
    originalView_->image = QImage();
  }
}

// ---------------------------------------------------------------------------
// Live preview

void WindowExtras::StoreLivePreview(bool on) {
  livePreview_->setChecked(on);
  settings_.setValue(kLivePreviewKey, on);
}

void WindowExtras::PostToWindow(std::function<void()> task) {
  QMetaObject::invokeMethod(this, std::move(task), Qt::QueuedConnection);
}

void WindowExtras::UpdateActions() {
  save_->setEnabled(ResultShown());
  compare_->setEnabled(ResultShown());
  compare_->setChecked(Toggled() && ResultShown());
}

// ---------------------------------------------------------------------------
// Keys and dropped files

bool WindowExtras::InWindow(QObject* watched) const {
  auto* widget = qobject_cast<QWidget*>(watched);
  return widget != nullptr && widget->window() == frm_.Me.Widget();
}

bool WindowExtras::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease: {
      if (!InWindow(watched)) break;
      auto* key = static_cast<QKeyEvent*>(event);
      if (key->key() == Qt::Key_Backslash && key->modifiers() == Qt::NoModifier) {
        if (!key->isAutoRepeat()) Holding(event->type() == QEvent::KeyPress);
        return true;
      }
      if (key->key() == Qt::Key_Escape && event->type() == QEvent::KeyPress) {
        AbandonPreview();
        return true;
      }
      break;
    }
    case QEvent::WindowDeactivate:
      // A key let go in another window never comes back here.
      if (watched == frm_.Me.Widget()) Holding(false);
      break;
    case QEvent::DragEnter:
    case QEvent::DragMove:
      if (watched == frm_.Me.Widget()) {
        // Only a drag that holds a file of this machine is taken: another's,
        // or an address on the web, would open nothing.
        auto* drag = static_cast<QDragMoveEvent*>(event);
        if (FirstLocalFile(drag->mimeData()->data(QStringLiteral("text/uri-list")))) {
          drag->acceptProposedAction();
          return true;
        }
      }
      break;
    case QEvent::Drop:
      if (watched == frm_.Me.Widget()) {
        auto* drop = static_cast<QDropEvent*>(event);
        const auto path = FirstLocalFile(drop->mimeData()->data(QStringLiteral("text/uri-list")));
        if (!path) break;
        drop->acceptProposedAction();
        // Opened once the drop has returned: the program the file came from
        // waits on the drop, and must not wait on a question or an error box.
        PostToWindow([this, file = *path] { OpenFile(file); });
        return true;
      }
      break;
    default:
      break;
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace quorvel
