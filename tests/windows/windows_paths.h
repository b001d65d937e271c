// Paths the build hands the Windows tests (forward slashes, UTF-8) as the
// system's own: backslashes, UTF-16.
#pragma once

#include <windows.h>

#include <string>

inline std::wstring Backslashed(const std::string& utf8) {
  std::wstring wide(utf8.size() + 1, L'\0');
  wide.resize(MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, wide.data(), static_cast<int>(wide.size())) - 1);
  for (wchar_t& c : wide) c = c == L'/' ? L'\\' : c;
  return wide;
}
