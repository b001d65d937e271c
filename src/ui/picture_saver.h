// Saving the window's picture to a file: the format from the name's
// extension, encoded by the picture codec and written atomically (a failure
// leaves whatever was at the path as it was).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/gdi.h"

namespace quorvel {

// Quality of a saved JPEG; every other format is lossless.
constexpr int kSaveJpegQuality = 95;

// What travels from the opened file into the saved one where the format holds
// it: the colour profile and EXIF (its orientation written as upright).
struct SaveMetadata {
  std::vector<uint8_t> icc;
  std::vector<uint8_t> exif;
};

// Writes the 24-bit pixels (blue, green, red, rows top-down) to `path`, a
// file name as bytes: .png, .jpg/.jpeg, .bmp, .tif/.tiff or .webp in any
// letter case. Throws RuntimeError naming the file: an extension of no format
// written, a picture the format cannot hold, a destination that cannot be
// written, a failed write.
void SavePicture(const std::string& path, const Surface& pixels, const SaveMetadata& metadata = {});

}  // namespace quorvel
