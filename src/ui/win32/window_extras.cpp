#include "ui/win32/window_extras.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "codec/picture_reader.h"
#include "image/oil_params.h"
#include "platform/errors.h"
#include "platform/forms.h"
#include "platform/gdi.h"
#include "platform/path_text.h"
#include "platform/picture_loader.h"
#include "platform/win32/wide_text.h"
#include "ui/api.h"
#include "ui/picture_open.h"
#include "ui/picture_saver.h"

// After the program's own headers, whose constants the system's macros shadow.
#ifndef UNICODE
#define UNICODE
#endif
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

namespace quorvel {
using extras::Digits;
using extras::kElapsedPrefix;
using extras::kElapsedSuffix;

namespace {

constexpr wchar_t kFolderValue[] = L"LastFolder";
constexpr wchar_t kLivePreviewValue[] = L"LivePreview";
constexpr wchar_t kOriginalViewClass[] = L"QuorvelOriginalView";

// The context menu's commands.
enum Command : UINT { kSave = 1, kCopy, kPaste, kOpen, kCompare, kLive };

// The backslash key: VK_OEM_5 on most layouts, VK_OEM_102 on some.
bool IsBackslash(unsigned key) { return key == VK_OEM_5 || key == VK_OEM_102; }

std::string PicturesFolder() {
  PWSTR folder = nullptr;
  std::string path;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Pictures, 0, nullptr, &folder))) path = win32::Utf8(folder);
  CoTaskMemFree(folder);
  return path;
}

bool IsFolder(const std::string& path) {
  if (path.empty()) return false;
  const DWORD attributes = GetFileAttributesW(win32::Wide(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

::HDC NativeDC(HDC dc) { return reinterpret_cast<::HDC>(static_cast<intptr_t>(static_cast<int32_t>(dc))); }

// The picture as opened, shown over the result while comparing: a child of
// the picture box that lets the mouse through to it, painted from the image
// its GWLP_USERDATA names.
LRESULT CALLBACK OriginalViewProc(::HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_NCHITTEST:
      return HTTRANSPARENT;
    case WM_ERASEBKGND:
      return 1;
    case WM_PAINT: {
      PAINTSTRUCT paint;
      ::HDC target = BeginPaint(window, &paint);
      const auto* image = reinterpret_cast<const Cimage*>(GetWindowLongPtrW(window, GWLP_USERDATA));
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
  if (size < sizeof(::BITMAPINFOHEADER)) return {};
  ::BITMAPINFOHEADER header;
  std::memcpy(&header, dib, sizeof header);
  if (header.biSize < sizeof header || header.biSize > size) return {};
  size_t offset = header.biSize;
  if (header.biSize == sizeof header && header.biCompression == BI_BITFIELDS) offset += 12;
  uint32_t colours = header.biClrUsed;
  if (colours == 0 && header.biBitCount <= 8) colours = 1u << header.biBitCount;
  offset += size_t{colours} * 4;
  if (offset > size) return {};
  ::BITMAPFILEHEADER file{};
  file.bfType = 0x4D42;  // "BM"
  file.bfSize = static_cast<DWORD>(sizeof file + size);
  file.bfOffBits = static_cast<DWORD>(sizeof file + offset);
  std::string bytes(reinterpret_cast<const char*>(&file), sizeof file);
  bytes.append(reinterpret_cast<const char*>(dib), size);
  return bytes;
}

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

WindowExtras::WindowExtras(FrmTest& form, std::wstring settingsKey)
    : frm_(form),
      settingsKey_(std::move(settingsKey)),
      runner_(std::make_unique<PreviewRunner>(
          [this, inFlight = inFlight_, alive = std::weak_ptr<bool>(alive_)](std::shared_ptr<PreviewResult> result) {
            inFlight->fetch_add(1);
            frm_.Me.Post([this, alive, inFlight, result = std::move(result)] {
              if (alive.expired()) return;
              PreviewFinished(result);
            });
          })) {
  // The open dialog's extra types, its first folder, and what it opened.
  frm_.MoreFileTypes = extras::kMoreFileTypes;
  frm_.OpenDialogFolder = [this]() -> std::u16string {
    const std::string folder = LastFolder();
    return IsFolder(folder) ? Utf16FromUtf8(folder) : std::u16string();
  };
  frm_.FileOpened = [this](const std::string& path) { PictureOpened(path, false); };

  // A press of the button abandons a preview before the run (the button is
  // pressed before it is clicked); added after the form's own handler, the
  // click arrives here once the run is over.
  frm_.CmdBlur.OnClick([this] {
    if (frm_.Me.Caption().rfind(kElapsedPrefix, 0) == 0) {
      resultOf_ = frm_.Pic.Picture();
      ResultArrived();
    }
  });

  // Scroll values: a change repaints when the preview is on; a dragged thumb
  // also moves its label then.
  frm_.Radius.OnChange([this] { RequestPreview(frm_.Radius.Value(), frm_.Smooth.Value()); });
  frm_.Smooth.OnChange([this] { RequestPreview(frm_.Radius.Value(), frm_.Smooth.Value()); });
  frm_.Radius.OnScroll([this](int16_t position) {
    if (!live_) return;
    frm_.LblRadius.SetCaption(Digits(position));
    RequestPreview(position, frm_.Smooth.Value());
  });
  frm_.Smooth.OnScroll([this](int16_t position) {
    if (!live_) return;
    frm_.Label2.SetCaption(Digits(position));
    RequestPreview(frm_.Radius.Value(), position);
  });

  frm_.Me.OnFilesDropped([this](const std::vector<std::string>& paths) { OpenFile(paths.front()); });
  frm_.Me.OnContextMenu([this](int x, int y) { ShowMenu(x, y); });
  // A key let go in another window never comes back here.
  frm_.Me.OnDeactivate([this] {
    if (!holding_) return;
    holding_ = false;
    UpdateComparing();
  });

  static const bool registered = [] {
    WNDCLASSEXW view{};
    view.cbSize = sizeof view;
    view.lpfnWndProc = OriginalViewProc;
    view.hInstance = GetModuleHandleW(nullptr);
    view.lpszClassName = kOriginalViewClass;
    return RegisterClassExW(&view) != 0;
  }();
  (void)registered;
  originalView_ = CreateWindowExW(0, kOriginalViewClass, L"", WS_CHILD | WS_CLIPSIBLINGS, 0, 0, 0, 0,
                                  frm_.Pic.Client(), nullptr, GetModuleHandleW(nullptr), nullptr);

  live_ = RegistryKey(settingsKey_).Number(kLivePreviewValue) != 0;
}

WindowExtras::~WindowExtras() {
  runner_.reset();
  if (originalView_ != nullptr && IsWindow(originalView_)) DestroyWindow(originalView_);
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

void WindowExtras::OpenArguments(const std::vector<std::string>& arguments) {
  size_t first = 0;
  if (first < arguments.size() && arguments[first] == "--") ++first;
  if (first < arguments.size() && !arguments[first].empty()) OpenFile(arguments[first]);
}

void WindowExtras::Paste() {
  auto* window = static_cast<::HWND>(frm_.Me.Widget());
  std::string file, bitmap;
  if (!OpenClipboard(window)) return;
  if (::HANDLE drop = GetClipboardData(CF_HDROP); drop != nullptr) {
    // A file copied in Explorer opens as a dropped one does.
    const auto files = static_cast<HDROP>(drop);
    std::wstring name(DragQueryFileW(files, 0, nullptr, 0) + 1, L'\0');
    name.resize(DragQueryFileW(files, 0, name.data(), static_cast<UINT>(name.size())));
    file = win32::Utf8(name);
  } else if (::HANDLE dib = GetClipboardData(CF_DIB); dib != nullptr) {
    if (const void* bytes = GlobalLock(dib)) {
      bitmap = BmpFileOf(static_cast<const uint8_t*>(bytes), GlobalSize(dib));
      GlobalUnlock(dib);
    }
  }
  CloseClipboard();
  if (!file.empty()) {
    OpenFile(file);
    return;
  }
  if (bitmap.empty()) return;
  forms::Dispatch([&] {
    {
      const forms::BusyCursor busy;
      frm_.ShowPicture(LoadPictureFromBytesAsking(bitmap, extras::kClipboardName));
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
}

std::string WindowExtras::LastFolder() const {
  return win32::Utf8(RegistryKey(settingsKey_).Text(kFolderValue));
}

void WindowExtras::RememberFolder(const std::string& path) {
  RegistryKey(settingsKey_).SetText(kFolderValue, win32::Wide(extras::FolderOf(path)));
}

// ---------------------------------------------------------------------------
// Keys and the menu

bool WindowExtras::Key(unsigned key, int16_t shift, bool down) {
  if (IsBackslash(key) && shift == 0) {
    if (holding_ != down) {
      holding_ = down;
      UpdateComparing();
    }
    return true;
  }
  if (!down) return false;
  if (key == VK_ESCAPE && shift == 0) {
    AbandonPreview();
    return true;
  }
  if (shift != forms::kCtrlMask) return false;
  switch (key) {
    case 'O':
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
  if (x == -1 && y == -1) {
    RECT box;
    GetWindowRect(frm_.Container.Widget(), &box);
    x = box.left + 8;
    y = box.top + 8;
  }
  HMENU menu = CreatePopupMenu();
  const auto add = [&](UINT command, const char16_t* text, const wchar_t* keys, bool enabled, bool checked) {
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
  add(kCompare, extras::kCompareText, L"\\", ResultShown(), toggled_ && ResultShown());
  add(kLive, extras::kLivePreviewText, nullptr, true, live_);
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
    case kOpen:
      forms::Dispatch([this] { frm_.CmdOpen_Click(); });
      break;
    case kCompare:
      SetComparing(!toggled_);
      break;
    case kLive:
      SetLivePreview(!live_);
      break;
    default:
      break;
  }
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
    uint32_t type = saveType_;
    const std::u16string chosen = API::ShowSaveFileDialog(frm_.Me.hWnd(), extras::kSaveFilter,
                                                          extras::kSaveDialogTitle, Utf16FromUtf8(ProposedSaveName()),
                                                          type);
    if (chosen.empty()) return;
    saveType_ = type;
    const std::string path = Utf8FromUtf16(chosen);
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
  const Cimage* original = Comparing() ? Original() : nullptr;
  const Surface shown = GetDCSurface(original != nullptr ? original->Hdc() : frm_.Pic.hDC());
  if (!shown) return;
  // A packed bitmap: its header, then the rows bottom-up, each a multiple of 4 bytes.
  const size_t stride = (static_cast<size_t>(shown.width) * 3 + 3) & ~size_t{3};
  const size_t size = sizeof(::BITMAPINFOHEADER) + stride * static_cast<size_t>(shown.height);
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
    std::memcpy(bytes + sizeof header + stride * static_cast<size_t>(shown.height - 1 - y),
                shown.bits + static_cast<ptrdiff_t>(y) * shown.stride, static_cast<size_t>(shown.width) * 3);
  }
  GlobalUnlock(memory);
  auto* window = static_cast<::HWND>(frm_.Me.Widget());
  if (OpenClipboard(window)) {
    EmptyClipboard();
    if (SetClipboardData(CF_DIB, memory) != nullptr) memory = nullptr;  // the clipboard owns it now
    CloseClipboard();
  }
  if (memory != nullptr) GlobalFree(memory);
}

// ---------------------------------------------------------------------------
// Comparing

bool WindowExtras::Comparing() const { return originalView_ != nullptr && IsWindowVisible(originalView_); }

void WindowExtras::SetComparing(bool on) {
  toggled_ = on;
  UpdateComparing();
}

const Cimage* WindowExtras::Original() {
  const StdPictureRef picture = frm_.Pic.Picture();
  if (!original_ || originalOf_.lock() != picture) {
    // As the box showed it when it was opened: over the box's background.
    originalOf_ = picture;
    const COLORREF background = GetSysColor(COLOR_BTNFACE);
    original_ = extras::PictureOverBackground(picture, GetRValue(background), GetGValue(background),
                                              GetBValue(background));
  }
  return original_.get();
}

void WindowExtras::UpdateComparing() {
  if (originalView_ == nullptr) return;
  const bool show = (holding_ || toggled_) && ResultShown();
  if (show == Comparing()) return;
  if (show) {
    const Cimage* original = nullptr;
    forms::Dispatch([&] { original = Original(); });
    if (original == nullptr) return;
    SetWindowLongPtrW(originalView_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(original));
    RECT area;
    GetClientRect(frm_.Pic.Client(), &area);
    SetWindowPos(originalView_, nullptr, 0, 0, area.right, area.bottom, SWP_NOZORDER | SWP_SHOWWINDOW);
    RedrawWindow(originalView_, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
  } else {
    ShowWindow(originalView_, SW_HIDE);
    SetWindowLongPtrW(originalView_, GWLP_USERDATA, 0);
    frm_.Pic.Refresh();
  }
}

// ---------------------------------------------------------------------------
// Live preview

void WindowExtras::SetLivePreview(bool on) {
  live_ = on;
  RegistryKey(settingsKey_).SetNumber(kLivePreviewValue, on ? 1 : 0);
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

void WindowExtras::RequestPreview(int32_t brush, int32_t smooth) {
  if (!live_) return;
  brush = oil::ClampBrush(brush);
  smooth = oil::ClampSmooth(smooth);
  const StdPictureRef picture = frm_.Pic.Picture();
  if (!source_ || sourceOf_.lock() != picture) {
    sourceOf_ = picture;
    forms::Dispatch([&] { source_ = extras::PreviewSourceOf(picture); });
  }
  if (!source_) return;
  uint64_t generation = 0;
  if (!book_.Ask(source_, brush, smooth, generation)) return;
  runner_->Request(source_, brush, smooth, generation);
}

void WindowExtras::PreviewFinished(const std::shared_ptr<PreviewResult>& result) {
  inFlight_->fetch_sub(1);
  if (sourceOf_.lock() != frm_.Pic.Picture() || !book_.Take(*result, source_)) return;
  const Surface shown = GetDCSurface(frm_.Pic.hDC());
  if (!shown) return;
  extras::CopyPreview(*result, shown);
  frm_.Me.SetCaption(kElapsedPrefix + Digits(result->elapsedMs) + kElapsedSuffix);
  ++previewsShown_;
  resultOf_ = frm_.Pic.Picture();
  ResultArrived();
  frm_.Pic.Refresh();
}

void WindowExtras::ResultArrived() {
  toggled_ = false;
  UpdateComparing();
}

}  // namespace quorvel
