// PNG through libspng, with a walk over the chunks before it decodes.
#include <algorithm>
#include <cstring>
#include <exception>

#include <libdeflate.h>
#include <spng.h>

#include <memory>
#include <vector>

#include "codec/codec_internal.h"
#include "platform/zeroed_memory.h"

namespace quorvel::codec::detail {
namespace {

uint32_t U32BE(const uint8_t* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

// Chunks libspng keeps a copy of, each counted against its limit of 1000
// chunks (which cannot be raised), that the reader never reads: text and
// suggested palettes. libspng is not shown them.
bool Hidden(const uint8_t* type) {
  return std::memcmp(type, "tEXt", 4) == 0 || std::memcmp(type, "zTXt", 4) == 0 ||
         std::memcmp(type, "iTXt", 4) == 0 || std::memcmp(type, "sPLT", 4) == 0;
}

struct PngWalk {
  int64_t width = 0, height = 0;
  int bitsPerPixel = 0;
  bool interlaced = false;
  int64_t idatBytes = 0;  // IDAT bytes actually present in the file
  bool hidden = false;    // any chunk libspng is not shown
};

PngWalk WalkPng(const uint8_t* data, size_t size, const ReadLimits& limits) {
  if (size < 8 + 8 + 13 || std::memcmp(data + 12, "IHDR", 4) != 0 || U32BE(data + 8) != 13) {
    Refuse("damaged PNG header");
  }
  PngWalk w;
  const uint8_t* ihdr = data + 16;
  w.width = U32BE(ihdr);
  w.height = U32BE(ihdr + 4);
  const int depth = ihdr[8], colourType = ihdr[9];
  int channels = 0;
  switch (colourType) {
    case 0: channels = 1; break;
    case 2: channels = 3; break;
    case 3: channels = 1; break;
    case 4: channels = 2; break;
    case 6: channels = 4; break;
    default: Refuse("damaged PNG header (colour type " + std::to_string(colourType) + ")");
  }
  if (depth != 1 && depth != 2 && depth != 4 && depth != 8 && depth != 16) {
    Refuse("damaged PNG header (bit depth " + std::to_string(depth) + ")");
  }
  w.bitsPerPixel = channels * depth;
  w.interlaced = ihdr[12] != 0;
  CheckSizeAndHardLimit(w.width, w.height, limits, PictureFormat::Png);
  size_t pos = 8;
  while (pos + 8 <= size) {
    const uint64_t length = U32BE(data + pos);
    const uint8_t* type = data + pos + 4;
    const uint64_t present = std::min<uint64_t>(length, size - pos - 8);
    if (std::memcmp(type, "IDAT", 4) == 0) w.idatBytes += static_cast<int64_t>(present);
    w.hidden |= Hidden(type);
    if (std::memcmp(type, "IEND", 4) == 0) break;
    pos += 8 + present + 4;
  }
  // Deflate cannot do better than about 1032 to 1 (a 258-byte match in two
  // bits), so the compressed data bounds the scanlines it can hold. Filter
  // bytes are left out for interlaced pictures, whose rows are counted per pass.
  const int64_t rowBytes = (w.width * w.bitsPerPixel + 7) / 8;
  const int64_t raw = w.interlaced ? (w.width * w.height * w.bitsPerPixel + 7) / 8 : w.height * (1 + rowBytes);
  if (w.idatBytes * 1032 < raw) {
    Refuse("PNG data too short for the " + SizeText(w.width, w.height) + " pixels its header claims (" +
           std::to_string(w.idatBytes) + " bytes of image data)");
  }
  CheckPixelLimit(w.width, w.height, limits);
  return w;
}

struct Context {
  spng_ctx* ctx;
  ~Context() { spng_ctx_free(ctx); }
};

[[noreturn]] void PngError(int error) {
  if (error == SPNG_ECHUNK_LIMITS) Refuse("PNG metadata larger than the reader takes (64 MiB)");
  Refuse(std::string("damaged PNG data (") + spng_strerror(error) + ")");
}

// The file as libspng is shown it: every chunk but the hidden ones, read in
// place, one chunk at a time, in constant memory.
struct ShownChunks {
  const uint8_t* data;
  size_t size;
  size_t pos = 0, chunkEnd = 8;  // first the signature
};

int ReadShown(spng_ctx*, void* user, void* dest, size_t length) {
  auto* f = static_cast<ShownChunks*>(user);
  auto* out = static_cast<uint8_t*>(dest);
  while (length > 0) {
    if (f->pos == f->chunkEnd) {  // a chunk begins: pass over hidden ones
      auto end = [f] { return std::min<uint64_t>(f->size, f->pos + uint64_t{12} + U32BE(f->data + f->pos)); };
      while (f->pos + 8 <= f->size && Hidden(f->data + f->pos + 4)) f->pos = end();
      f->chunkEnd = f->pos + 8 <= f->size ? end() : f->size;
    }
    const size_t n = std::min(length, f->chunkEnd - f->pos);
    if (n == 0) return SPNG_IO_EOF;
    std::memcpy(out, f->data + f->pos, n);
    out += n;
    f->pos += n;
    length -= n;
  }
  return 0;
}

struct WriteState {
  ByteSink* sink;
  std::exception_ptr pending;
};

int WriteToSink(spng_ctx*, void* user, void* data, size_t length) {
  auto* state = static_cast<WriteState*>(user);
  try {
    state->sink->Write(data, length);
    return 0;
  } catch (...) {
    state->pending = std::current_exception();
    return SPNG_IO_ERROR;
  }
}

}  // namespace

void CheckPngHeader(const uint8_t* data, size_t size, const ReadLimits& limits) { WalkPng(data, size, limits); }

DecodedPicture DecodePng(const uint8_t* data, size_t size, const ReadLimits& limits) {
  const PngWalk walk = WalkPng(data, size, limits);
  Context c{spng_ctx_new(0)};
  if (c.ctx == nullptr) OutOfMemory();
  // Ancillary chunks (text, profiles) may take at most 64 MiB each and together.
  spng_set_chunk_limits(c.ctx, 64 << 20, 64 << 20);
  ShownChunks shown{data, size};
  if (int e = walk.hidden ? spng_set_png_stream(c.ctx, ReadShown, &shown) : spng_set_png_buffer(c.ctx, data, size)) {
    PngError(e);
  }
  spng_ihdr ihdr{};
  if (int e = spng_get_ihdr(c.ctx, &ihdr)) PngError(e);
  if (ihdr.width != walk.width || ihdr.height != walk.height) Refuse("damaged PNG header");
  DecodedPicture picture = NewPicture(ihdr.width, ihdr.height, PictureFormat::Png, limits);
  size_t bytes = 0;
  if (int e = spng_decoded_image_size(c.ctx, SPNG_FMT_RGBA8, &bytes)) PngError(e);
  if (bytes != picture.stride * picture.height) Refuse("damaged PNG header");
  // Grey and palette pictures are expanded, 16-bit samples reduced to 8, a
  // tRNS colour made transparent.
  if (int e = spng_decode_image(c.ctx, picture.memory.get(), bytes, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS)) PngError(e);
  uint8_t* p = picture.memory.get();
  for (size_t i = 0; i < bytes; i += 4) std::swap(p[i], p[i + 2]);
  spng_trns trns{};
  picture.hasAlpha = ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ||
                     ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA || spng_get_trns(c.ctx, &trns) == 0;
  spng_decode_chunks(c.ctx);  // chunks after the image data (eXIf may be there)
  spng_iccp iccp{};
  if (spng_get_iccp(c.ctx, &iccp) == 0 && iccp.profile != nullptr) {
    picture.icc.assign(iccp.profile, iccp.profile + iccp.profile_len);
  }
  spng_exif exif{};
  if (spng_get_exif(c.ctx, &exif) == 0 && exif.data != nullptr) picture.exif.assign(exif.data, exif.data + exif.length);
  // Stood upright as a JPEG is, so that the orientation reset on writing holds.
  ApplyOrientation(picture, ExifOrientation(picture.exif), limits);
  return picture;
}

namespace {

// Pictures whose filtered rows fit in this many bytes are compressed in one
// piece with libdeflate; larger ones are streamed row by row through libspng,
// so that no copy of a huge picture is held.
constexpr size_t kOnePieceBytes = size_t{256} << 20;

void PutU32BE(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

void WriteChunk(ByteSink& sink, const char* type, const uint8_t* data, size_t size) {
  std::vector<uint8_t> head;
  PutU32BE(head, static_cast<uint32_t>(size));
  head.insert(head.end(), type, type + 4);
  uint32_t crc = libdeflate_crc32(0, type, 4);
  if (size > 0) crc = libdeflate_crc32(crc, data, size);  // a null buffer would restart the CRC
  std::vector<uint8_t> tail;
  PutU32BE(tail, crc);
  sink.Write(head.data(), head.size());
  if (size > 0) sink.Write(data, size);
  sink.Write(tail.data(), tail.size());
}

struct Compressor {
  libdeflate_compressor* c;
  ~Compressor() { libdeflate_free_compressor(c); }
};

struct Compressed {
  std::shared_ptr<uint8_t> bytes;
  size_t size = 0;
};

Compressed ZlibCompress(libdeflate_compressor* c, const uint8_t* data, size_t size) {
  const size_t bound = libdeflate_zlib_compress_bound(c, size);
  Compressed out{SharedZeroed(bound, /*filled=*/false), 0};
  if (!out.bytes) OutOfMemory();
  out.size = libdeflate_zlib_compress(c, data, size, out.bytes.get(), bound);
  if (out.size == 0) throw RuntimeError(kErrInvalidCall, "cannot encode PNG (compression failed)");
  return out;
}

// Every row filtered with Sub (each byte less the same byte of the pixel to
// its left), then one zlib stream at libdeflate's fastest level: the pictures
// this program writes are photographs painted flat, where that filter and a
// fast match finder lose little size against slower settings.
void EncodePngInOnePiece(const PictureView& view, const EncodeOptions& options, ByteSink& sink) {
  const bool alpha = view.channels == 4;
  const size_t channels = alpha ? 4 : 3;
  const size_t rowBytes = 1 + size_t(view.width) * channels;
  const size_t rawBytes = rowBytes * size_t(view.height);
  std::shared_ptr<uint8_t> raw = SharedZeroed(rawBytes);
  if (!raw) OutOfMemory();
  for (int32_t y = 0; y < view.height; ++y) {
    const uint8_t* s = view.pixels + size_t(y) * view.stride;
    uint8_t* d = raw.get() + size_t(y) * rowBytes;
    *d++ = 1;  // Sub
    uint8_t r = 0, g = 0, b = 0, a = 0;
    for (int32_t x = 0; x < view.width; ++x, s += view.channels, d += channels) {
      d[0] = static_cast<uint8_t>(s[2] - r);
      d[1] = static_cast<uint8_t>(s[1] - g);
      d[2] = static_cast<uint8_t>(s[0] - b);
      r = s[2], g = s[1], b = s[0];
      if (alpha) {
        d[3] = static_cast<uint8_t>(s[3] - a);
        a = s[3];
      }
    }
  }
  Compressor compressor{libdeflate_alloc_compressor(1)};
  if (compressor.c == nullptr) OutOfMemory();
  const Compressed idat = ZlibCompress(compressor.c, raw.get(), rawBytes);
  raw.reset();

  static constexpr uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  sink.Write(kSignature, sizeof kSignature);
  std::vector<uint8_t> ihdr;
  PutU32BE(ihdr, static_cast<uint32_t>(view.width));
  PutU32BE(ihdr, static_cast<uint32_t>(view.height));
  ihdr.insert(ihdr.end(), {8, static_cast<uint8_t>(alpha ? 6 : 2), 0, 0, 0});
  WriteChunk(sink, "IHDR", ihdr.data(), ihdr.size());
  if (!options.icc.empty()) {
    static constexpr char kName[] = "ICC profile";
    std::vector<uint8_t> iccp(kName, kName + sizeof kName);  // the name and its NUL
    iccp.push_back(0);                                          // deflate
    const Compressed profile = ZlibCompress(compressor.c, options.icc.data(), options.icc.size());
    iccp.insert(iccp.end(), profile.bytes.get(), profile.bytes.get() + profile.size);
    WriteChunk(sink, "iCCP", iccp.data(), iccp.size());
  }
  if (!options.exif.empty()) {
    const std::vector<uint8_t> exif = ExifForPaintedPicture(options.exif);
    // Only EXIF that begins with a TIFF header is written, as readers expect.
    if (exif.size() >= 4 && (std::memcmp(exif.data(), "II*\0", 4) == 0 || std::memcmp(exif.data(), "MM\0*", 4) == 0)) {
      WriteChunk(sink, "eXIf", exif.data(), exif.size());
    }
  }
  constexpr size_t kIdatPiece = size_t{1} << 20;
  for (size_t at = 0; at < idat.size; at += kIdatPiece) {
    WriteChunk(sink, "IDAT", idat.bytes.get() + at, std::min(kIdatPiece, idat.size - at));
  }
  WriteChunk(sink, "IEND", nullptr, 0);
}

void EncodePngStreamed(const PictureView& view, const EncodeOptions& options, ByteSink& sink);

}  // namespace

void EncodePng(const PictureView& view, const EncodeOptions& options, ByteSink& sink) {
  const size_t raw = (1 + size_t(view.width) * (view.channels == 4 ? 4 : 3)) * size_t(view.height);
  if (raw <= kOnePieceBytes) {
    EncodePngInOnePiece(view, options, sink);
  } else {
    EncodePngStreamed(view, options, sink);
  }
}

namespace {

void EncodePngStreamed(const PictureView& view, const EncodeOptions& options, ByteSink& sink) {
  Context c{spng_ctx_new(SPNG_CTX_ENCODER)};
  if (c.ctx == nullptr) OutOfMemory();
  WriteState state{&sink, nullptr};
  auto check = [&](int error) {
    if (error == 0 || error == SPNG_EOI) return;
    if (state.pending) std::rethrow_exception(state.pending);
    if (error == SPNG_EMEM) OutOfMemory();
    throw RuntimeError(kErrInvalidCall, std::string("cannot encode PNG (") + spng_strerror(error) + ")");
  };
  check(spng_set_png_stream(c.ctx, WriteToSink, &state));
  const bool alpha = view.channels == 4;
  spng_ihdr ihdr{static_cast<uint32_t>(view.width), static_cast<uint32_t>(view.height), 8,
                 static_cast<uint8_t>(alpha ? SPNG_COLOR_TYPE_TRUECOLOR_ALPHA : SPNG_COLOR_TYPE_TRUECOLOR), 0, 0, 0};
  check(spng_set_ihdr(c.ctx, &ihdr));
  // Speed over size: zlib level 2 and one cheap filter for every row.
  check(spng_set_option(c.ctx, SPNG_IMG_COMPRESSION_LEVEL, 2));
  check(spng_set_option(c.ctx, SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_SUB));
  std::vector<uint8_t> icc = options.icc, exif;
  if (!icc.empty()) {
    spng_iccp iccp{};
    std::strcpy(iccp.profile_name, "ICC profile");
    iccp.profile_len = icc.size();
    iccp.profile = reinterpret_cast<char*>(icc.data());
    check(spng_set_iccp(c.ctx, &iccp));
  }
  if (!options.exif.empty()) {
    exif = ExifForPaintedPicture(options.exif);
    spng_exif e{exif.size(), reinterpret_cast<char*>(exif.data())};
    // libspng refuses EXIF that does not begin with a TIFF header; such is not written.
    if (spng_set_exif(c.ctx, &e) != 0) exif.clear();
  }
  check(spng_encode_image(c.ctx, nullptr, 0, SPNG_FMT_PNG, SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE));
  const size_t channels = alpha ? 4 : 3;
  std::vector<uint8_t> row(size_t(view.width) * channels);
  for (int32_t y = 0; y < view.height; ++y) {
    RgbRow(view, y, alpha, row.data());
    check(spng_encode_row(c.ctx, row.data(), row.size()));
  }
}

}  // namespace

}  // namespace quorvel::codec::detail
