// GIF through giflib: the first frame, composited onto its logical screen.
#include <cstring>

#include <gif_lib.h>

#include "codec/codec_internal.h"

namespace quorvel::codec::detail {
namespace {

uint32_t U16(const uint8_t* p) { return p[0] | p[1] << 8; }

struct GifLayout {
  int64_t canvasWidth = 0, canvasHeight = 0;
  int64_t left = 0, top = 0, width = 0, height = 0;  // the first frame
};

// The logical screen and the first image descriptor, found by walking the
// blocks before giflib reads any pixel. A screen of 0 x 0 (or one side 0)
// takes the first image's own size, as other readers do.
GifLayout ParseGif(const uint8_t* data, size_t size, const ReadLimits& limits) {
  if (size < 13) Refuse("GIF header cut short");
  GifLayout g;
  g.canvasWidth = U16(data + 6);
  g.canvasHeight = U16(data + 8);
  size_t pos = 13;
  if (data[10] & 0x80) pos += 3u << ((data[10] & 7) + 1);
  for (;;) {
    if (pos >= size) Refuse("GIF cut short before its first image");
    const uint8_t kind = data[pos];
    if (kind == 0x2C) break;
    if (kind == 0x3B) Refuse("GIF holds no image");
    if (kind != 0x21 || pos + 2 > size) Refuse("damaged GIF data (unknown block)");
    pos += 2;  // introducer and label, then data sub-blocks up to an empty one
    while (pos < size && data[pos] != 0) pos += 1 + data[pos];
    ++pos;
  }
  if (pos + 10 > size) Refuse("GIF cut short before its first image");
  g.left = U16(data + pos + 1);
  g.top = U16(data + pos + 3);
  g.width = U16(data + pos + 5);
  g.height = U16(data + pos + 7);
  if (g.canvasWidth == 0 || g.canvasHeight == 0) {
    g.canvasWidth = g.width;
    g.canvasHeight = g.height;
    g.left = g.top = 0;
  }
  CheckSizeAndHardLimit(g.canvasWidth, g.canvasHeight, limits, PictureFormat::Gif);
  CheckSizeAndHardLimit(g.width, g.height, limits, PictureFormat::Gif);
  // LZW gives no sound bound worth having (a code can stand for thousands of
  // pixels), so the pixel limit is the bound: for the screen and for every
  // frame, though only the first is decoded.
  CheckPixelLimit(g.canvasWidth, g.canvasHeight, limits);
  for (;;) {
    if (pos + 10 > size || data[pos] != 0x2C) break;
    CheckPixelLimit(U16(data + pos + 5), U16(data + pos + 7), limits);
    const uint8_t flags = data[pos + 9];
    pos += 10;
    if (flags & 0x80) pos += 3u << ((flags & 7) + 1);  // local colour table
    ++pos;                                            // LZW minimum code size
    while (pos < size && data[pos] != 0) pos += 1 + data[pos];
    ++pos;
    // On to the next image descriptor, past extensions.
    while (pos + 2 <= size && data[pos] == 0x21) {
      pos += 2;
      while (pos < size && data[pos] != 0) pos += 1 + data[pos];
      ++pos;
    }
  }
  return g;
}

struct MemoryInput {
  const uint8_t* data;
  size_t size, pos;
};

int ReadMemory(GifFileType* gif, GifByteType* buffer, int length) {
  auto* in = static_cast<MemoryInput*>(gif->UserData);
  const size_t n = std::min(static_cast<size_t>(std::max(length, 0)), in->size - in->pos);
  std::memcpy(buffer, in->data + in->pos, n);
  in->pos += n;
  return static_cast<int>(n);
}

struct GifCloser {
  GifFileType* gif;
  ~GifCloser() {
    int error = 0;
    if (gif) DGifCloseFile(gif, &error);
  }
};

[[noreturn]] void GifError(int error) {
  const char* said = GifErrorString(error);
  Refuse(std::string("damaged GIF data (") + (said ? said : "unknown error") + ")");
}

}  // namespace

void CheckGifHeader(const uint8_t* data, size_t size, const ReadLimits& limits) { ParseGif(data, size, limits); }

DecodedPicture DecodeGif(const uint8_t* data, size_t size, const ReadLimits& limits) {
  const GifLayout layout = ParseGif(data, size, limits);
  MemoryInput input{data, size, 0};
  int error = 0;
  GifCloser file{DGifOpen(&input, ReadMemory, &error)};
  GifFileType* gif = file.gif;
  if (gif == nullptr) GifError(error);
  int transparent = -1;
  for (;;) {
    GifRecordType record;
    if (DGifGetRecordType(gif, &record) == GIF_ERROR) GifError(gif->Error);
    if (record == TERMINATE_RECORD_TYPE) Refuse("GIF holds no image");
    if (record == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) GifError(gif->Error);
      if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr && block[0] >= 4) {
        transparent = (block[1] & 1) ? block[4] : -1;
      }
      while (block != nullptr) {
        if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) GifError(gif->Error);
      }
      continue;
    }
    if (record == IMAGE_DESC_RECORD_TYPE) break;
  }
  if (DGifGetImageDesc(gif) == GIF_ERROR) GifError(gif->Error);
  const GifImageDesc& desc = gif->Image;
  if (desc.Width != layout.width || desc.Height != layout.height) Refuse("damaged GIF data (image descriptor)");
  const ColorMapObject* colours = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
  if (colours == nullptr || colours->Colors == nullptr) Refuse("GIF has no colour table");

  DecodedPicture picture = NewPicture(layout.canvasWidth, layout.canvasHeight, PictureFormat::Gif, limits);
  std::vector<GifByteType> line(static_cast<size_t>(layout.width));
  // Interlaced frames store rows 0, 8, 16 ..., then 4, 12 ..., then 2, 6 ..., then 1, 3 ...
  static constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
  const int passes = desc.Interlace ? 4 : 1;
  int64_t opaque = 0;
  for (int pass = 0; pass < passes; ++pass) {
    const int64_t start = desc.Interlace ? kStart[pass] : 0, step = desc.Interlace ? kStep[pass] : 1;
    for (int64_t row = start; row < layout.height; row += step) {
      if (DGifGetLine(gif, line.data(), static_cast<int>(layout.width)) == GIF_ERROR) GifError(gif->Error);
      const int64_t y = layout.top + row;
      if (y >= picture.height) continue;  // the frame reaches past the screen: clipped
      uint8_t* dst = picture.Row(static_cast<int32_t>(y));
      for (int64_t x = 0; x < layout.width && layout.left + x < picture.width; ++x) {
        const int index = line[x];
        if (index == transparent) continue;
        uint8_t* p = dst + 4 * (layout.left + x);
        if (index < colours->ColorCount) {
          p[0] = colours->Colors[index].Blue;
          p[1] = colours->Colors[index].Green;
          p[2] = colours->Colors[index].Red;
        }
        p[3] = 255;
        ++opaque;
      }
    }
  }
  // What the frame leaves uncovered, or covers with the transparent index, stays transparent.
  picture.hasAlpha = opaque < int64_t(picture.width) * picture.height;
  return picture;
}

}  // namespace quorvel::codec::detail
