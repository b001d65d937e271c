// Reading picture files.
#pragma once

#include <cstdint>
#include <string>

#include "platform/picture.h"

namespace quorvel {

// The largest picture accepted: its 24-bit buffer (rows padded to 4 bytes)
// must stay under 2^31 bytes.
bool PictureSizeAccepted(int64_t width, int64_t height);

// Lowers (or restores) the largest 24-bit buffer a picture may need, in bytes,
// together with the decoder's own allocation limit; at most 2^31 - 1. For
// tools that must stay small, such as the fuzzer.
void SetPictureByteLimit(int64_t bytes);

// Decodes a BMP, JPEG or GIF file, telling the format from the content, not
// the name. Takes the first frame of an animated GIF and applies a photo's EXIF
// orientation. Raises RuntimeError 53 for a missing file and 481 ("Invalid
// picture: <reason>") for anything that is not a readable picture; the error
// names the file.
StdPictureRef LoadPicture(const std::string& path);

// The same for a file's bytes already in memory; `name` is used in errors.
StdPictureRef LoadPictureFromBytes(const std::string& bytes, const std::string& name);

}  // namespace quorvel
