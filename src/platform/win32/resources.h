// The program's resources on Windows: the files named ":/assets/…" live in
// the executable's resource section (see packaging/windows/quorvel.rc.in).
#pragma once

#include <string>

namespace quorvel::win32 {

// Resource numbers, shared with the resource script.
constexpr int kIconResource = 1;
constexpr int kDefaultPictureResource = 101;

// The icon resource holding `name`, or 0.
int IconResource(const std::string& name);

}  // namespace quorvel::win32
