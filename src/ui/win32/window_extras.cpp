/*
 * Adds the Windows-only extras to the window: settings in the registry, clipboard copy and paste,
 * a context menu, keyboard shortcuts, and a child window that shows the opened picture over the
 * result while comparing. The constructor connects the form's events to methods of ExtrasCore.
 * Each handler is wrapped so it does nothing once these extras are gone, and the same alive_ token
 * guards tasks posted to the window. Each setting is read or written through a short-lived
 * RegistryKey opened on settingsKey_.
 */
#include "ui/win32/window_extras.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "codec/picture_reader.h"
#include "platform/errors.h"
#include "platform/file_system.h"
#include "platform/forms.h"
#include "platform/gdi.h"
#include "platform/path_text.h"
#include "platform/picture_loader.h"
#include "platform/win32/wide_text.h"
#include "ui/picture_open.h"

// After the program's own headers, whose constants the system's macros shadow.
#ifndef UNICODE
#define UNICODE
#endif
#include <windows.h>
#include <shlobj.h>

namespace quorvel {

namespace {

// Value names under the settings key.
constexpr wchar_t kFolderValue[] = L"LastFolder";
constexpr wchar_t kLivePreviewValue[] = L"LivePreview";
// Window class of the comparison view, registered once in the constructor.
constexpr wchar_t kOriginalViewClass[] = L"QuorvelOriginalView";

// The context menu's commands.
enum Command : UINT { kSave = 1, kCopy, kPaste, kCompare, kLive };

// The backslash key: VK_OEM_5 on most layouts, VK_OEM_102 on some.
bool IsBackslash(unsigned key) { return key == VK_OEM_5 || key == VK_OEM_102; }

// Returns an empty path when the shell call fails; CoTaskMemFree accepts the null pointer left in
// that case.
std::string PicturesFolderPath() {
  PWSTR folder = nullptr;
  std::string path;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Pictures, 0, nullptr, &folder))) path = win32::Utf8(folder);
  CoTaskMemFree(folder);
  return path;
}

::HDC NativeDC(HDC dc) { return reinterpret_cast<::HDC>(static_cast<intptr_t>(static_cast<int32_t>(dc))); }

// The picture as opened, shown over the result while comparing: a child of
// the picture box that lets the mouse through to it, painted from the image
// its GWLP_USERDATA names.
LRESULT CALLBACK OriginalViewProc(::HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    // HTTRANSPARENT passes clicks and moves to the picture box beneath, so dragging still works
    // while comparing.
    case WM_NCHITTEST:
      return HTTRANSPARENT;
    case WM_ERASEBKGND:
      // Claims the erase so the background is not filled first; WM_PAINT covers the whole update
      // rectangle.
      return 1;
    case WM_PAINT: {
      PAINTSTRUCT paint;
      ::HDC target = BeginPaint(window, &paint);
      // Null while the view is hidden, because ShowOriginal clears it then.
      const auto* image = reinterpret_cast<const Cimage*>(GetWindowLongPtrW(window, GWLP_USERDATA));
      // Copies only the invalidated rectangle, from the same coordinates in the image.
      if (image != nullptr) {
        ::BitBlt(target, paint.rcPaint.left, paint.rcPaint.top, paint.rcPaint.right - paint.rcPaint.left,
                 paint.rcPaint.bottom - paint.rcPaint.top, NativeDC(image->Hdc()), paint.rcPaint.left,
                 paint.rcPaint.top, SRCCOPY);
      }
      EndPaint(window, &paint);
      return 0;
    }
    default:
      return DefWindowProcW(window, message, wParam, lParam);
  }
}

// A packed bitmap as the clipboard holds it (CF_DIB) turned into a BMP file:
// the file header in front, the pixels' offset after the header, masks and colours.
std::string BmpFileOf(const uint8_t* dib, size_t size) {
  // Anything too short to hold its header, colour table or masks yields an empty string, which
  // Paste takes as nothing to open.
  if (size < sizeof(::BITMAPINFOHEADER)) return {};
  ::BITMAPINFOHEADER header;
  std::memcpy(&header, dib, sizeof header);
  // A header size that is smaller than the basic header, or that runs past the data, is refused.
  if (header.biSize < sizeof header || header.biSize > size) return {};
  size_t offset = header.biSize;
  // A plain 40-byte header with BI_BITFIELDS is followed by three 4-byte masks (12 bytes); larger
  // headers hold the masks inside themselves.
  if (header.biSize == sizeof header && header.biCompression == BI_BITFIELDS) offset += 12;
  uint32_t colours = header.biClrUsed;
  // Example: 8 bits with biClrUsed 0 gives 256 colours, or 1024 bytes of table; 24 bits with
  // biClrUsed 0 gives no table.
  if (colours == 0 && header.biBitCount <= 8) colours = 1u << header.biBitCount;
  offset += size_t{colours} * 4;
  if (offset > size) return {};
  ::BITMAPFILEHEADER file{};
  file.bfType = 0x4D42;  // "BM"
  file.bfSize = static_cast<DWORD>(sizeof file + size);
  // Example: a 40-byte header with a 256-colour table puts the pixels at 14 + 40 + 1024 = 1078
  // bytes into the file.
  file.bfOffBits = static_cast<DWORD>(sizeof file + offset);
  std::string bytes(reinterpret_cast<const char*>(&file), sizeof file);
  bytes.append(reinterpret_cast<const char*>(dib), size);
  return bytes;
}

// Opens the key under HKEY_CURRENT_USER, creating it when missing. If that fails, key_ stays null;
// every read then gives an empty text or 0, and every write does nothing.
class RegistryKey {
 public:
  explicit RegistryKey(const std::wstring& path) {
    if (RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key_,
                        nullptr) != ERROR_SUCCESS) {
      key_ = nullptr;
    }
  }
  ~RegistryKey() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  std::wstring Text(const wchar_t* name) const {
    wchar_t value[32768];
    DWORD size = sizeof value - sizeof(wchar_t), type = 0;
    if (key_ == nullptr || RegQueryValueExW(key_, name, nullptr, &type, reinterpret_cast<BYTE*>(value), &size) !=
                               ERROR_SUCCESS ||
        type != REG_SZ) {
      return {};
    }
    // size is in bytes, so it is divided by two to index characters.
    value[size / sizeof(wchar_t)] = L'\0';
    return value;
  }
  void SetText(const wchar_t* name, const std::wstring& text) {
    if (key_ != nullptr) {
      RegSetValueExW(key_, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                     static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    }
  }
  DWORD Number(const wchar_t* name) const {
    DWORD value = 0, size = sizeof value, type = 0;
    if (key_ == nullptr ||
        RegQueryValueExW(key_, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
        type != REG_DWORD) {
      // A missing or wrong-typed value reads as 0, so live preview starts off.
      return 0;
    }
    return value;
  }
  void SetNumber(const wchar_t* name, DWORD value) {
    if (key_ != nullptr) RegSetValueExW(key_, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  }

 private:
  HKEY key_ = nullptr;
};

}  // namespace

// Live preview starts as stored, where nonzero means on.
WindowExtras::WindowExtras(FrmTest& form, std::wstring settingsKey)
    : ExtrasCore(form, RegistryKey(settingsKey).Number(kLivePreviewValue) != 0), settingsKey_(std::move(settingsKey)) {
  // The form keeps its handlers after these extras are gone (the window is
  // destroyed after them; a test may make new ones for the same form): then
  // they do nothing.
  const auto guarded = [alive = std::weak_ptr<bool>(alive_)](auto handler) {
    // alive_ is owned by these extras, so the weak copy expires when they are destroyed and the
    // handler is skipped.
    return [alive, handler](auto&&... args) {
      if (!alive.expired()) handler(std::forward<decltype(args)>(args)...);
    };
  };

  // A press of the button abandons a preview before the run; the run's result
  // is what is shown afterwards. Added after the form's own handler, the
  // click arrives here once the run is over.
  frm_.CmdBlur.OnPress(guarded([this] { AbandonPreview(); }));
  frm_.CmdBlur.OnClick(guarded([this] { ButtonClicked(); }));

  // Scroll values: a change repaints when the preview is on; a dragged thumb
  // also moves its label then.
  frm_.Radius.OnChange(guarded([this] { ValueChanged(); }));
  frm_.Smooth.OnChange(guarded([this] { ValueChanged(); }));
  frm_.Radius.OnScroll(guarded([this](int16_t position) { ThumbMoved(frm_.Radius, position); }));
  frm_.Smooth.OnScroll(guarded([this](int16_t position) { ThumbMoved(frm_.Smooth, position); }));

  // Of several dropped files only the first opens.
  frm_.Me.OnFilesDropped(guarded([this](const std::vector<std::string>& paths) { OpenFile(paths.front()); }));
  frm_.Me.OnContextMenu(guarded([this](int x, int y) { ShowMenu(x, y); }));
  // A key let go in another window never comes back here.
  frm_.Me.OnDeactivate(guarded([this] { Holding(false); }));

  // The static registers the class once per process. If registration fails, CreateWindowExW fails
  // too and originalView_ stays null, which every use checks.
  static const bool registered = [] {
    WNDCLASSEXW view{};
    view.cbSize = sizeof view;
    view.lpfnWndProc = OriginalViewProc;
    view.hInstance = GetModuleHandleW(nullptr);
    view.lpszClassName = kOriginalViewClass;
    return RegisterClassExW(&view) != 0;
  }();
  (void)registered;
  // A hidden, zero-sized child of the picture box's client area; ShowOriginal sizes and shows it.
  originalView_ = CreateWindowExW(0, kOriginalViewClass, L"", WS_CHILD | WS_CLIPSIBLINGS, 0, 0, 0, 0,
                                  frm_.Pic.Client(), nullptr, GetModuleHandleW(nullptr), nullptr);
}

WindowExtras::~WindowExtras() {
  StopWorker();
  // IsWindow is checked because the child may already have gone with its destroyed parent.
  if (originalView_ != nullptr && IsWindow(originalView_)) DestroyWindow(originalView_);
}

// ---------------------------------------------------------------------------
// Opening

void WindowExtras::Paste() {
  auto* window = static_cast<::HWND>(frm_.Me.Widget());
  std::string file, bitmap;
  // If another program holds the clipboard, pasting does nothing.
  if (!OpenClipboard(window)) return;
  // When the clipboard holds both a file list and a bitmap, the file wins.
  if (::HANDLE drop = GetClipboardData(CF_HDROP); drop != nullptr) {
    // A file copied in Explorer opens as a dropped one does.
    const std::vector<std::string> files = win32::DroppedFiles(drop);
    if (!files.empty()) file = files.front();
  } else if (::HANDLE dib = GetClipboardData(CF_DIB); dib != nullptr) {
    if (const void* bytes = GlobalLock(dib)) {
      // GlobalSize can exceed the data it holds; BmpFileOf only checks that the size is large
      // enough.
      bitmap = BmpFileOf(static_cast<const uint8_t*>(bytes), GlobalSize(dib));
      GlobalUnlock(dib);
    }
  }
  // The clipboard is closed before any loading, so no question asked during loading keeps it open.
  CloseClipboard();
  if (!file.empty()) {
    OpenFile(file);
    return;
  }
  if (bitmap.empty()) return;
  // The load and the display run inside forms::Dispatch, as Ctrl+O does below.
  forms::Dispatch([&] {
    {
      const forms::BusyCursor busy;
      frm_.ShowPicture(LoadPictureFromBytesAsking(bitmap, extras::kClipboardName));
    }
    PictureOpened({}, true);
  });
}

std::string WindowExtras::LastFolder() const {
  return win32::Utf8(RegistryKey(settingsKey_).Text(kFolderValue));
}

void WindowExtras::RememberFolder(const std::string& path) {
  // "." or "C:" mean the working folder of whichever run reads them: the
  // folder is kept as the whole path it is now.
  const std::wstring folder = win32::Wide(extras::FolderOf(path));
  auto separator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
  // "C:\Pics" and "\\server\share" already name a folder whole. "Pics" and "C:Pics" are resolved
  // with FullPath, and the text is stored unchanged if FullPath returns nothing.
  const bool whole = (folder.size() >= 3 && folder[1] == L':' && separator(folder[2])) ||
                     (folder.size() >= 2 && separator(folder[0]) && separator(folder[1]));
  if (whole) {
    RegistryKey(settingsKey_).SetText(kFolderValue, folder);
    return;
  }
  const std::wstring full = win32::FullPath(folder);
  RegistryKey(settingsKey_).SetText(kFolderValue, full.empty() ? folder : full);
}

// ---------------------------------------------------------------------------
// Keys and the menu

bool WindowExtras::Key(unsigned key, int16_t shift, bool down) {
  // The backslash key alone sends both press and release to Holding, and both count as handled.
  if (IsBackslash(key) && shift == 0) {
    Holding(down);
    return true;
  }
  // Every other key acts only on a press.
  if (!down) return false;
  if (key == VK_ESCAPE && shift == 0) {
    AbandonPreview();
    return true;
  }
  // Only Ctrl on its own is accepted: Ctrl+Shift+S falls through unhandled.
  if (shift != forms::kCtrlMask) return false;
  switch (key) {
    case 'O':
      // Letter virtual-key codes equal the uppercase character codes.
      forms::Dispatch([this] { frm_.CmdOpen_Click(); });
      return true;
    case 'S':
      Save();
      return true;
    case 'C':
      Copy();
      return true;
    case 'V':
      Paste();
      return true;
    default:
      return false;
  }
}

void WindowExtras::ShowMenu(int x, int y) {
  auto* window = static_cast<::HWND>(frm_.Me.Widget());
  // (-1, -1) are the coordinates Windows gives for a menu opened from the keyboard; the menu is
  // then placed 8 pixels inside the viewport's top-left corner.
  if (x == -1 && y == -1) {
    RECT box;
    GetWindowRect(frm_.Container.Widget(), &box);
    x = box.left + 8;
    y = box.top + 8;
  }
  HMENU menu = CreatePopupMenu();
  const auto add = [&](UINT command, const char16_t* text, const wchar_t* keys, bool enabled, bool checked) {
    // On Windows char16_t and wchar_t both hold UTF-16, so the text is reused without conversion.
    std::wstring label = reinterpret_cast<const wchar_t*>(text);
    if (keys != nullptr) label += std::wstring(L"\t") + keys;
    AppendMenuW(menu, MF_STRING | (enabled ? MF_ENABLED : MF_GRAYED) | (checked ? MF_CHECKED : MF_UNCHECKED), command,
                label.c_str());
  };
  add(kSave, extras::kSaveAsText, L"Ctrl+S", ResultShown(), false);
  AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  add(kCopy, extras::kCopyText, L"Ctrl+C", true, false);
  add(kPaste, extras::kPasteText, L"Ctrl+V", true, false);
  AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  // Compare shows a tick only while a result is shown.
  add(kCompare, extras::kCompareText, L"\\", ResultShown(), Toggled() && ResultShown());
  add(kLive, extras::kLivePreviewText, nullptr, true, LivePreview());
  const auto chosen =
      static_cast<UINT>(TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_NONOTIFY, x, y, 0, window, nullptr));
  DestroyMenu(menu);
  switch (chosen) {
    case kSave:
      Save();
      break;
    case kCopy:
      Copy();
      break;
    case kPaste:
      Paste();
      break;
    case kCompare:
      SetComparing(!Toggled());
      break;
    case kLive:
      SetLivePreview(!LivePreview());
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------------------
// Saving and copying

std::string WindowExtras::PicturesFolder() const { return PicturesFolderPath(); }

void WindowExtras::Copy() {
  // While comparing, Copy takes the opened picture; otherwise it takes what Pic shows.
  const Cimage* original = Comparing() ? Original() : nullptr;
  const Surface shown = GetDCSurface(original != nullptr ? original->Hdc() : frm_.Pic.hDC());
  if (!shown) return;
  // A packed bitmap: its header, then the rows bottom-up, each a multiple of 4 bytes.
  const auto stride = static_cast<size_t>(DibStride(shown.width));
  const size_t size = sizeof(::BITMAPINFOHEADER) + stride * static_cast<size_t>(shown.height);
  // GMEM_ZEROINIT leaves the padding at the end of each row zero.
  HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, size);
  if (memory == nullptr) return;
  auto* bytes = static_cast<uint8_t*>(GlobalLock(memory));
  ::BITMAPINFOHEADER header{};
  header.biSize = sizeof header;
  header.biWidth = shown.width;
  header.biHeight = shown.height;
  header.biPlanes = 1;
  header.biBitCount = 24;
  header.biCompression = BI_RGB;
  header.biSizeImage = static_cast<DWORD>(stride * static_cast<size_t>(shown.height));
  std::memcpy(bytes, &header, sizeof header);
  for (int32_t y = 0; y < shown.height; ++y) {
    // A positive biHeight means rows run bottom-up, so top-down row y goes to row height - 1 - y.
    std::memcpy(bytes + sizeof header + stride * static_cast<size_t>(shown.height - 1 - y),
                shown.bits + static_cast<ptrdiff_t>(y) * shown.stride, static_cast<size_t>(shown.width) * 3);
  }
  GlobalUnlock(memory);
  auto* window = static_cast<::HWND>(frm_.Me.Widget());
  if (OpenClipboard(window)) {
    EmptyClipboard();
    // When the handover fails, the memory is still ours and is freed below.
    if (SetClipboardData(CF_DIB, memory) != nullptr) memory = nullptr;  // the clipboard owns it now
    CloseClipboard();
  }
  if (memory != nullptr) GlobalFree(memory);
}

// ---------------------------------------------------------------------------
// Comparing

bool WindowExtras::OriginalShown() const { return originalView_ != nullptr && IsWindowVisible(originalView_); }

void WindowExtras::Background(uint8_t& red, uint8_t& green, uint8_t& blue) const {
  // The button-face system colour is used as the background.
  const COLORREF background = GetSysColor(COLOR_BTNFACE);
  red = GetRValue(background);
  green = GetGValue(background);
  blue = GetBValue(background);
}

void WindowExtras::ShowOriginal(bool show) {
  if (originalView_ == nullptr) return;
  if (show) {
    // The image pointer is set before showing, so the first WM_PAINT finds it; the image must
    // outlive the visible view.
    SetWindowLongPtrW(originalView_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(Original()));
    RECT area;
    GetClientRect(frm_.Pic.Client(), &area);
    // Covers Pic's whole client area.
    SetWindowPos(originalView_, nullptr, 0, 0, area.right, area.bottom, SWP_NOZORDER | SWP_SHOWWINDOW);
    // Paints at once rather than at the next idle paint.
    RedrawWindow(originalView_, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
  } else {
    ShowWindow(originalView_, SW_HIDE);
    // Cleared after hiding, so any later paint draws no image.
    SetWindowLongPtrW(originalView_, GWLP_USERDATA, 0);
  }
}

// ---------------------------------------------------------------------------
// Live preview

void WindowExtras::StoreLivePreview(bool on) { RegistryKey(settingsKey_).SetNumber(kLivePreviewValue, on ? 1 : 0); }

void WindowExtras::PostToWindow(std::function<void()> task) {
  // Liveness is checked when the task runs, since the extras may be destroyed before the window
  // gets to it.
  frm_.Me.Post([alive = std::weak_ptr<bool>(alive_), task = std::move(task)] {
    if (!alive.expired()) task();
  });
}

}  // namespace quorvel
