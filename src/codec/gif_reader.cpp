// GIF through giflib: the first frame, composited onto its logical screen.
#include <cstring>

#include <gif_lib.h>

#include "codec/codec_internal.h"

namespace quorvel::codec::detail {
namespace {

struct MemoryInput {
  const uint8_t* data;
  size_t size, pos;
};

// giflib's read callback: it copies at most what is left after `pos` and returns the count, so a
// read at the end comes back short (size 100, pos 95, length 10 gives 5) and a negative length
// reads nothing.
int ReadMemory(GifFileType* gif, GifByteType* buffer, int length) {
  auto* in = static_cast<MemoryInput*>(gif->UserData);
  const size_t n = std::min(static_cast<size_t>(std::max(length, 0)), in->size - in->pos);
  std::memcpy(buffer, in->data + in->pos, n);
  in->pos += n;
  return static_cast<int>(n);
}

// Closes the giflib handle on every way out of DecodeGif, including the throws from Refuse; it
// holds null when DGifOpen failed.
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

// ParseGif runs first so that the screen and every frame pass the limits before giflib reads
// anything; its layout then sizes the canvas and the row buffer.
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
      // A graphic control block is at least 4 bytes: bit 0 of its flags turns on the transparent
      // index in its fourth byte; a later block before the image replaces an earlier one.
      if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr && block[0] >= 4) {
        transparent = (block[1] & 1) ? block[4] : -1;
      }
      // The extension's remaining sub-blocks must be read before giflib can give the next record.
      while (block != nullptr) {
        if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) GifError(gif->Error);
      }
      continue;
    }
    if (record == IMAGE_DESC_RECORD_TYPE) break;
  }
  if (DGifGetImageDesc(gif) == GIF_ERROR) GifError(gif->Error);
  const GifImageDesc& desc = gif->Image;
  // The row buffer and the loops below use ParseGif's size, so giflib's descriptor has to agree
  // with it.
  if (desc.Width != layout.width || desc.Height != layout.height) Refuse("damaged GIF data (image descriptor)");
  const ColorMapObject* colours = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
  if (colours == nullptr || colours->Colors == nullptr) Refuse("GIF has no colour table");

  // Every byte starts at 0, so what the frame leaves uncovered is transparent black.
  DecodedPicture picture = NewPicture(layout.canvasWidth, layout.canvasHeight, PictureFormat::Gif, limits);
  std::vector<GifByteType> line(static_cast<size_t>(layout.width));
  // Interlaced frames store rows 0, 8, 16 ..., then 4, 12 ..., then 2, 6 ..., then 1, 3 ...
  static constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
  const int passes = desc.Interlace ? 4 : 1;
  int64_t opaque = 0;
  for (int pass = 0; pass < passes; ++pass) {
    // With interlacing and height 10, the passes give rows 0, 8; then 4; then 2, 6; then 1, 3, 5,
    // 7, 9: ten rows, each once.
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
        // An index past the table keeps the colour at 0 but still counts as opaque.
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
