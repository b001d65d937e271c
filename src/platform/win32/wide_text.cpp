/*
 * Converts between the program's UTF-8 names and the system's UTF-16 ones, and wraps the wide
 * calls that take or give names: full paths, dropped files, command-line arguments and wildcard
 * matches. Error codes from GetLastError become errno values or one-line English messages.
 */
#include "platform/win32/wide_text.h"

#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <cerrno>

#include "platform/path_text.h"

namespace quorvel::win32 {

std::wstring Wide(std::string_view utf8) {
  const std::u16string wide = Utf16FromUtf8(utf8);
  // wchar_t is 16 bits on Windows, so each UTF-16 unit is copied over unchanged.
  return std::wstring(wide.begin(), wide.end());
}

std::string Utf8(std::wstring_view wide) { return Utf8FromUtf16(std::u16string(wide.begin(), wide.end())); }

std::wstring FullPath(const std::wstring& path) {
  std::wstring full(MAX_PATH, L'\0');
  DWORD n = GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  if (n >= full.size()) {  // too long for the buffer: n is the room it needs
    full.resize(n);
    n = GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  }
  // If the call fails (zero), or the second call still reports more room than the buffer has, the
  // result is an empty string.
  full.resize(n != 0 && n < full.size() ? n : 0);
  return full;
}

std::vector<std::string> DroppedFiles(void* drop) {
  const auto files = static_cast<HDROP>(drop);
  std::vector<std::string> names;
  const UINT count = DragQueryFileW(files, 0xFFFFFFFF, nullptr, 0);
  for (UINT i = 0; i < count; ++i) {
    // The first call gives the name's length without its NUL. The extra character leaves room for
    // the NUL, and the resize then drops it.
    std::wstring name(DragQueryFileW(files, i, nullptr, 0) + 1, L'\0');
    name.resize(DragQueryFileW(files, i, name.data(), static_cast<UINT>(name.size())));
    names.push_back(Utf8(name));
  }
  return names;
}

namespace {

std::vector<std::string> Expand(const std::wstring& pattern) {
  std::vector<std::string> names;
  if (pattern.find_first_of(L"*?") == std::wstring::npos) return {Utf8(pattern)};
  const size_t slash = pattern.find_last_of(L"\\/:");
  // FindFirstFileExW returns bare names, so the folder part as written (up to the last slash,
  // backslash or drive colon) is put back in front. For example, "C:*.png" keeps "C:".
  const std::wstring folder = slash == std::wstring::npos ? L"" : pattern.substr(0, slash + 1);
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  // A search that fails, or that finds no files, yields the pattern itself as the only name.
  if (search == INVALID_HANDLE_VALUE) return {Utf8(pattern)};
  do {
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;  // "." and ".." and folders
    names.push_back(Utf8(folder + found.cFileName));
  } while (FindNextFileW(search, &found));
  FindClose(search);
  if (names.empty()) return {Utf8(pattern)};
  // The names are sorted as UTF-8 byte strings, not in the order the file system lists them.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::vector<std::string> Arguments() {
  int count = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  if (argv == nullptr) return args;
  for (int i = 1; i < count; ++i) args.push_back(Utf8(argv[i]));
  LocalFree(argv);
  return args;
}

std::vector<std::string> ExpandWildcards(const std::string& pattern) { return Expand(Wide(pattern)); }

int ErrnoOf(unsigned long error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
      return EINVAL;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    default:
      return 0;
  }
}

std::string SystemMessage(unsigned long error) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, error, MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT), reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  // FormatMessageW allocates the text itself. When there is no message, the number is shown
  // instead, for example "error 1234".
  std::string message = n > 0 ? Utf8(std::wstring_view(text, n)) : "error " + std::to_string(error);
  if (text != nullptr) LocalFree(text);
  // Trailing line breaks, spaces and full stops are stripped, so "Access is denied.\r\n" becomes
  // "Access is denied".
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ' || message.back() == '.')) {
    message.pop_back();
  }
  return message;
}

}  // namespace quorvel::win32
