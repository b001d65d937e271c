#include "ui/win32/window_extras.h"

#include <cstring>
#include <utility>

#include "platform/errors.h"
#include "platform/forms.h"
#include "platform/gdi.h"
#include "platform/path_text.h"
#include "ui/api.h"
#include "ui/extras_common.h"
#include "ui/picture_open.h"
#include "ui/picture_saver.h"
#include "platform/win32/wide_text.h"

// After the program's own headers, whose constants the system's macros shadow.
#include <windows.h>
#include <shlobj.h>

namespace quorvel {
namespace {

std::string PicturesFolder() {
  PWSTR folder = nullptr;
  std::string path;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Pictures, 0, nullptr, &folder))) path = win32::Utf8(folder);
  CoTaskMemFree(folder);
  return path;
}

}  // namespace

WindowExtras::WindowExtras(FrmTest& form) : frm_(form) {
  frm_.MoreFileTypes = extras::kMoreFileTypes;
  frm_.OpenDialogFolder = [this] { return Utf16FromUtf8(lastFolder_); };
  frm_.FileOpened = [this](const std::string& path) { PictureOpened(path); };
  // After the form's own handler: a press that finished shows a result.
  frm_.CmdBlur.OnClick([this] {
    if (frm_.Me.Caption().rfind(extras::kElapsedPrefix, 0) == 0) resultOf_ = frm_.Pic.Picture();
  });
  frm_.Me.OnFilesDropped([this](const std::vector<std::string>& paths) { OpenFile(paths.front()); });
}

void WindowExtras::OpenFile(const std::string& path) {
  forms::Dispatch([&] {
    {
      const forms::BusyCursor busy;
      frm_.ShowPicture(LoadPictureAsking(path));
    }
    PictureOpened(path);
  });
}

void WindowExtras::OpenArguments(const std::vector<std::string>& arguments) {
  size_t first = 0;
  if (first < arguments.size() && arguments[first] == "--") ++first;
  if (first < arguments.size() && !arguments[first].empty()) OpenFile(arguments[first]);
}

void WindowExtras::PictureOpened(const std::string& path) {
  openedOf_ = frm_.Pic.Picture();
  openedPath_ = path;
  lastFolder_ = extras::FolderOf(path);
}

bool WindowExtras::Shortcut(unsigned key, int16_t shift) {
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
    default:
      return false;
  }
}

bool WindowExtras::ResultShown() const {
  const StdPictureRef shown = resultOf_.lock();
  return shown && shown == frm_.Pic.Picture();
}

std::string WindowExtras::ProposedSaveName() const {
  extras::ShownPicture shown;
  shown.opened = openedOf_.lock() == frm_.Pic.Picture() && frm_.Pic.Picture() != nullptr;
  shown.path = openedPath_;
  return extras::ProposedSaveName(shown, saveType_, PicturesFolder(), lastFolder_);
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
    lastFolder_ = extras::FolderOf(path);
  });
}

void WindowExtras::Copy() {
  const Surface shown = GetDCSurface(frm_.Pic.hDC());
  if (!shown) return;
  // A packed bitmap: its header, then the rows bottom-up, each a multiple of 4 bytes.
  const size_t stride = (static_cast<size_t>(shown.width) * 3 + 3) & ~size_t{3};
  const size_t size = sizeof(::BITMAPINFOHEADER) + stride * static_cast<size_t>(shown.height);
  HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, size);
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

}  // namespace quorvel
