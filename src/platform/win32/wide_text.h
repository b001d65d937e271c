// Text at the boundary with the system's wide (UTF-16) calls. The program
// keeps every name as UTF-8; the system's "ANSI" calls are never used, so a
// name the code page cannot hold does not turn into question marks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvel::win32 {

// UTF-8 to UTF-16 and back, as Utf16FromUtf8 and Utf8FromUtf16 do: any
// name the system gives comes back unchanged (an unpaired surrogate too);
// bytes that are neither UTF-8 nor such a surrogate become U+FFFD, so a
// path must pass RoundTripsUtf16 before it is handed to the system.
std::wstring Wide(std::string_view utf8);
std::string Utf8(std::wstring_view wide);

// `path` as the whole path the system resolves it to (GetFullPathNameW:
// the working folder, slashes, dots, trailing dots and spaces); empty when
// the system cannot.
std::wstring FullPath(const std::wstring& path);

// The program's arguments, from the wide command line, as UTF-8, without the
// program's own name; wildcards are left as they are.
std::vector<std::string> Arguments();

// The files a name holding * or ? matches (sorted, the folder part kept as
// written), or the name itself when it holds none or matches nothing.
std::vector<std::string> ExpandWildcards(const std::string& pattern);

// The names in a file list Explorer hands over (an HDROP, from a drop or
// the clipboard), as UTF-8, in order.
std::vector<std::string> DroppedFiles(void* drop);

// The system's message for an error code (GetLastError), one line, no final stop.
std::string SystemMessage(unsigned long error);

// The errno value that stands for an error code (GetLastError) of a file's
// opening, reading or writing, or 0 for a code no errno value matches.
int ErrnoOf(unsigned long error);

}  // namespace quorvel::win32
