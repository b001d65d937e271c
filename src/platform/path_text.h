// File names in messages. A name is bytes and may hold anything but NUL and
// '/' in its parts: line breaks, terminal controls, bytes that are not UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace quorvel {

// `name` in single quotes, safe to print on one line: valid UTF-8 text stays
// readable, while quotes, backslashes, control characters and bytes that are
// not UTF-8 are escaped (\', \\, \n, \t, \r, \xHH).
std::string QuotedName(std::string_view name);

// The characters that end a folder's name in a path, and the one written.
#if defined(_WIN32)
inline constexpr char kPathSeparators[] = "\\/";
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparators[] = "/";
inline constexpr char kPathSeparator = '/';
#endif

// `name` in `folder`, with one separator between them (a folder that ends in
// one, as "/" and "C:\\" do, gets no second).
std::string InFolder(const std::string& folder, const std::string& name);

// At most `most` bytes of `text`, cut at a UTF-8 character's start.
std::string Utf8Prefix(std::string_view text, size_t most);

}  // namespace quorvel

namespace quorvel {

// Text between the window's UTF-16 strings and the UTF-8 the rest of the
// program keeps. An unpaired surrogate, or bytes that are not well-formed
// UTF-8, become U+FFFD.
std::string Utf8FromUtf16(std::u16string_view text);
// True when `text` is well-formed UTF-8 throughout.
bool IsUtf8(std::string_view text);
std::u16string Utf16FromUtf8(std::string_view text);

}  // namespace quorvel
