#include "platform/forms.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFontMetrics>
#include <QFrame>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <unordered_map>
#include <utility>

#include "platform/errors.h"
#include "platform/forms_internal.h"
#include "platform/screen.h"

namespace quorvel::forms {
using detail::HiMetricToPixels;
using detail::PixelLength;
using detail::PixelPosition;

namespace {

constexpr HWND kFirstWindowHandle = 0x00010000;
constexpr HWND kWindowHandleStep = 2;

// Busy cursors alive (nested loads), lifted while the user is asked something.
int busyCursors = 0;

std::unordered_map<HWND, QPointer<QWidget>>& Windows() {
  static std::unordered_map<HWND, QPointer<QWidget>> windows;
  return windows;
}

HWND NewWindowHandle(QWidget* widget) {
  static HWND next = kFirstWindowHandle;
  next += kWindowHandleStep;
  Windows()[next] = widget;
  return next;
}

QString ToQString(const std::u16string& text) { return QString::fromStdU16String(text); }

int16_t ButtonsOf(Qt::MouseButtons buttons) {
  int16_t sum = 0;
  if (buttons & Qt::LeftButton) sum |= kLeftButton;
  if (buttons & Qt::RightButton) sum |= kRightButton;
  if (buttons & Qt::MiddleButton) sum |= kMiddleButton;
  return sum;
}

int16_t ShiftOf(Qt::KeyboardModifiers modifiers) {
  int16_t sum = 0;
  if (modifiers & Qt::ShiftModifier) sum |= kShiftMask;
  if (modifiers & Qt::ControlModifier) sum |= kCtrlMask;
  if (modifiers & Qt::AltModifier) sum |= kAltMask;
  return sum;
}

}  // namespace

void detail::ShowErrorBox(const ErrorReport& report) {
  QMessageBox::critical(QApplication::activeWindow(), QGuiApplication::applicationDisplayName(),
                        QString::fromStdString(ErrorMessage(report)));
}

bool AskYesNo(const std::u16string& question) {
  // The question waits for the user, not the program: no busy cursor over it.
  const int busy = busyCursors;
  for (int i = 0; i < busy; ++i) QGuiApplication::restoreOverrideCursor();
  const bool yes = detail::Answerer()
                       ? detail::Answerer()(question)
                       : QMessageBox::question(QApplication::activeWindow(), QGuiApplication::applicationDisplayName(),
                                               ToQString(question), QMessageBox::Yes | QMessageBox::No,
                                               QMessageBox::No) == QMessageBox::Yes;
  for (int i = 0; i < busy; ++i) QGuiApplication::setOverrideCursor(Qt::WaitCursor);
  return yes;
}

BusyCursor::BusyCursor() {
  ++busyCursors;
  QGuiApplication::setOverrideCursor(Qt::WaitCursor);
}
BusyCursor::~BusyCursor() {
  --busyCursors;
  QGuiApplication::restoreOverrideCursor();
}

QWidget* WidgetFromHwnd(HWND hwnd) {
  auto it = Windows().find(hwnd);
  return it == Windows().end() ? nullptr : it->second.data();
}

// ---------------------------------------------------------------------------
// Form

class Form::Window final : public QWidget {
 public:
  explicit Window(Form& form) : form_(form) {}

 protected:
  void closeEvent(QCloseEvent* event) override {
    int16_t cancel = 0;
    if (form_.unload_) Dispatch([&] { form_.unload_(cancel); });
    if (cancel != 0) {
      event->ignore();
    } else {
      event->accept();
    }
  }

 private:
  Form& form_;
};

Form::Form(float clientWidth, float clientHeight) : window_(new Window(*this)) {
  // A fixed-size window: it can be minimised and closed, not maximised.
  window_->setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint);
  window_->setFixedSize(PixelLength(clientWidth, TwipsPerPixelX()), PixelLength(clientHeight, TwipsPerPixelY()));
  hwnd_ = NewWindowHandle(window_);
}

Form::~Form() {
  Windows().erase(hwnd_);
  delete window_;
}

void Form::SetCaption(const std::u16string& caption) {
  // Captions change once per row while the effect runs: an unchanged text
  // costs nothing. On X11 the platform sends the new title to the display at
  // once, so it shows without a turn of the event loop.
  if (caption == caption_) return;
  caption_ = caption;
  window_->setWindowTitle(ToQString(caption_));
}

float Form::ScaleWidth() const { return static_cast<float>(window_->width()) * TwipsPerPixelX(); }
float Form::ScaleHeight() const { return static_cast<float>(window_->height()) * TwipsPerPixelY(); }

bool Form::SetIcon(const std::string& file) {
  QPixmap pixmap;
  if (!pixmap.load(QString::fromStdString(file))) return false;
  window_->setWindowIcon(QIcon(pixmap));
  return true;
}

void Form::Register(QWidget* control, int tabIndex, bool windowless) {
  if (windowless) {
    // Every windowless control lies below every windowed one, in creation order among themselves.
    labels_.push_back(control);
    for (auto it = labels_.rbegin(); it != labels_.rend(); ++it) (*it)->lower();
    return;
  }
  if (control->focusPolicy() != Qt::NoFocus) tabStops_.push_back({control, tabIndex});
}

void Form::ApplyTabOrder() {
  std::stable_sort(tabStops_.begin(), tabStops_.end(),
                   [](const TabStop& a, const TabStop& b) { return a.index < b.index; });
  for (size_t i = 1; i < tabStops_.size(); ++i) QWidget::setTabOrder(tabStops_[i - 1].widget, tabStops_[i].widget);
  if (!tabStops_.empty()) tabStops_.front().widget->setFocus(Qt::OtherFocusReason);
}

void Form::ShowCentred() {
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    window_->move(area.center() - QPoint(window_->width() / 2, window_->height() / 2));
  }
  window_->show();
  if (!tabStops_.empty()) tabStops_.front().widget->setFocus(Qt::OtherFocusReason);
}

void Form::Close() { window_->close(); }

QWidget* Form::Widget() const { return window_; }

void Form::OnUnload(std::function<void(int16_t&)> handler) { unload_ = std::move(handler); }

// ---------------------------------------------------------------------------
// Control

void Control::Attach(Form& form, QWidget* widget, const Rect& rect, int tabIndex, bool windowless) {
  widget_ = widget;
  rect_ = rect;
  Place();
  form.Register(widget, tabIndex, windowless);
  widget_->show();
}

void Control::Place() {
  widget_->setGeometry(PixelPosition(rect_.left, TwipsPerPixelX()), PixelPosition(rect_.top, TwipsPerPixelY()),
                       PixelLength(rect_.width, TwipsPerPixelX()), PixelLength(rect_.height, TwipsPerPixelY()));
}

// ---------------------------------------------------------------------------
// PictureBox

// The box's inner area: paints the persistent image and turns mouse events
// into handler calls in twips.
class PictureBox::Canvas final : public QWidget {
 public:
  explicit Canvas(QWidget* parent) : QWidget(parent) {
    setAutoFillBackground(true);
    setMouseTracking(true);
  }
  ~Canvas() override { Release(image_); }

  using Image = detail::PersistentImage;

  // A persistent image of `size`, filled with the background colour.
  Image MakeImage(QSize size) const {
    const QColor background = palette().color(backgroundRole());
    return detail::MakePersistentImage(size.width(), size.height(), static_cast<uint8_t>(background.red()),
                                       static_cast<uint8_t>(background.green()),
                                       static_cast<uint8_t>(background.blue()));
  }

  static void Release(Image& image) { detail::ReleasePersistentImage(image); }

  void Replace(Image image) {
    Release(image_);
    image_ = image;
    update();
  }

  HDC dc() const { return image_.dc; }

  MouseHandler mouseDown, mouseMove;

 protected:
  void paintEvent(QPaintEvent* event) override {
    const Surface pixels = GetDCSurface(image_.dc);
    if (!pixels) return;
    const QRect area = event->rect() & QRect(0, 0, pixels.width, pixels.height);
    if (area.isEmpty()) return;
    // Qt draws 24-bit rows through a general conversion; 32-bit ones
    // (blue, green, red, 255) it copies as they are. The part to draw is
    // widened here, four bytes a pixel.
    if (wide_.width() < area.width() || wide_.height() < area.height()) {
      wide_ = QImage(area.size().expandedTo(wide_.size()), QImage::Format_RGB32);
    }
    for (int y = 0; y < area.height(); ++y) {
      const uint8_t* from = pixels.bits + static_cast<ptrdiff_t>(area.top() + y) * pixels.stride + 3 * area.left();
      WidenRow(from, reinterpret_cast<uint32_t*>(wide_.scanLine(y)), area.width());
    }
    QPainter painter(this);
    painter.drawImage(area.topLeft(), wide_, QRect(QPoint(0, 0), area.size()));
  }

  void mousePressEvent(QMouseEvent* event) override { Deliver(mouseDown, ButtonsOf(event->button()), event); }

  void mouseMoveEvent(QMouseEvent* event) override { Deliver(mouseMove, ButtonsOf(event->buttons()), event); }

 private:
  void Deliver(const MouseHandler& handler, int16_t buttons, QMouseEvent* event) {
    if (!handler) return;
    const float x = static_cast<float>(event->position().x()) * TwipsPerPixelX();
    const float y = static_cast<float>(event->position().y()) * TwipsPerPixelY();
    const int16_t shift = ShiftOf(event->modifiers());
    Dispatch([&] { handler(buttons, shift, x, y); });
  }

  // Blue, green, red bytes as 0xFFRRGGBB words. Four bytes are read at a
  // time, so the last pixel is taken on its own.
  static void WidenRow(const uint8_t* from, uint32_t* to, int width) {
    int x = 0;
    for (; x + 1 < width; ++x) {
      uint32_t v;
      std::memcpy(&v, from + 3 * x, 4);
      to[x] = v | 0xFF000000u;
    }
    if (x < width) to[x] = 0xFF000000u | uint32_t{from[3 * x + 2]} << 16 | uint32_t{from[3 * x + 1]} << 8 | from[3 * x];
  }

  Image image_;
  QImage wide_;  // the part being drawn, widened; kept for the next repaint
};

PictureBox::PictureBox(Form& form, PictureBox* parent, const Rect& rect, int tabIndex, Options options)
    : options_(options) {
  QWidget* parentWidget = parent != nullptr ? parent->Client() : form.Widget();
  auto* frame = new QFrame(parentWidget);
  // The 2-pixel sunken edge of classic desktop controls.
  frame->setFrameStyle(options.border ? QFrame::WinPanel | QFrame::Sunken : QFrame::NoFrame);
  frame->setFocusPolicy(Qt::StrongFocus);
  canvas_ = new Canvas(frame);
  Attach(form, frame, rect, tabIndex);
  canvas_->setGeometry(frame->contentsRect());
  if (options_.autoRedraw) canvas_->Replace(canvas_->MakeImage(canvas_->size()));
}

QWidget* PictureBox::Client() const { return canvas_; }

const StdPictureRef& PictureBox::Picture() const { return picture_; }

HDC PictureBox::hDC() const { return options_.autoRedraw ? canvas_->dc() : 0; }

float PictureBox::ScaleWidth() const { return static_cast<float>(canvas_->width()) * TwipsPerPixelX(); }
float PictureBox::ScaleHeight() const { return static_cast<float>(canvas_->height()) * TwipsPerPixelY(); }

void PictureBox::Refresh() { canvas_->repaint(); }

void PictureBox::Move(float left, std::optional<float> top, std::optional<float> width, std::optional<float> height) {
  const QSize before = canvas_->size();
  Control::Move(left, top, width, height);
  auto* frame = static_cast<QFrame*>(widget_);
  canvas_->setGeometry(frame->contentsRect());
  if (canvas_->size() != before && canvas_->dc() != 0) {
    // The persistent image follows the new size and keeps what was drawn.
    Canvas::Image grown = canvas_->MakeImage(canvas_->size());
    BitBlt(grown.dc, 0, 0, before.width(), before.height(), canvas_->dc(), 0, 0, SRCCOPY);
    canvas_->Replace(grown);
  }
}

void PictureBox::SetPicture(StdPictureRef picture) {
  auto* frame = static_cast<QFrame*>(widget_);
  const int border = 2 * frame->frameWidth();
  QSize inner = canvas_->size();
  int32_t pictureWidth = 0, pictureHeight = 0;
  if (picture) {
    pictureWidth = HiMetricToPixels(picture->Width(), TwipsPerPixelX());
    pictureHeight = HiMetricToPixels(picture->Height(), TwipsPerPixelY());
    if (options_.autoSize) inner = QSize(pictureWidth, pictureHeight);
  }

  // Everything that can fail happens before the box changes.
  Canvas::Image image = canvas_->MakeImage(inner);
  detail::DrawPicture(image, picture, pictureWidth, pictureHeight);

  picture_ = std::move(picture);
  if (options_.autoSize && picture_) {
    rect_.width = static_cast<float>(inner.width() + border) * TwipsPerPixelX();
    rect_.height = static_cast<float>(inner.height() + border) * TwipsPerPixelY();
    Control::Move(rect_.left, rect_.top);
    canvas_->setGeometry(frame->contentsRect());
  }
  canvas_->Replace(image);
}

void PictureBox::OnMouseDown(MouseHandler handler) { canvas_->mouseDown = std::move(handler); }
void PictureBox::OnMouseMove(MouseHandler handler) { canvas_->mouseMove = std::move(handler); }

// ---------------------------------------------------------------------------
// HScrollBar

namespace {

// Keys step the value the way desktop scroll bars do: left and up towards the
// minimum, right and down towards the maximum, whatever the toolkit's own
// inversion rules for scroll bars say.
class StepKeyScrollBar final : public QScrollBar {
 public:
  using QScrollBar::QScrollBar;

 protected:
  void keyPressEvent(QKeyEvent* event) override {
    switch (event->key()) {
      case Qt::Key_Left:
      case Qt::Key_Up:
        triggerAction(SliderSingleStepSub);
        break;
      case Qt::Key_Right:
      case Qt::Key_Down:
        triggerAction(SliderSingleStepAdd);
        break;
      case Qt::Key_PageUp:
        triggerAction(SliderPageStepSub);
        break;
      case Qt::Key_PageDown:
        triggerAction(SliderPageStepAdd);
        break;
      case Qt::Key_Home:
        triggerAction(SliderToMinimum);
        break;
      case Qt::Key_End:
        triggerAction(SliderToMaximum);
        break;
      default:
        QScrollBar::keyPressEvent(event);
    }
  }
};

}  // namespace

HScrollBar::HScrollBar(Form& form, const Rect& rect, int tabIndex, int16_t min, int16_t max, int16_t value) {
  auto* bar = new StepKeyScrollBar(Qt::Horizontal, form.Widget());
  bar->setRange(min, max);
  bar->setSingleStep(1);
  bar->setPageStep(1);
  bar->setValue(value);
  // The value follows the thumb only when it is let go.
  bar->setTracking(false);
  bar->setFocusPolicy(Qt::StrongFocus);
  Attach(form, bar, rect, tabIndex);
}

QScrollBar* HScrollBar::Bar() const { return static_cast<QScrollBar*>(widget_); }

int16_t HScrollBar::Value() const { return static_cast<int16_t>(Bar()->value()); }

void HScrollBar::SetValue(int16_t value) { Bar()->setValue(value); }

void HScrollBar::OnChange(std::function<void()> handler) {
  QObject::connect(Bar(), &QScrollBar::valueChanged, Bar(), [handler = std::move(handler)](int) { Dispatch(handler); });
}

// ---------------------------------------------------------------------------
// Label

Label::Label(Form& form, const Rect& rect, int tabIndex, const std::u16string& caption, bool autoSize)
    : caption_(caption), autoSize_(autoSize) {
  auto* label = new QLabel(form.Widget());
  label->setTextFormat(Qt::PlainText);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  label->setText(ToQString(caption_));
  Attach(form, label, rect, tabIndex, /*windowless=*/true);
  FitToCaption();
}

void Label::SetCaption(const std::u16string& caption) {
  if (caption == caption_) return;
  caption_ = caption;
  static_cast<QLabel*>(widget_)->setText(ToQString(caption_));
  FitToCaption();
}

void Label::FitToCaption() {
  if (!autoSize_) return;
  const QFontMetrics metrics(widget_->font());
  const int width = metrics.horizontalAdvance(ToQString(caption_));
  Move(rect_.left, rect_.top, static_cast<float>(width) * TwipsPerPixelX(),
       static_cast<float>(metrics.height()) * TwipsPerPixelY());
}

// ---------------------------------------------------------------------------
// CommandButton

CommandButton::CommandButton(Form& form, const Rect& rect, int tabIndex, const std::u16string& caption) {
  auto* button = new QPushButton(ToQString(caption), form.Widget());
  // Neither Enter nor Esc presses a button of this window.
  button->setAutoDefault(false);
  button->setDefault(false);
  button->setFocusPolicy(Qt::StrongFocus);
  Attach(form, button, rect, tabIndex);
}

QPushButton* CommandButton::Button() const { return static_cast<QPushButton*>(widget_); }

void CommandButton::OnClick(std::function<void()> handler) {
  QObject::connect(Button(), &QPushButton::clicked, Button(), [handler = std::move(handler)] { Dispatch(handler); });
}

}  // namespace quorvel::forms
