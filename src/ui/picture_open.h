// Opening a picture file in the window: a picture over the pixel limit is
// offered to the user, with its size and the memory it needs, before it is
// read with the limit raised to what the program can hold.
#pragma once

#include <cstdint>
#include <string>

#include "codec/picture_reader.h"
#include "platform/picture.h"

namespace quorvel {

// LoadPicture, asking first when the picture is larger than the usual limit.
// Throws as LoadPicture does; when the user says no, the refusal stands.
// `usual` is the limit a picture is first read with.
StdPictureRef LoadPictureAsking(const std::string& path, const codec::ReadLimits& usual = {});
// The same for a picture file's bytes (a pasted bitmap), named `name` in messages.
StdPictureRef LoadPictureFromBytesAsking(const std::string& bytes, const std::string& name,
                                         const codec::ReadLimits& usual = {});

// The question for a width x height picture: its size and, in GB to a tenth,
// the memory the window needs for it (decoded, shown and painted).
std::u16string LargePictureQuestion(int64_t width, int64_t height);

}  // namespace quorvel
