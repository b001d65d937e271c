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

}  // namespace quorvel
