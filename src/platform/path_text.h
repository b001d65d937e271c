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

// True when `name` (the last part of a path) names a device on Windows in
// every folder: CON, PRN, AUX, NUL, COM0 to COM9, LPT0 to LPT9 (also with the
// digits ¹, ² and ³), CONIN$ and CONOUT$, in any case, alone or before an
// extension, with spaces or dots after them ("nul.png", "Com1 .txt").
bool IsWindowsDeviceName(std::string_view name);

}  // namespace quorvel

namespace quorvel {

// Text between UTF-16 strings (the window's, and Windows' names) and the
// UTF-8 the rest of the program keeps. A name may hold an unpaired surrogate:
// it is kept as its code point's 3 bytes (not UTF-8, but unambiguous), so
// that any UTF-16 comes back from its UTF-8 unchanged. Bytes that are
// neither UTF-8 nor such a surrogate become U+FFFD, one for each byte.
std::string Utf8FromUtf16(std::u16string_view text);
std::u16string Utf16FromUtf8(std::string_view text);
// True when `text` goes to UTF-16 and back unchanged: well-formed UTF-8 with
// at most unpaired surrogates as Utf8FromUtf16 writes them. Only such a name
// can be handed to a system or a dialog that takes UTF-16.
bool RoundTripsUtf16(std::string_view text);
// True when a file dialog can show `name` and give it back unchanged: on
// Windows any name RoundTripsUtf16 keeps; elsewhere well-formed UTF-8 only
// (an unpaired surrogate's bytes are no name the toolkit can show there).
bool DialogCanHold(std::string_view name);

}  // namespace quorvel
