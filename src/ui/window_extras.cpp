#include "ui/window_extras.h"

#include <sys/stat.h>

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
#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "codec/picture_reader.h"
#include "image/cimage.h"
#include "image/oil_params.h"
#include "platform/errors.h"
#include "platform/forms.h"
#include "platform/gdi.h"
#include "platform/picture_loader.h"
#include "ui/api.h"
#include "ui/extras_common.h"
#include "ui/picture_open.h"
#include "ui/picture_saver.h"

namespace quorvel {
using extras::Digits;
using extras::FolderOf;
using extras::kClipboardName;
using extras::kCompareText;
using extras::kCopyText;
using extras::kElapsedPrefix;
using extras::kElapsedSuffix;
using extras::kLivePreviewText;
using extras::kOpenText;
using extras::kPasteText;
using extras::kMoreFileTypes;
using extras::kSaveAsText;
using extras::kSaveDialogTitle;
using extras::kSaveFilter;

namespace {

constexpr char kFolderKey[] = "open/lastFolder";
constexpr char kLivePreviewKey[] = "view/livePreview";

QString FromUtf16(const char16_t* text) { return QString::fromUtf16(text); }

// Bytes as text, or nothing when they are not UTF-8.
std::optional<std::u16string> Utf8Text(const std::string& bytes) {
  QStringDecoder decoder(QStringDecoder::Utf8);
  const QString text = decoder(QByteArray::fromStdString(bytes));
  if (decoder.hasError()) return std::nullopt;
  return text.toStdU16String();
}

bool IsFolder(const std::string& path) {
  struct stat st;
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string PicturesFolder() {
  return QStandardPaths::writableLocation(QStandardPaths::PicturesLocation).toStdString();
}

// A 24-bit surface as an image of its own.
QImage ImageOf(const Surface& s) {
  if (!s) return {};
  return QImage(s.bits, s.width, s.height, s.stride, QImage::Format_BGR888).copy();
}

// The path bytes of the first local file in a text/uri-list: "file://" with
// an optional host, percent-escapes decoded, so a name that is not UTF-8
// comes through unchanged.
std::optional<std::string> FirstLocalFile(const QByteArray& uriList) {
  for (QByteArray line : uriList.split('\n')) {
    line = line.trimmed();
    if (line.isEmpty() || line.startsWith('#')) continue;
    if (!line.startsWith("file://")) continue;
    QByteArray rest = line.mid(7);
    if (!rest.startsWith('/')) {
      const qsizetype slash = rest.indexOf('/');
      if (slash < 0) continue;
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
    : frm_(form),
      settings_(settings),
      runner_(std::make_unique<PreviewRunner>([this, inFlight = inFlight_](std::shared_ptr<PreviewResult> result) {
        inFlight->fetch_add(1);
        QMetaObject::invokeMethod(
            this, [this, result = std::move(result)] { PreviewFinished(result); }, Qt::QueuedConnection);
      })) {
  QWidget* window = frm_.Me.Widget();

  // The open dialog's extra types, its first folder, and what it opened.
  frm_.MoreFileTypes = kMoreFileTypes;
  frm_.OpenDialogFolder = [this]() -> std::u16string {
    const std::string folder = LastFolder();
    if (!IsFolder(folder)) return {};
    return Utf8Text(folder).value_or(std::u16string());
  };
  frm_.FileOpened = [this](const std::string& path) { PictureOpened(path, false); };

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
  connect(frm_.CmdBlur.Button(), &QPushButton::clicked, this, [this] {
    if (QString::fromStdU16String(frm_.Me.Caption()).startsWith(FromUtf16(kElapsedPrefix))) {
      resultOf_ = frm_.Pic.Picture();
      ResultArrived();
    }
  });

  // Scroll values: a change repaints when the preview is on; a dragged thumb
  // also moves its label then.
  connect(frm_.Radius.Bar(), &QScrollBar::valueChanged, this,
          [this](int value) { RequestPreview(value, frm_.Smooth.Value()); });
  connect(frm_.Smooth.Bar(), &QScrollBar::valueChanged, this,
          [this](int value) { RequestPreview(frm_.Radius.Value(), value); });
  connect(frm_.Radius.Bar(), &QScrollBar::sliderMoved, this, [this](int value) {
    if (!live_) return;
    frm_.LblRadius.SetCaption(Digits(value));
    RequestPreview(value, frm_.Smooth.Value());
  });
  connect(frm_.Smooth.Bar(), &QScrollBar::sliderMoved, this, [this](int value) {
    if (!live_) return;
    frm_.Label2.SetCaption(Digits(value));
    RequestPreview(frm_.Radius.Value(), value);
  });

  window->setAcceptDrops(true);
  qApp->installEventFilter(this);

  live_ = settings_.value(kLivePreviewKey, false).toBool();
  livePreview_->setChecked(live_);
  UpdateActions();
}

WindowExtras::~WindowExtras() {
  qApp->removeEventFilter(this);
  runner_.reset();
  frm_.MoreFileTypes.clear();
  frm_.OpenDialogFolder = {};
  frm_.FileOpened = {};
}

// ---------------------------------------------------------------------------
// Opening

void WindowExtras::OpenFile(const std::string& path) {
  forms::Dispatch([&] {
    {
      const forms::BusyCursor busy;
      frm_.ShowPicture(LoadPictureAsking(path));
    }
    PictureOpened(path, false);
  });
}

void WindowExtras::OpenArguments(int argc, char** argv) {
  int first = 1;
  if (first < argc && std::strcmp(argv[first], "--") == 0) ++first;
  if (first < argc && argv[first][0] != '\0') OpenFile(argv[first]);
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

void WindowExtras::PictureOpened(const std::string& path, bool pasted) {
  AbandonPreview();
  openedOf_ = frm_.Pic.Picture();
  openedPath_ = path;
  pasted_ = pasted;
  source_.reset();
  original_.reset();
  toggled_ = false;
  if (!path.empty()) RememberFolder(path);
  UpdateComparing();
  UpdateActions();
}

void WindowExtras::Drop(const QByteArray& uriList) {
  if (const auto path = FirstLocalFile(uriList)) OpenFile(*path);
}

std::string WindowExtras::LastFolder() const { return settings_.value(kFolderKey).toByteArray().toStdString(); }

void WindowExtras::RememberFolder(const std::string& path) {
  settings_.setValue(kFolderKey, QByteArray::fromStdString(FolderOf(path)));
}

// ---------------------------------------------------------------------------
// Saving and copying

bool WindowExtras::ResultShown() const {
  const StdPictureRef shown = resultOf_.lock();
  return shown && shown == frm_.Pic.Picture();
}

std::string WindowExtras::ProposedSaveName() const {
  extras::ShownPicture shown;
  shown.opened = openedOf_.lock() == frm_.Pic.Picture() && frm_.Pic.Picture() != nullptr;
  shown.path = openedPath_;
  shown.pasted = pasted_;
  return extras::ProposedSaveName(shown, saveType_, PicturesFolder(), IsFolder(LastFolder()) ? LastFolder() : "");
}

void WindowExtras::Save() {
  if (!ResultShown()) return;
  forms::Dispatch([&] {
    const std::u16string proposed = Utf8Text(ProposedSaveName()).value_or(u"");
    uint32_t type = saveType_;
    const std::u16string chosen =
        API::ShowSaveFileDialog(frm_.Me.hWnd(), kSaveFilter, kSaveDialogTitle, proposed, type);
    if (chosen.empty()) return;
    saveType_ = type;
    const std::string path = QString::fromStdU16String(chosen).toStdString();
    SaveMetadata metadata;
    if (const auto* opened = dynamic_cast<const BitmapPicture*>(frm_.Pic.Picture().get())) {
      metadata.icc = opened->Icc();
      metadata.exif = opened->Exif();
    }
    SavePicture(path, GetDCSurface(frm_.Pic.hDC()), metadata);
    RememberFolder(path);
  });
}

void WindowExtras::Copy() {
  const QImage shown = Comparing() ? Original() : ImageOf(GetDCSurface(frm_.Pic.hDC()));
  if (!shown.isNull()) QGuiApplication::clipboard()->setImage(shown);
}

// ---------------------------------------------------------------------------
// Comparing

bool WindowExtras::Comparing() const { return originalView_->isVisible(); }

void WindowExtras::SetComparing(bool on) {
  toggled_ = on;
  UpdateComparing();
}

const QImage& WindowExtras::Original() {
  const StdPictureRef picture = frm_.Pic.Picture();
  if (!original_ || originalOf_.lock() != picture) {
    // As the box showed it when it was opened: over the box's background.
    original_ = std::make_unique<QImage>();
    originalOf_ = picture;
    const QColor background = frm_.Pic.Client()->palette().color(frm_.Pic.Client()->backgroundRole());
    const std::unique_ptr<Cimage> image =
        extras::PictureOverBackground(picture, static_cast<uint8_t>(background.red()),
                                      static_cast<uint8_t>(background.green()), static_cast<uint8_t>(background.blue()));
    if (image) *original_ = ImageOf(GetDCSurface(image->Hdc()));
  }
  return *original_;
}

void WindowExtras::UpdateComparing() {
  const bool show = (holding_ || toggled_) && ResultShown();
  compare_->setChecked(toggled_ && ResultShown());
  if (show == originalView_->isVisible()) return;
  if (show) {
    originalView_->image = Original();
    originalView_->setGeometry(frm_.Pic.Client()->rect());
    originalView_->raise();
    originalView_->show();
    originalView_->repaint();
  } else {
    originalView_->hide();
    originalView_->image = QImage();
    frm_.Pic.Refresh();
  }
}

// ---------------------------------------------------------------------------
// Live preview

void WindowExtras::SetLivePreview(bool on) {
  live_ = on;
  livePreview_->setChecked(on);
  settings_.setValue(kLivePreviewKey, on);
  if (on) {
    RequestPreview(frm_.Radius.Value(), frm_.Smooth.Value());
  } else {
    AbandonPreview();
  }
}

void WindowExtras::AbandonPreview() {
  book_.Abandon();
  runner_->Abandon();
}

bool WindowExtras::PreviewPending() const { return runner_->Busy() || inFlight_->load() > 0; }

std::shared_ptr<const PreviewSource> WindowExtras::Source() {
  const StdPictureRef picture = frm_.Pic.Picture();
  if (source_ && sourceOf_.lock() == picture) return source_;
  sourceOf_ = picture;
  source_ = extras::PreviewSourceOf(picture);
  return source_;
}

void WindowExtras::RequestPreview(int32_t brush, int32_t smooth) {
  if (!live_) return;
  brush = oil::ClampBrush(brush);
  smooth = oil::ClampSmooth(smooth);
  std::shared_ptr<const PreviewSource> source;
  forms::Dispatch([&] { source = Source(); });
  if (!source) return;
  // The same values for the same picture may already be on their way or shown.
  uint64_t generation = 0;
  if (!book_.Ask(source, brush, smooth, generation)) return;
  runner_->Request(std::move(source), brush, smooth, generation);
}

void WindowExtras::PreviewFinished(const std::shared_ptr<PreviewResult>& result) {
  inFlight_->fetch_sub(1);
  if (sourceOf_.lock() != frm_.Pic.Picture() || !book_.Take(*result, source_)) return;
  const Surface shown = GetDCSurface(frm_.Pic.hDC());
  if (!shown) return;
  extras::CopyPreview(*result, shown);
  frm_.Me.SetCaption(kElapsedPrefix + Digits(result->elapsedMs) + kElapsedSuffix);
  ++previewsShown_;
  shownBrush_ = result->brush;
  shownSmooth_ = result->smooth;
  resultOf_ = frm_.Pic.Picture();
  ResultArrived();
  frm_.Pic.Refresh();
}

void WindowExtras::ResultArrived() {
  toggled_ = false;
  UpdateComparing();
  UpdateActions();
}

void WindowExtras::UpdateActions() {
  save_->setEnabled(ResultShown());
  compare_->setEnabled(ResultShown());
  compare_->setChecked(toggled_ && ResultShown());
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
        if (!key->isAutoRepeat()) {
          holding_ = event->type() == QEvent::KeyPress;
          UpdateComparing();
        }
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
      if (watched == frm_.Me.Widget() && holding_) {
        holding_ = false;
        UpdateComparing();
      }
      break;
    case QEvent::DragEnter:
    case QEvent::DragMove:
      if (watched == frm_.Me.Widget()) {
        auto* drag = static_cast<QDragMoveEvent*>(event);
        if (drag->mimeData()->hasFormat(QStringLiteral("text/uri-list"))) {
          drag->acceptProposedAction();
          return true;
        }
      }
      break;
    case QEvent::Drop:
      if (watched == frm_.Me.Widget()) {
        auto* drop = static_cast<QDropEvent*>(event);
        const QByteArray list = drop->mimeData()->data(QStringLiteral("text/uri-list"));
        drop->acceptProposedAction();
        Drop(list);
        return true;
      }
      break;
    default:
      break;
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace quorvel
