// The picture file formats the program reads and writes, told from a file's
// first bytes or from an output name's extension.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quorvel::codec {

enum class PictureFormat { Unknown, Bmp, Jpeg, Gif, Png, Tiff, Webp };

// "BMP", "JPEG", "GIF", "PNG", "TIFF", "WebP"; "unknown" for Unknown.
const char* FormatName(PictureFormat format);

// The format whose signature the bytes begin with; Unknown if none.
PictureFormat DetectFormat(const uint8_t* data, size_t size);

// The format an output name asks for by its extension, in any letter case:
// .bmp .png .jpg .jpeg .tif .tiff .webp; Unknown otherwise. GIF is read, never written.
PictureFormat FormatFromExtension(const std::string& path);

}  // namespace quorvel::codec
