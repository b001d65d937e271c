#include "ui/api.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/dialog.h"
#include "platform/forms.h"
#include "platform/path_text.h"

namespace quorvel::API {
namespace {

// Texts cross to the dialog in the ANSI code page, which is UTF-8 here.
std::string ToAnsi(const std::u16string& text) { return Utf8FromUtf16(text); }
std::u16string FromAnsi(const char* text) { return Utf16FromUtf8(text); }

// "a|b|c" becomes "a\0b\0c\0\0": the list form the dialog reads.
std::string FilterList(const std::u16string& filterText) {
  std::string list = ToAnsi(filterText);
  std::replace(list.begin(), list.end(), '|', '\0');
  list.append(2, '\0');
  return list;
}

// A buffer of spaces ended by a NUL, so the dialog's box starts blank.
std::vector<char> BlankBuffer(uint32_t room) {
  std::vector<char> buffer(room, ' ');
  buffer.back() = '\0';
  return buffer;
}

}  // namespace

std::u16string ShowOpenFileDialog(HWND OwnerHwnd, const std::u16string& FilterText, const std::u16string& DialogTitle,
                                  const std::u16string& InitialDir) {
  const std::string filter = FilterList(FilterText);
  const std::string title = ToAnsi(DialogTitle);
  const std::string initialDir = ToAnsi(InitialDir);
  std::vector<char> file = BlankBuffer(kFileBufferRoom);
  std::vector<char> fileTitle = BlankBuffer(kFileTitleBufferRoom);

  OPENFILENAMEA ofn;
  ofn.lStructSize = OPENFILENAME_SIZE_VERSION_400;
  ofn.hwndOwner = OwnerHwnd;
  ofn.hInstance = forms::App().hInstance;
  ofn.lpstrFilter = filter.c_str();
  ofn.nFilterIndex = 0;
  ofn.lpstrFile = file.data();
  ofn.nMaxFile = static_cast<uint32_t>(file.size());
  ofn.lpstrFileTitle = fileTitle.data();
  ofn.nMaxFileTitle = static_cast<uint32_t>(fileTitle.size());
  ofn.lpstrInitialDir = initialDir.c_str();
  ofn.lpstrTitle = title.c_str();
  ofn.Flags = 0;

  if (GetOpenFileNameA(&ofn) == 0) return {};
  // The buffer holds the path, a NUL, and what is left of the spaces: the
  // path is what comes before the NUL, spaces in the name's own ends kept
  // (trimming them would open another file, or none).
  file.back() = '\0';
  return FromAnsi(file.data());
}

std::u16string ShowSaveFileDialog(HWND OwnerHwnd, const std::u16string& FilterText, const std::u16string& DialogTitle,
                                  const std::u16string& ProposedPath, uint32_t& FilterIndex) {
  const std::string filter = FilterList(FilterText);
  const std::string title = ToAnsi(DialogTitle);
  const std::string proposed = ToAnsi(ProposedPath);
  std::vector<char> file(kFileBufferRoom, '\0');
  std::copy_n(proposed.begin(), std::min(proposed.size(), file.size() - 1), file.begin());
  std::vector<char> fileTitle = BlankBuffer(kFileTitleBufferRoom);
  // The first pattern of the chosen type, without "*.", for a name typed bare.
  std::string defaultExtension;
  {
    std::vector<std::string> entries;
    for (const char* p = filter.c_str(); *p != '\0'; p += std::strlen(p) + 1) entries.emplace_back(p);
    const size_t pattern = 2 * static_cast<size_t>(FilterIndex == 0 ? 1 : FilterIndex) - 1;
    if (pattern < entries.size() && entries[pattern].rfind("*.", 0) == 0) {
      defaultExtension = entries[pattern].substr(2, entries[pattern].find(';') - 2);
    }
  }

  OPENFILENAMEA ofn;
  ofn.lStructSize = OPENFILENAME_SIZE_VERSION_400;
  ofn.hwndOwner = OwnerHwnd;
  ofn.hInstance = forms::App().hInstance;
  ofn.lpstrFilter = filter.c_str();
  ofn.nFilterIndex = FilterIndex;
  ofn.lpstrFile = file.data();
  ofn.nMaxFile = static_cast<uint32_t>(file.size());
  ofn.lpstrFileTitle = fileTitle.data();
  ofn.nMaxFileTitle = static_cast<uint32_t>(fileTitle.size());
  ofn.lpstrTitle = title.c_str();
  ofn.lpstrDefExt = defaultExtension.empty() ? nullptr : defaultExtension.c_str();
  ofn.Flags = OFN_OVERWRITEPROMPT;

  if (GetSaveFileNameA(&ofn) == 0) return {};
  FilterIndex = ofn.nFilterIndex;
  file.back() = '\0';
  return FromAnsi(file.data());
}

}  // namespace quorvel::API
