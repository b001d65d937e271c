// The forms service: a window and its controls (on Qt Widgets, or on the
// system's own windows and controls on Windows), with positions, sizes and
// mouse coordinates in twips as floats, and the events delivered to handlers. An error escaping a handler is reported to the user and the program
// goes on.
//
// Controls are thin handles; the widgets belong to their parent widget and the
// window to its Form. A control's twip position is kept as set, so a value that
// falls between pixels reads back unchanged; on screen it lands on the pixel
// that contains it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/gdi.h"
#include "platform/picture.h"

#ifdef _WIN32
struct HWND__;
#else
class QWidget;
class QPushButton;
class QScrollBar;
#endif

namespace quorvel::forms {

// What a control is made of on this platform: a widget, or a system window.
#ifdef _WIN32
using NativeWidget = HWND__*;
#else
using NativeWidget = QWidget*;
#endif

using HINSTANCE = uint32_t;

// Mouse buttons and shift keys as handlers receive them: sums of these values.
constexpr int16_t kLeftButton = 1;
constexpr int16_t kRightButton = 2;
constexpr int16_t kMiddleButton = 4;
constexpr int16_t kShiftMask = 1;
constexpr int16_t kCtrlMask = 2;
constexpr int16_t kAltMask = 4;

struct Rect {
  float left, top, width, height;  // twips
};

// Twips per pixel of the screen, and the conversions the layer uses.
float TwipsPerPixelX();
float TwipsPerPixelY();

// What escaped a handler.
struct ErrorReport {
  int32_t number = 0;
  std::string text;  // UTF-8
  std::string file;  // the file the error is about, if any
};

// The message the default reporter shows.
std::string ErrorMessage(const ErrorReport& report);

// Runs a handler; an error escaping it goes to the error reporter.
void Dispatch(const std::function<void()>& handler);

// Replaces how errors reach the user (a modal message box by default);
// an empty function restores the default.
using ErrorReporter = std::function<void(const ErrorReport&)>;
void SetErrorReporter(ErrorReporter reporter);

// The busy cursor over the whole program while it lives.
class BusyCursor {
 public:
  BusyCursor();
  ~BusyCursor();
  BusyCursor(const BusyCursor&) = delete;
  BusyCursor& operator=(const BusyCursor&) = delete;
};

// Asks the user a yes-or-no question in a message box over the active window;
// true for yes. A replacement answers instead (tests); an empty one restores
// the message box.
bool AskYesNo(const std::u16string& question);
using QuestionAnswerer = std::function<bool(const std::u16string& question)>;
void SetQuestionAnswerer(QuestionAnswerer answerer);

// The program object: its instance handle.
struct AppObject {
  HINSTANCE hInstance;
};
const AppObject& App();

// The widget a window handle names, or null.
NativeWidget WidgetFromHwnd(HWND hwnd);

#ifdef _WIN32
// A key pressed (`down`) or let go in one of the program's windows: its
// virtual-key code and the shift mask. True when it was handled, and the
// control with the focus does not see it.
using KeyHandler = std::function<bool(unsigned key, int16_t shift, bool down)>;
// Runs the system's message loop until a form is closed by the user; returns
// the exit code. Tab and Shift+Tab move the focus along each form's tab
// order; `keys` sees every key before the control with the focus does.
int RunMessageLoop(KeyHandler keys = {});
#endif

class Form {
 public:
  // A top-level window with a fixed client area of the given size.
  Form(float clientWidth, float clientHeight);
  ~Form();
  Form(const Form&) = delete;
  Form& operator=(const Form&) = delete;

  const std::u16string& Caption() const { return caption_; }
  void SetCaption(const std::u16string& caption);
  HWND hWnd() const { return hwnd_; }
  float ScaleWidth() const;
  float ScaleHeight() const;

  // False when the file holds no readable image; the icon is then unchanged.
  bool SetIcon(const std::string& file);
  // Gives the focus to the focusable control with the lowest tab index and
  // chains the others in tab-index order.
  void ApplyTabOrder();
  // Shows the window centred on the screen.
  void ShowCentred();
  // Closes the window as the user would; the unload handler may cancel.
  void Close();

  void OnUnload(std::function<void(int16_t& Cancel)> handler);

  NativeWidget Widget() const;

#ifdef _WIN32
  // Files dropped on the window from the file manager, their names as UTF-8.
  void OnFilesDropped(std::function<void(const std::vector<std::string>& paths)> handler);
  // Runs `task` on the window's thread, from any thread, at the next turn of
  // the message loop; dropped when the window is gone by then.
  void Post(std::function<void()> task);
  // The window stops being the active one.
  void OnDeactivate(std::function<void()> handler);
  // A context menu is asked for (right click, the menu key) at a point on the
  // screen, in pixels; (-1, -1) from the keyboard.
  void OnContextMenu(std::function<void(int x, int y)> handler);
#endif

 private:
  class Window;
  friend class Control;
#ifdef _WIN32
  friend class HScrollBar;
  friend class CommandButton;
  friend int RunMessageLoop(KeyHandler keys);
#endif
  void Register(NativeWidget control, int tabIndex, bool windowless);

  Window* window_;
  HWND hwnd_;
  std::u16string caption_;
  std::function<void(int16_t&)> unload_;
  struct TabStop {
    NativeWidget widget;
    int index;
  };
  std::vector<TabStop> tabStops_;
  std::vector<NativeWidget> labels_;
};

// What all controls share: a position in their parent's client area.
class Control {
 public:
  float Left() const { return rect_.left; }
  float Top() const { return rect_.top; }
  float Width() const { return rect_.width; }
  float Height() const { return rect_.height; }
  void SetLeft(float left) { Move(left, rect_.top); }
  void SetTop(float top) { Move(rect_.left, top); }
  virtual void Move(float left, std::optional<float> top = {}, std::optional<float> width = {},
                    std::optional<float> height = {});
  NativeWidget Widget() const { return widget_; }

 protected:
  Control() = default;
  ~Control() = default;
  // Places `widget` (already a child of its parent's client area) and enters
  // it in the form's tab order. A windowless control (a label) is painted on
  // its parent's surface, below every control that has a window of its own.
  void Attach(Form& form, NativeWidget widget, const Rect& rect, int tabIndex, bool windowless = false);
  void Place();

  NativeWidget widget_ = nullptr;
  Rect rect_{};
};

class PictureBox final : public Control {
 public:
  struct Options {
    bool border = false;      // a 2-pixel sunken border
    bool autoSize = false;    // takes the size of its picture
    bool autoRedraw = false;  // keeps a persistent image that hDC draws into
  };
  // `parent` is null for a box directly on the form.
  PictureBox(Form& form, PictureBox* parent, const Rect& rect, int tabIndex, Options options);

  // The picture as last assigned; drawing through hDC does not change it.
  const StdPictureRef& Picture() const;
  // Replaces the picture and the persistent image; an auto-sized box takes the
  // picture's size first.
  void SetPicture(StdPictureRef picture);
  // A device context drawing into the persistent image; 0 without one.
  HDC hDC() const;
  // Inner size in twips.
  float ScaleWidth() const;
  float ScaleHeight() const;
  // Repaints the box now.
  void Refresh();
  void Move(float left, std::optional<float> top = {}, std::optional<float> width = {},
            std::optional<float> height = {}) override;

  using MouseHandler = std::function<void(int16_t Button, int16_t Shift, float X, float Y)>;
  void OnMouseDown(MouseHandler handler);
  void OnMouseMove(MouseHandler handler);

  // Where child controls live: the area inside the border.
  NativeWidget Client() const;

 private:
  class Canvas;
  Canvas* canvas_ = nullptr;
  Options options_;
  StdPictureRef picture_;
};

class HScrollBar final : public Control {
 public:
  // Arrow and page steps are 1.
  HScrollBar(Form& form, const Rect& rect, int tabIndex, int16_t min, int16_t max, int16_t value);
  int16_t Value() const;
  void SetValue(int16_t value);
  // After an arrow or trough click, a keyboard step, and once when the thumb
  // is let go; never while the thumb is dragged.
  void OnChange(std::function<void()> handler);
#ifdef _WIN32
  // While the thumb is dragged: where it is now (Value is unchanged until it
  // is let go). Handlers added later run after those before them, for both events.
  void OnScroll(std::function<void(int16_t position)> handler);
#endif
#ifndef _WIN32
  QScrollBar* Bar() const;
#endif
};

class Label final : public Control {
 public:
  Label(Form& form, const Rect& rect, int tabIndex, const std::u16string& caption, bool autoSize);
  const std::u16string& Caption() const { return caption_; }
  void SetCaption(const std::u16string& caption);

 private:
  void FitToCaption();
  std::u16string caption_;
  bool autoSize_;
};

class CommandButton final : public Control {
 public:
  CommandButton(Form& form, const Rect& rect, int tabIndex, const std::u16string& caption);
  void OnClick(std::function<void()> handler);
#ifdef _WIN32
  // Runs `handler` as the button is pressed, before any click handler (the
  // system reports the click alone, so both come as it is let go).
  void OnPress(std::function<void()> handler);
#else
  // Its `pressed` signal comes as the mouse goes down, before the click.
  QPushButton* Button() const;
#endif
};

}  // namespace quorvel::forms
