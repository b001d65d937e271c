// The forms service on the system's own windows: the form is a top-level
// window of our class, picture boxes are child windows of our class (a
// client edge for the border, the persistent image painted from its memory
// context), scroll bars, labels and buttons are the system's SCROLLBAR,
// STATIC and BUTTON controls. Window handles carry 32 significant bits, so
// they travel as the program's handles unchanged.
#include "platform/forms.h"

#include "platform/errors.h"
#include "platform/forms_internal.h"
#include "platform/path_text.h"
#include "platform/win32/resources.h"
#include "platform/win32/wide_text.h"

// After the program's own headers: the system's headers define macros of the
// same names as some of the constants above.
#ifndef UNICODE
#define UNICODE
#endif
#include <windows.h>
#include <windowsx.h>
#include <shellapi.h>

#include <algorithm>
#include <cwchar>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorvel::forms {
using detail::HiMetricToPixels;
using detail::PixelLength;
using detail::PixelPosition;

namespace {

// Window::Of compares a root window's class name with this one, read into a 32-character buffer,
// to tell our forms from other top-level windows such as message boxes.
constexpr wchar_t kFormClass[] = L"QuorvelForm";
constexpr wchar_t kBoxClass[] = L"QuorvelPictureBox";
// Used as the title of every message box shown here.
constexpr wchar_t kProgramTitle[] = L"Quorvel";
// A task posted to a form's thread; lParam owns a std::function<void()>.
constexpr UINT kPostedTask = WM_APP + 1;

// Busy cursors alive (nested loads), lifted while the user is asked something.
int busyCursors = 0;

// Ours keeps the low 32 bits of a handle, and Native sign-extends them back: 0x80001234 comes back
// as 0xFFFFFFFF80001234 on 64-bit Windows, which is the handle the system gave.
HWND Ours(::HWND window) { return static_cast<HWND>(reinterpret_cast<uintptr_t>(window)); }
::HWND Native(HWND window) { return reinterpret_cast<::HWND>(static_cast<intptr_t>(static_cast<int32_t>(window))); }
::HDC NativeDC(HDC dc) { return reinterpret_cast<::HDC>(static_cast<intptr_t>(static_cast<int32_t>(dc))); }

// Relies on char16_t and wchar_t both being 16-bit units on Windows; the pointer lives only as
// long as the string.
const wchar_t* WideText(const std::u16string& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }

// The controls' font: 9 points of the Chinese system font, as the window's
// captions are Chinese; where that face is missing the font mapper takes one
// that holds the same character set.
HFONT ControlFont() {
  // Made on the first call and kept for the program's life; it is sent to every child by MakeChild
  // and used by Label::FitToCaption to measure, so measured and drawn text match. A negative
  // height asks for a character height of 12 pixels, which is 9 points at 96 dots per inch.
  static const HFONT font = CreateFontW(-12, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, GB2312_CHARSET,
                                        OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                                        DEFAULT_PITCH | FF_DONTCARE, L"SimSun");
  return font;
}

// A negative GetKeyState means the key was down when the message being handled was queued; Shift
// with Ctrl held gives kShiftMask | kCtrlMask.
int16_t ShiftNow() {
  int16_t shift = 0;
  if (GetKeyState(VK_SHIFT) < 0) shift |= kShiftMask;
  if (GetKeyState(VK_CONTROL) < 0) shift |= kCtrlMask;
  if (GetKeyState(VK_MENU) < 0) shift |= kAltMask;
  return shift;
}

// Maps the MK_ flags of a mouse message's wParam to the program's button bits; the extra buttons
// are not reported.
int16_t ButtonsHeld(WPARAM keys) {
  int16_t sum = 0;
  if (keys & MK_LBUTTON) sum |= kLeftButton;
  if (keys & MK_RBUTTON) sum |= kRightButton;
  if (keys & MK_MBUTTON) sum |= kMiddleButton;
  return sum;
}

// Callers register each class once through a static initialiser. COLOR_BTNFACE + 1 is the
// system-colour brush convention, so an unpainted area has the button-face colour.
void RegisterWindowClass(const wchar_t* name, WNDPROC procedure) {
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = procedure;
  windowClass.hInstance = GetModuleHandleW(nullptr);
  windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  windowClass.lpszClassName = name;
  RegisterClassExW(&windowClass);
}

::HWND MakeChild(const wchar_t* windowClass, const std::u16string& text, DWORD style, DWORD exStyle, ::HWND parent,
                 void* data = nullptr) {
  ::HWND child = CreateWindowExW(exStyle, windowClass, WideText(text), WS_CHILD | WS_CLIPSIBLINGS | style, 0, 0, 0, 0,
                                 parent, nullptr, GetModuleHandleW(nullptr), data);
  // Children start at zero size; Control::Attach gives them their place.
  if (child == nullptr) throw RuntimeError(kErrOutOfMemory, "Out of memory");
  // FALSE: no redraw, the child is not shown yet.
  SendMessageW(child, WM_SETFONT, reinterpret_cast<WPARAM>(ControlFont()), FALSE);
  return child;
}

}  // namespace

void detail::ShowErrorBox(const ErrorReport& report) {
  const std::wstring text = win32::Wide(ErrorMessage(report));
  // Owned by the active window, so that window takes no input until the box is closed.
  MessageBoxW(GetActiveWindow(), text.c_str(), kProgramTitle, MB_OK | MB_ICONERROR);
}

bool AskYesNo(const std::u16string& question) {
  // The question waits for the user, not the program: no busy cursor over it.
  const int busy = busyCursors;
  // WM_SETCURSOR in the form's procedure forces the wait cursor while this count is above zero;
  // zeroing it lets the arrow show over the question.
  busyCursors = 0;
  // The cursor set here stays until a window next answers WM_SETCURSOR, so the arrow is put up at
  // once.
  if (busy > 0) SetCursor(LoadCursorW(nullptr, IDC_ARROW));
  // A detail::Answerer that is set replaces the dialog. The dialog's default is No
  // (MB_DEFBUTTON2), so Enter declines.
  const bool yes = detail::Answerer() ? detail::Answerer()(question)
                                      : MessageBoxW(GetActiveWindow(), WideText(question), kProgramTitle,
                                                    MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) == IDYES;
  // The saved nesting count comes back, so each pending BusyCursor destructor still finds its own
  // share.
  busyCursors = busy;
  if (busy > 0) SetCursor(LoadCursorW(nullptr, IDC_WAIT));
  return yes;
}

// Nested objects only count up; the count, not the cursor, is what WM_SETCURSOR checks while work
// goes on.
BusyCursor::BusyCursor() {
  ++busyCursors;
  SetCursor(LoadCursorW(nullptr, IDC_WAIT));
}
BusyCursor::~BusyCursor() {
  // Only the outermost BusyCursor ends the wait cursor; inner ones leave it up.
  if (--busyCursors == 0) {
    // The cursor the window under the mouse asks for comes back.
    POINT at;
    GetCursorPos(&at);
    // Moving the cursor onto its own position makes the system send WM_SETCURSOR again.
    SetCursorPos(at.x, at.y);
  }
}

NativeWidget WidgetFromHwnd(HWND hwnd) {
  ::HWND window = Native(hwnd);
  // 0, or a handle whose window has gone, gives nullptr.
  return hwnd != 0 && IsWindow(window) ? window : nullptr;
}

// ---------------------------------------------------------------------------
// Form

class Form::Window {
 public:
  explicit Window(Form& form) : form(form) {}

  // Any window inside a form, including nested picture boxes, leads through its root to that
  // form's Window. Other classes give nullptr, and so does a form whose user data ~Form has
  // cleared.
  static Window* Of(::HWND window) {
    ::HWND root = GetAncestor(window, GA_ROOT);
    wchar_t name[32] = {};
    if (root == nullptr || GetClassNameW(root, name, 32) == 0 || std::wcscmp(name, kFormClass) != 0) return nullptr;
    return reinterpret_cast<Window*>(GetWindowLongPtrW(root, GWLP_USERDATA));
  }

  // Tab and Shift+Tab from the control with the focus to the next one in tab
  // order; false when the focus is not in one of our forms.
  static bool MoveFocus(::HWND focus, bool backwards) {
    // The focus is outside our forms, so the key goes on to the normal path.
    Window* window = Of(focus);
    if (window == nullptr) return false;
    const auto& stops = window->form.tabStops_;
    // A form with no tab stops still swallows the Tab.
    if (stops.empty()) return true;
    ptrdiff_t at = -1;
    for (size_t i = 0; i < stops.size(); ++i) {
      // The last stop that is the focus or contains it wins, so a child inside a picture box
      // counts as that box.
      if (stops[i].widget == focus || IsChild(stops[i].widget, focus)) at = static_cast<ptrdiff_t>(i);
    }
    const auto n = static_cast<ptrdiff_t>(stops.size());
    for (ptrdiff_t step = 1; step <= n; ++step) {
      // With 3 stops and the focus on stop 1, forward step 1 gives (1+1+3)%3 = 2 and backward
      // gives (1-1+3)%3 = 0. With no stop focused, forward starts from -1 and reaches stop 0, and
      // backward starts from 0 and reaches stop 2. Step n comes back to the current stop.
      const ptrdiff_t next = ((at < 0 ? (backwards ? 0 : -1) : at) + (backwards ? -step : step) % n + n) % n;
      ::HWND candidate = stops[static_cast<size_t>(next)].widget;
      // Hidden or disabled stops are passed over.
      if (IsWindowVisible(candidate) && IsWindowEnabled(candidate)) {
        SetFocus(candidate);
        return true;
      }
    }
    // The Tab is consumed even when no stop can take the focus.
    return true;
  }

  // `thumb` is where the thumb was let go (SB_THUMBPOSITION).
  void ScrollBarAction(::HWND bar, int code, int thumb) {
    SCROLLINFO info{};
    info.cbSize = sizeof info;
    info.fMask = SIF_RANGE | SIF_POS;
    GetScrollInfo(bar, SB_CTL, &info);
    int value = info.nPos;
    switch (code) {
      case SB_LINELEFT:
      case SB_PAGELEFT:
        value -= 1;
        break;
      case SB_LINERIGHT:
      case SB_PAGERIGHT:
        value += 1;
        break;
      case SB_LEFT:
        value = info.nMin;
        break;
      case SB_RIGHT:
        value = info.nMax;
        break;
      case SB_THUMBPOSITION:
        value = thumb;
        break;
      case SB_THUMBTRACK: {
        auto it = scrolls.find(bar);
        if (it == scrolls.end()) return;
        // The 16-bit thumb position is clamped into the range before the handlers see it.
        const auto position = static_cast<int16_t>(std::clamp(thumb, info.nMin, info.nMax));
        // A copy, so handlers added while these run wait for the next drag.
        const std::vector<std::function<void(int16_t)>> handlers = it->second;
        for (const auto& handler : handlers) Dispatch([&] { handler(position); });
        return;
      }
      default:
        return;  // the end of an action
    }
    // With range 0..10 at 10, a step right clamps back to 10, equals the old position, and raises
    // no change.
    value = std::clamp(value, info.nMin, info.nMax);
    if (value == info.nPos) return;
    // The bar moves before the change handlers run, so HScrollBar::Value in a handler reads the
    // new position.
    SetScrollPos(bar, SB_CTL, value, TRUE);
    Changed(bar);
  }

  void Changed(::HWND bar) { RunAll(changes, bar); }
  // A button reports only its click: the press's handlers run first.
  void Clicked(::HWND button) {
    RunAll(presses, button);
    RunAll(clicks, button);
  }

  // A control with no handlers in the table does nothing.
  static void RunAll(const std::unordered_map<::HWND, std::vector<std::function<void()>>>& table, ::HWND control) {
    auto it = table.find(control);
    if (it == table.end()) return;
    // Handlers may add handlers: run the ones there were.
    const std::vector<std::function<void()>> handlers = it->second;
    for (const auto& handler : handlers) Dispatch(handler);
  }

  static LRESULT CALLBACK Proc(::HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

  // Handler tables are keyed by the control's window handle; entries are added by the controls'
  // On… methods and never removed here.
  Form& form;
  ::HWND hwnd = nullptr;
  // Set only when a WM_CLOSE was not cancelled; WM_DESTROY then posts the quit message that ends
  // RunMessageLoop.
  bool closedByUser = false;
  std::unordered_map<::HWND, std::vector<std::function<void()>>> presses;
  std::unordered_map<::HWND, std::vector<std::function<void()>>> clicks;
  std::unordered_map<::HWND, std::vector<std::function<void()>>> changes;
  std::unordered_map<::HWND, std::vector<std::function<void(int16_t)>>> scrolls;
  std::function<void(const std::vector<std::string>&)> dropped;
  std::function<void()> deactivated;
  std::function<void(int, int)> contextMenu;
  // Index 0 is the big icon and index 1 the small one; SetIcon and ~Form destroy them.
  HICON icons[2] = {nullptr, nullptr};  // big and small
};


LRESULT CALLBACK Form::Window::Proc(::HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  // The Window pointer given as CreateWindowExW's last argument is stored here. Messages before
  // WM_NCCREATE, and any after ~Form zeroes the user data, go straight to DefWindowProcW.
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* window = reinterpret_cast<Window*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (window == nullptr) return DefWindowProcW(hwnd, message, wParam, lParam);
  switch (message) {
    case WM_COMMAND:
      // A nonzero lParam means the notice came from a child button, not from a menu or
      // accelerator.
      if (HIWORD(wParam) == BN_CLICKED && lParam != 0) {
        window->Clicked(reinterpret_cast<::HWND>(lParam));
        return 0;
      }
      break;
    case WM_HSCROLL:
      // A zero lParam would mean the form's own scroll bar, which this style does not give it;
      // only SCROLLBAR controls are handled.
      if (lParam != 0) {
        // The thumb position is read as a signed 16-bit value.
        window->ScrollBarAction(reinterpret_cast<::HWND>(lParam), LOWORD(wParam), static_cast<int16_t>(HIWORD(wParam)));
        return 0;
      }
      break;
    case WM_SETCURSOR:
      // Children's default handling of WM_SETCURSOR asks their parent first, so this answer covers
      // the form's controls as well.
      if (busyCursors > 0) {
        SetCursor(LoadCursorW(nullptr, IDC_WAIT));
        return TRUE;
      }
      break;
    case WM_DROPFILES: {
      const auto drop = reinterpret_cast<HDROP>(wParam);
      // The names are read before DragFinish frees the drop handle.
      const std::vector<std::string> paths = win32::DroppedFiles(drop);
      DragFinish(drop);
      if (window->dropped && !paths.empty()) window->dropped(paths);
      return 0;
    }
    case kPostedTask: {
      // Sent by Post: the task, owned from here on.
      std::unique_ptr<std::function<void()>> task(reinterpret_cast<std::function<void()>*>(lParam));
      Dispatch(*task);
      return 0;
    }
    case WM_CONTEXTMENU:
      if (window->contextMenu) {
        // Screen coordinates; a menu asked for from the keyboard gives -1, -1.
        const int x = GET_X_LPARAM(lParam), y = GET_Y_LPARAM(lParam);
        Dispatch([&] { window->contextMenu(x, y); });
        return 0;
      }
      break;
    case WM_ACTIVATE:
      // The break lets DefWindowProcW still do its own activation handling.
      if (LOWORD(wParam) == WA_INACTIVE && window->deactivated) Dispatch(window->deactivated);
      break;
    case WM_CLOSE: {
      // The unload handler may set cancel to nonzero to keep the form open; Close() takes this
      // same path.
      int16_t cancel = 0;
      if (window->form.unload_) Dispatch([&] { window->form.unload_(cancel); });
      if (cancel == 0) {
        window->closedByUser = true;
        DestroyWindow(hwnd);
      }
      // Returning 0 skips DefWindowProcW, whose own handling of WM_CLOSE would destroy the window
      // even when cancelled.
      return 0;
    }
    case WM_DESTROY:
      // PostQuitMessage(0) makes GetMessageW return 0, and RunMessageLoop returns that 0.
      if (window->closedByUser) PostQuitMessage(0);
      return 0;
    default:
      break;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}


Form::Form(float clientWidth, float clientHeight) : window_(new Window(*this)) {
  // The comma expression registers the class once; a function-local static is initialised once
  // even with several threads.
  static const bool registered = (RegisterWindowClass(kFormClass, Window::Proc), true);
  (void)registered;
  // A fixed-size window: it can be minimised and closed, not maximised.
  const DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN;
  // The client size in twips becomes pixels; AdjustWindowRectEx then grows the rectangle by the
  // caption and frame that this style adds.
  RECT frame{0, 0, PixelLength(clientWidth, TwipsPerPixelX()), PixelLength(clientHeight, TwipsPerPixelY())};
  AdjustWindowRectEx(&frame, style, FALSE, 0);
  window_->hwnd = CreateWindowExW(0, kFormClass, L"", style, CW_USEDEFAULT, CW_USEDEFAULT, frame.right - frame.left,
                                  frame.bottom - frame.top, nullptr, nullptr, GetModuleHandleW(nullptr), window_);
  // The Window is deleted here because no window exists to outlive it.
  if (window_->hwnd == nullptr) {
    delete window_;
    throw RuntimeError(kErrOutOfMemory, "Out of memory");
  }
  // The form's handle in the program's 32-bit form.
  hwnd_ = Ours(window_->hwnd);
}

Form::~Form() {
  // The window is already gone when the user closed it.
  if (IsWindow(window_->hwnd)) {
    // With the user data cleared first, destroying the window runs no unload handler, posts no
    // quit message and never touches the Window deleted below.
    SetWindowLongPtrW(window_->hwnd, GWLP_USERDATA, 0);
    DestroyWindow(window_->hwnd);
  }
  // Icons are destroyed only after the window that showed them is gone.
  for (HICON icon : window_->icons) {
    if (icon != nullptr) DestroyIcon(icon);
  }
  delete window_;
}

void Form::SetCaption(const std::u16string& caption) {
  // Captions change once per row while the effect runs: an unchanged text
  // costs nothing. The title bar is redrawn at once, without a turn of the
  // message loop.
  if (caption == caption_) return;
  caption_ = caption;
  SetWindowTextW(window_->hwnd, WideText(caption_));
}

float Form::ScaleWidth() const {
  RECT client;
  GetClientRect(window_->hwnd, &client);
  // GetClientRect's left is always 0, so right is the width in pixels, which becomes twips.
  return static_cast<float>(client.right) * TwipsPerPixelX();
}
float Form::ScaleHeight() const {
  RECT client;
  GetClientRect(window_->hwnd, &client);
  return static_cast<float>(client.bottom) * TwipsPerPixelY();
}

// A name starting with ":/" is a built-in icon found by win32::IconResource, where 0 means none;
// any other name is a file loaded with LR_LOADFROMFILE. Both sizes must load, or neither is kept
// and the old icons stay.
bool Form::SetIcon(const std::string& file) {
  ::HINSTANCE module = nullptr;
  const wchar_t* name = nullptr;
  UINT load = 0;
  std::wstring path;
  if (file.rfind(":/", 0) == 0) {
    const int id = win32::IconResource(file);
    if (id == 0) return false;
    module = GetModuleHandleW(nullptr);
    name = MAKEINTRESOURCEW(id);
  } else {
    path = win32::Wide(file);
    name = path.c_str();
    load = LR_LOADFROMFILE;
  }
  auto big = static_cast<HICON>(LoadImageW(module, name, IMAGE_ICON, GetSystemMetrics(SM_CXICON),
                                           GetSystemMetrics(SM_CYICON), load));
  auto small = static_cast<HICON>(LoadImageW(module, name, IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                                             GetSystemMetrics(SM_CYSMICON), load));
  if (big == nullptr || small == nullptr) {
    if (big != nullptr) DestroyIcon(big);
    if (small != nullptr) DestroyIcon(small);
    return false;
  }
  // The new icons are in place before the old ones are destroyed, so the window never shows a
  // destroyed icon.
  SendMessageW(window_->hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big));
  SendMessageW(window_->hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small));
  // The window's icons are ours to destroy, once it no longer shows them.
  for (HICON& icon : window_->icons) {
    if (icon != nullptr) DestroyIcon(icon);
  }
  window_->icons[0] = big;
  window_->icons[1] = small;
  return true;
}

// With labels A, B, C made in that order, the loop sends C, then B, then A to the bottom, leaving
// C above B above A, all below every windowed control.
void Form::Register(NativeWidget control, int tabIndex, bool windowless) {
  if (windowless) {
    // Every windowless control lies below every windowed one, in creation order among themselves.
    labels_.push_back(control);
    for (auto it = labels_.rbegin(); it != labels_.rend(); ++it) {
      SetWindowPos(*it, reinterpret_cast<::HWND>(1) /* the bottom */, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    }
    return;
  }
  // A control made later lies above those made before it.
  SetWindowPos(control, nullptr /* the top */, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  // Kept in creation order until ApplyTabOrder sorts it; windowless controls are never tab stops.
  tabStops_.push_back({control, tabIndex});
}

void Form::ApplyTabOrder() {
  // A stable sort keeps creation order among equal tab indices; MoveFocus walks the sorted list.
  std::stable_sort(tabStops_.begin(), tabStops_.end(),
                   [](const TabStop& a, const TabStop& b) { return a.index < b.index; });
  if (!tabStops_.empty()) SetFocus(tabStops_.front().widget);
}

void Form::ShowCentred() {
  RECT area, frame;
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
  GetWindowRect(window_->hwnd, &frame);
  const LONG width = frame.right - frame.left, height = frame.bottom - frame.top;
  // With a work area 1920 wide at left 0 and a frame 400 wide, the left edge is (1920-400)/2 =
  // 760; a frame wider than the area gets a negative offset.
  SetWindowPos(window_->hwnd, nullptr, area.left + (area.right - area.left - width) / 2,
               area.top + (area.bottom - area.top - height) / 2, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
  ShowWindow(window_->hwnd, SW_SHOW);
  UpdateWindow(window_->hwnd);
  SetForegroundWindow(window_->hwnd);
  // The first stop in tab order gets the focus once the form is in the foreground.
  if (!tabStops_.empty()) SetFocus(tabStops_.front().widget);
}

// Sent, not posted, so the unload handler has run, and may have cancelled, by the time this
// returns.
void Form::Close() { SendMessageW(window_->hwnd, WM_CLOSE, 0, 0); }

NativeWidget Form::Widget() const { return window_->hwnd; }

// One handler only; a later call replaces it. Proc reads unload_ on WM_CLOSE.
void Form::OnUnload(std::function<void(int16_t&)> handler) { unload_ = std::move(handler); }

void Form::OnFilesDropped(std::function<void(const std::vector<std::string>& paths)> handler) {
  window_->dropped = std::move(handler);
  // An empty handler stops the window from accepting dropped files.
  DragAcceptFiles(window_->hwnd, window_->dropped ? TRUE : FALSE);
}

// The heap copy travels in lParam and kPostedTask in Proc takes ownership; if posting fails it is
// deleted here and the task never runs.
void Form::Post(std::function<void()> task) {
  auto* owned = new std::function<void()>(std::move(task));
  if (!PostMessageW(window_->hwnd, kPostedTask, 0, reinterpret_cast<LPARAM>(owned))) delete owned;
}

void Form::OnDeactivate(std::function<void()> handler) { window_->deactivated = std::move(handler); }

void Form::OnContextMenu(std::function<void(int x, int y)> handler) { window_->contextMenu = std::move(handler); }

// The loop ends when GetMessageW returns 0 for WM_QUIT or -1 on failure. After WM_QUIT, wParam
// holds the code given to PostQuitMessage.
int RunMessageLoop(KeyHandler keys) {
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    // The SYS variants carry keys pressed with Alt, and F10.
    const bool down = message.message == WM_KEYDOWN || message.message == WM_SYSKEYDOWN;
    const bool up = message.message == WM_KEYUP || message.message == WM_SYSKEYUP;
    if (down || up) {
      const int16_t shift = ShiftNow();
      const auto key = static_cast<unsigned>(message.wParam);
      // Plain and Shift+Tab move the focus here, before the program's key handler. Ctrl or Alt
      // with Tab, and a focus outside our forms, fall through.
      if (down && key == VK_TAB && (shift & (kCtrlMask | kAltMask)) == 0 &&
          Form::Window::MoveFocus(message.hwnd, (shift & kShiftMask) != 0)) {
        continue;
      }
      // The handler sees only keys sent to windows of our forms; returning true drops the message,
      // so TranslateMessage makes no character from it.
      if (keys && Form::Window::Of(message.hwnd) != nullptr && keys(key, shift, down)) continue;
    }
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return static_cast<int>(message.wParam);
}

// ---------------------------------------------------------------------------
// Control

void Control::Attach(Form& form, NativeWidget widget, const Rect& rect, int tabIndex, bool windowless) {
  widget_ = widget;
  rect_ = rect;
  // Placed before registering and showing, so the control first appears at its final place;
  // SW_SHOWNA shows it without activating it.
  Place();
  form.Register(widget, tabIndex, windowless);
  ShowWindow(widget_, SW_SHOWNA);
}

void Control::Place() {
  // Twips become pixels on both axes; TRUE repaints the uncovered parts of the parent.
  MoveWindow(widget_, PixelPosition(rect_.left, TwipsPerPixelX()), PixelPosition(rect_.top, TwipsPerPixelY()),
             PixelLength(rect_.width, TwipsPerPixelX()), PixelLength(rect_.height, TwipsPerPixelY()), TRUE);
}

// ---------------------------------------------------------------------------
// PictureBox

// What a box's window holds: the persistent image and the mouse handlers.
// It belongs to the window and goes with it.
class PictureBox::Canvas {
 public:
  using Image = detail::PersistentImage;

  ~Canvas() { detail::ReleasePersistentImage(image_); }

  static Canvas* Of(::HWND window) { return reinterpret_cast<Canvas*>(GetWindowLongPtrW(window, GWLP_USERDATA)); }

  // Filled with the button-face colour that the window's background also has, so an empty image
  // cannot be told from the background.
  static Image MakeImage(SIZE size) {
    const COLORREF background = GetSysColor(COLOR_BTNFACE);
    return detail::MakePersistentImage(size.cx, size.cy, GetRValue(background), GetGValue(background),
                                       GetBValue(background));
  }

  void Replace(Image image) {
    // The old image goes first; the window repaints from the new one on its next WM_PAINT.
    detail::ReleasePersistentImage(image_);
    image_ = image;
    InvalidateRect(hwnd, nullptr, FALSE);
  }

  // PictureBox::Move takes 0 to mean the box has no image.
  HDC dc() const { return image_.dc; }

  // Only the update rectangle is copied, from the same coordinates in the image. The strips beside
  // and below the image are then filled: for an image of 100 x 50 in a client area of 120 x 60,
  // the right strip is {100,0,120,60} and the lower one is {0,50,100,60}, covering the rest
  // without overlap.
  void Paint() {
    PAINTSTRUCT paint;
    ::HDC target = BeginPaint(hwnd, &paint);
    RECT client;
    GetClientRect(hwnd, &client);
    const Surface pixels = GetDCSurface(image_.dc);
    // When the context is not a memory context holding a bitmap, the size is 0, and the two fills
    // cover the whole client area.
    const LONG width = pixels ? pixels.width : 0, height = pixels ? pixels.height : 0;
    if (pixels) {
      // The bitmap's own bytes, drawn where they lie: no copy is made.
      ::BitBlt(target, paint.rcPaint.left, paint.rcPaint.top, paint.rcPaint.right - paint.rcPaint.left,
               paint.rcPaint.bottom - paint.rcPaint.top, NativeDC(image_.dc), paint.rcPaint.left, paint.rcPaint.top,
               SRCCOPY);
    }
    // Whatever the image does not cover has the background colour.
    const HBRUSH background = GetSysColorBrush(COLOR_BTNFACE);
    const RECT right{width, 0, client.right, client.bottom}, below{0, height, width, client.bottom};
    if (right.left < right.right) FillRect(target, &right, background);
    if (below.top < below.bottom) FillRect(target, &below, background);
    EndPaint(hwnd, &paint);
  }

  // A press reports the one button pressed; a move reports every button held, so left and right
  // held together give kLeftButton | kRightButton. The class asks for no double-click messages, so
  // a second quick press arrives as another press.
  void Mouse(UINT message, WPARAM keys, LPARAM at) {
    int16_t buttons = 0;
    const MouseHandler* handler = &mouseMove;
    switch (message) {
      case WM_LBUTTONDOWN:
        buttons = kLeftButton;
        break;
      case WM_RBUTTONDOWN:
        buttons = kRightButton;
        break;
      case WM_MBUTTONDOWN:
        buttons = kMiddleButton;
        break;
      default:
        buttons = ButtonsHeld(keys);
        break;
    }
    if (message != WM_MOUSEMOVE) {
      // A press takes the focus and follows the mouse out of the box until let go.
      SetFocus(hwnd);
      // The press takes the focus and the capture even when no handler is set.
      SetCapture(hwnd);
      handler = &mouseDown;
    }
    if (!*handler) return;
    // GET_X_LPARAM is signed, so while the mouse is captured outside the box, left or top
    // positions come through as negative twips.
    const float x = static_cast<float>(GET_X_LPARAM(at)) * TwipsPerPixelX();
    const float y = static_cast<float>(GET_Y_LPARAM(at)) * TwipsPerPixelY();
    const int16_t shift = ShiftNow();
    Dispatch([&] { (*handler)(buttons, shift, x, y); });
  }

  static LRESULT CALLBACK Proc(::HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

  ::HWND hwnd = nullptr;
  // Set by OnMouseDown and OnMouseMove; an empty handler makes Mouse return without dispatching.
  MouseHandler mouseDown, mouseMove;

 private:
  Image image_;
};

namespace {

SIZE ClientSize(::HWND window) {
  RECT client;
  GetClientRect(window, &client);
  // GetClientRect excludes the client edge, so this is the drawable size in pixels.
  return {client.right, client.bottom};
}

}  // namespace

LRESULT CALLBACK PictureBox::Canvas::Proc(::HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
    // The Canvas comes from the last argument of PictureBox's CreateWindowExW; from here on the
    // window owns it.
    auto* canvas = static_cast<Canvas*>(create->lpCreateParams);
    canvas->hwnd = hwnd;
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(canvas));
  }
  Canvas* canvas = Of(hwnd);
  if (canvas == nullptr) return DefWindowProcW(hwnd, message, wParam, lParam);
  switch (message) {
    case WM_PAINT:
      canvas->Paint();
      return 0;
    case WM_ERASEBKGND:
      // Skipping the erase avoids a flash, as Paint fills every pixel.
      return 1;  // painting covers every pixel
    case WM_LBUTTONDOWN:
    case WM_RBUTTONDOWN:
    case WM_MBUTTONDOWN:
    case WM_MOUSEMOVE:
      canvas->Mouse(message, wParam, lParam);
      return 0;
    case WM_LBUTTONUP:
    case WM_RBUTTONUP:
    case WM_MBUTTONUP:
      // The mouse-up's wParam no longer lists the button just released, so with left and right
      // both down, letting go of left keeps the capture until right is also released.
      if (ButtonsHeld(wParam) == 0 && GetCapture() == hwnd) ReleaseCapture();
      break;  // the system makes a right click a context-menu request
    case WM_NCDESTROY:
      // WM_NCDESTROY is the last message a window gets; with the user data cleared, no later call
      // reaches the deleted Canvas.
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
      delete canvas;
      return 0;
    default:
      break;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

PictureBox::PictureBox(Form& form, PictureBox* parent, const Rect& rect, int tabIndex, Options options)
    : options_(options) {
  static const bool registered = (RegisterWindowClass(kBoxClass, Canvas::Proc), true);
  (void)registered;
  ::HWND parentWindow = parent != nullptr ? parent->Client() : form.Widget();
  canvas_ = new Canvas;
  // The 2-pixel sunken edge of classic desktop controls.
  const DWORD exStyle = options.border ? WS_EX_CLIENTEDGE : 0;
  ::HWND box = CreateWindowExW(exStyle, kBoxClass, L"", WS_CHILD | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | WS_TABSTOP, 0,
                               0, 0, 0, parentWindow, nullptr, GetModuleHandleW(nullptr), canvas_);
  // The window could not take ownership, so the Canvas is deleted here.
  if (box == nullptr) {
    delete canvas_;
    throw RuntimeError(kErrOutOfMemory, "Out of memory");
  }
  // Placed before the image is made, so the image gets the box's final client size.
  Attach(form, box, rect, tabIndex);
  if (options_.autoRedraw) canvas_->Replace(Canvas::MakeImage(ClientSize(box)));
}

// A box's client window is its own window, the parent that nested boxes use.
NativeWidget PictureBox::Client() const { return widget_; }

const StdPictureRef& PictureBox::Picture() const { return picture_; }

// Without autoRedraw this gives 0, even when SetPicture has made an image.
HDC PictureBox::hDC() const { return options_.autoRedraw ? canvas_->dc() : 0; }

float PictureBox::ScaleWidth() const { return static_cast<float>(ClientSize(widget_).cx) * TwipsPerPixelX(); }
float PictureBox::ScaleHeight() const { return static_cast<float>(ClientSize(widget_).cy) * TwipsPerPixelY(); }

// Invalidates and paints at once, without waiting for the message loop.
void PictureBox::Refresh() { RedrawWindow(widget_, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW); }

void PictureBox::Move(float left, std::optional<float> top, std::optional<float> width, std::optional<float> height) {
  const SIZE before = ClientSize(widget_);
  Control::Move(left, top, width, height);
  const SIZE after = ClientSize(widget_);
  // Only a change of size, with an image present, remakes the image: going from 100 x 50 to 150 x
  // 50 keeps the 100 x 50 drawing and adds a 50-pixel strip of background colour.
  if ((after.cx != before.cx || after.cy != before.cy) && canvas_->dc() != 0) {
    // The persistent image follows the new size and keeps what was drawn.
    Canvas::Image grown = Canvas::MakeImage(after);
    quorvel::BitBlt(grown.dc, 0, 0, before.cx, before.cy, canvas_->dc(), 0, 0, SRCCOPY);
    canvas_->Replace(grown);
  }
}

void PictureBox::SetPicture(StdPictureRef picture) {
  RECT frame;
  GetWindowRect(widget_, &frame);
  SIZE inner = ClientSize(widget_);
  // The border is the window's size minus its client size, which is 0 without a client edge.
  const LONG borderX = frame.right - frame.left - inner.cx, borderY = frame.bottom - frame.top - inner.cy;
  int32_t pictureWidth = 0, pictureHeight = 0;
  if (picture) {
    pictureWidth = HiMetricToPixels(picture->Width(), TwipsPerPixelX());
    pictureHeight = HiMetricToPixels(picture->Height(), TwipsPerPixelY());
    // With autoSize, the client area takes the picture's size; otherwise the picture is drawn into
    // the current client size.
    if (options_.autoSize) inner = {pictureWidth, pictureHeight};
  }

  // Everything that can fail happens before the box changes.
  Canvas::Image image = Canvas::MakeImage(inner);
  detail::DrawPicture(image, picture, pictureWidth, pictureHeight);

  picture_ = std::move(picture);
  if (options_.autoSize && picture_) {
    // The outer size is the picture plus the border: a picture of 64 x 48 pixels with a border of
    // 4 pixels each way gives 68 x 52 pixels, stored in twips in rect_ before Control::Move places
    // the box.
    rect_.width = static_cast<float>(inner.cx + borderX) * TwipsPerPixelX();
    rect_.height = static_cast<float>(inner.cy + borderY) * TwipsPerPixelY();
    Control::Move(rect_.left, rect_.top);
  }
  // The image is replaced even without autoRedraw, so Paint shows the picture either way.
  canvas_->Replace(image);
}

void PictureBox::OnMouseDown(MouseHandler handler) { canvas_->mouseDown = std::move(handler); }
void PictureBox::OnMouseMove(MouseHandler handler) { canvas_->mouseMove = std::move(handler); }

// ---------------------------------------------------------------------------
// HScrollBar

HScrollBar::HScrollBar(Form& form, const Rect& rect, int tabIndex, int16_t min, int16_t max, int16_t value) {
  ::HWND bar = MakeChild(L"SCROLLBAR", u"", SBS_HORZ | WS_TABSTOP, 0, form.Widget());
  // With nPage 0 the thumb has a fixed size and the position can reach max. The system keeps value
  // inside min..max.
  SCROLLINFO info{};
  info.cbSize = sizeof info;
  info.fMask = SIF_RANGE | SIF_POS | SIF_PAGE;
  info.nMin = min;
  info.nMax = max;
  info.nPage = 0;
  info.nPos = value;
  SetScrollInfo(bar, SB_CTL, &info, TRUE);
  Attach(form, bar, rect, tabIndex);
}

// The range comes from int16_t bounds, so the position fits in 16 bits.
int16_t HScrollBar::Value() const { return static_cast<int16_t>(GetScrollPos(widget_, SB_CTL)); }

void HScrollBar::SetValue(int16_t value) {
  int low = 0, high = 0;
  GetScrollRange(widget_, SB_CTL, &low, &high);
  // With range 0..10, SetValue(15) becomes 10, and no change is raised when 10 is already the
  // position.
  const int clamped = std::clamp<int>(value, low, high);
  if (clamped == GetScrollPos(widget_, SB_CTL)) return;
  SetScrollPos(widget_, SB_CTL, clamped, TRUE);
  // A change made by the program raises the same change handlers as a change made by the user.
  if (Form::Window* window = Form::Window::Of(widget_)) window->Changed(widget_);
}

void HScrollBar::OnChange(std::function<void()> handler) {
  // Handlers live in the form's Window, keyed by this bar; a bar not inside one of our forms
  // stores nothing.
  if (Form::Window* window = Form::Window::Of(widget_)) window->changes[widget_].push_back(std::move(handler));
}

void HScrollBar::OnScroll(std::function<void(int16_t position)> handler) {
  if (Form::Window* window = Form::Window::Of(widget_)) window->scrolls[widget_].push_back(std::move(handler));
}

// ---------------------------------------------------------------------------
// Label

Label::Label(Form& form, const Rect& rect, int tabIndex, const std::u16string& caption, bool autoSize)
    : caption_(caption), autoSize_(autoSize) {
  ::HWND label = MakeChild(L"STATIC", caption_, SS_LEFT | SS_NOPREFIX, 0, form.Widget());
  // Windowless: kept below every windowed control and never a tab stop; SS_NOPREFIX shows '&' as
  // written.
  Attach(form, label, rect, tabIndex, /*windowless=*/true);
  FitToCaption();
}

void Label::SetCaption(const std::u16string& caption) {
  if (caption == caption_) return;
  caption_ = caption;
  // Setting the text redraws the label, and FitToCaption then resizes it to the new text.
  SetWindowTextW(widget_, WideText(caption_));
  FitToCaption();
}

void Label::FitToCaption() {
  if (!autoSize_) return;
  ::HDC dc = ::GetDC(widget_);
  const ::HGDIOBJ previous = ::SelectObject(dc, ControlFont());
  SIZE extent{};
  // caption_.size() counts UTF-16 units, the same units GetTextExtentPoint32W counts.
  GetTextExtentPoint32W(dc, WideText(caption_), static_cast<int>(caption_.size()), &extent);
  TEXTMETRICW metrics{};
  GetTextMetricsW(dc, &metrics);
  ::SelectObject(dc, previous);
  ::ReleaseDC(widget_, dc);
  // Sized to one line of text: a caption 84 pixels wide and tmHeight 12 give 84 and 12 pixels,
  // turned into twips.
  Move(rect_.left, rect_.top, static_cast<float>(extent.cx) * TwipsPerPixelX(),
       static_cast<float>(metrics.tmHeight) * TwipsPerPixelY());
}

// ---------------------------------------------------------------------------
// CommandButton

CommandButton::CommandButton(Form& form, const Rect& rect, int tabIndex, const std::u16string& caption) {
  // A plain push button: neither Enter nor Esc presses it.
  ::HWND button = MakeChild(L"BUTTON", caption, BS_PUSHBUTTON | WS_TABSTOP, 0, form.Widget());
  Attach(form, button, rect, tabIndex);
}

void CommandButton::OnClick(std::function<void()> handler) {
  // Click handlers run after every press handler for the same click, in the order they were added.
  if (Form::Window* window = Form::Window::Of(widget_)) window->clicks[widget_].push_back(std::move(handler));
}

void CommandButton::OnPress(std::function<void()> handler) {
  // Press handlers run first when the button is clicked; without a form around the button nothing
  // is stored.
  if (Form::Window* window = Form::Window::Of(widget_)) window->presses[widget_].push_back(std::move(handler));
}

}  // namespace quorvel::forms
