// Reading picture files into picture objects.
#pragma once

#include <cstdint>
#include <string>

#include "codec/picture_reader.h"
#include "platform/picture.h"

namespace quorvel {

// The largest picture accepted: its 24-bit buffer (rows padded to 4 bytes)
// must stay under 2^31 bytes, or under the lower limit set below.
bool PictureSizeAccepted(int64_t width, int64_t height);

// Lowers (or restores) the largest 24-bit buffer a picture may need, in
// bytes; at most 2^31 - 1. For tools that must stay small, such as the fuzzer.
void SetPictureByteLimit(int64_t bytes);

// Decodes a BMP, JPEG, GIF, PNG, TIFF or WebP file, telling the format from
// the content, not the name. Takes the first frame of an animated GIF and
// applies a photo's EXIF orientation. Raises RuntimeError 53 for a missing
// file, 75 for one that cannot be opened or is not a regular file, 481
// ("Invalid picture: <reason>") for anything that is not a readable picture —
// codec::PictureTooLarge, with the numbers, for one over a limit — and 7 when
// memory runs out; the error names the file.
StdPictureRef LoadPicture(const std::string& path, const codec::ReadLimits& limits = {});

// The same for a file's bytes already in memory; `name` is used in errors.
StdPictureRef LoadPictureFromBytes(const std::string& bytes, const std::string& name,
                                   const codec::ReadLimits& limits = {});

}  // namespace quorvel
