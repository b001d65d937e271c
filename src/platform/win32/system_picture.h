// Picture objects of the system itself (OLE's IPicture) for the formats it
// reads as they are: BMP, and JPEG with no EXIF turn to apply.
#pragma once

#include <cstdint>
#include <vector>

#include "codec/picture_format.h"
#include "platform/picture.h"

namespace quorvel::win32 {

// The picture in `bytes`, already checked against the limits, as a system
// picture object; null when the system is not asked for this format or
// cannot read it (the caller then decodes it itself, with its own errors).
StdPictureRef LoadSystemPicture(const std::vector<uint8_t>& bytes, codec::PictureFormat format);

}  // namespace quorvel::win32
