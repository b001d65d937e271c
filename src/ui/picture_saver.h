// Saving the window's picture to a file: the format from the name's
// extension, written atomically (a failure leaves whatever was at the path).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/gdi.h"

namespace quorvel {

enum class SaveFormat { Png, Jpeg, Bmp, Tiff, Webp };

// The format a file name asks for by its extension, in any letter case:
// .png .jpg .jpeg .bmp .tif .tiff .webp; none for anything else.
std::optional<SaveFormat> SaveFormatFromName(const std::string& path);

// Quality of a saved JPEG; every other format is lossless.
constexpr int kSaveJpegQuality = 95;

// What travels from the opened file into the saved one where the format holds it.
struct SaveMetadata {
  std::vector<uint8_t> icc;
  std::vector<uint8_t> exif;
};

// Writes the 24-bit pixels (blue, green, red, rows top-down) to `path`, a
// file name as bytes. Throws RuntimeError naming the file: an extension of no
// known format, a destination that cannot be written, a failed write.
void SavePicture(const std::string& path, const Surface& pixels, const SaveMetadata& metadata = {});

}  // namespace quorvel
