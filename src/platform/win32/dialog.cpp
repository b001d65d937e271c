// The open and save dialogs on the system's common dialogs. The record's
// texts are UTF-8 and cross to the wide (UTF-16) calls, so a title in Chinese
// or a path the ANSI code page cannot hold arrives as it is, never as "????".
#include "platform/dialog.h"

#include <string>
#include <utility>
#include <vector>

#include "platform/win32/wide_text.h"

namespace quorvel {
namespace {

// Read before the system's headers, which define a macro of the same name.
constexpr uint32_t kRecordSize = OPENFILENAME_SIZE_VERSION_400;

}  // namespace
}  // namespace quorvel

#include <windows.h>
#include <commdlg.h>

namespace quorvel {
namespace {

std::wstring Wide(const char* text) { return text == nullptr ? std::wstring() : win32::Wide(text); }

// The NUL-separated list, ended by a second NUL, in UTF-16.
std::wstring WideList(const char* list) {
  std::wstring wide;
  for (const char* p = list; p != nullptr && *p != '\0'; p += std::char_traits<char>::length(p) + 1) {
    wide += win32::Wide(p);
    wide += L'\0';
  }
  wide += L'\0';
  return wide;
}

// Copies `text` and its NUL into a buffer of `room` bytes.
void CopyOut(const std::string& text, char* buffer) {
  if (buffer == nullptr) return;
  text.copy(buffer, text.size());
  buffer[text.size()] = '\0';
}

int32_t ShowSystemDialog(OPENFILENAMEA* ofn, bool save) {
  if (ofn == nullptr || ofn->lStructSize != kRecordSize || ofn->lpstrFile == nullptr || ofn->nMaxFile == 0) return 0;
  const std::wstring filter = WideList(ofn->lpstrFilter);
  const std::wstring title = Wide(ofn->lpstrTitle);
  const std::wstring initialDir = Wide(ofn->lpstrInitialDir);
  const std::wstring defaultExtension = Wide(ofn->lpstrDefExt);
  std::wstring startName = Wide(ofn->lpstrFile);
  startName.erase(startName.find_last_not_of(L' ') + 1);  // a box of spaces starts blank
  // Room for the longest path the system allows, whatever the record's buffer
  // holds in bytes; the answer is checked against it below.
  std::vector<wchar_t> file(32768, L'\0');
  std::vector<wchar_t> fileTitle(256, L'\0');
  startName.copy(file.data(), std::min(startName.size(), file.size() - 1));

  OPENFILENAMEW dialog{};
  dialog.lStructSize = sizeof dialog;
  dialog.hwndOwner = reinterpret_cast<::HWND>(static_cast<intptr_t>(static_cast<int32_t>(ofn->hwndOwner)));
  dialog.hInstance = GetModuleHandleW(nullptr);
  dialog.lpstrFilter = filter.size() > 1 ? filter.c_str() : nullptr;
  dialog.nFilterIndex = ofn->nFilterIndex;
  dialog.lpstrFile = file.data();
  dialog.nMaxFile = static_cast<DWORD>(file.size());
  dialog.lpstrFileTitle = fileTitle.data();
  dialog.nMaxFileTitle = static_cast<DWORD>(fileTitle.size());
  dialog.lpstrInitialDir = initialDir.empty() ? nullptr : initialDir.c_str();
  dialog.lpstrTitle = title.empty() ? nullptr : title.c_str();
  dialog.Flags = ofn->Flags;
  dialog.lpstrDefExt = defaultExtension.empty() ? nullptr : defaultExtension.c_str();
  if (!(save ? GetSaveFileNameW(&dialog) : GetOpenFileNameW(&dialog))) return 0;

  const std::string path = win32::Utf8(file.data());
  const std::string name = win32::Utf8(fileTitle.data());
  if (path.size() + 1 > ofn->nMaxFile || (ofn->lpstrFileTitle != nullptr && name.size() + 1 > ofn->nMaxFileTitle) ||
      name.size() > path.size()) {
    return 0;
  }
  CopyOut(path, ofn->lpstrFile);
  CopyOut(name, ofn->lpstrFileTitle);
  ofn->nFileOffset = static_cast<uint16_t>(path.size() - name.size());
  const size_t dot = name.find_last_of('.');
  ofn->nFileExtension = dot == std::string::npos ? 0 : static_cast<uint16_t>(ofn->nFileOffset + dot + 1);
  ofn->nFilterIndex = dialog.nFilterIndex;
  return 1;
}

}  // namespace

int32_t ShowSystemOpenFileDialog(OPENFILENAMEA* ofn) { return ShowSystemDialog(ofn, /*save=*/false); }

int32_t ShowSystemSaveFileDialog(OPENFILENAMEA* ofn) { return ShowSystemDialog(ofn, /*save=*/true); }

}  // namespace quorvel
