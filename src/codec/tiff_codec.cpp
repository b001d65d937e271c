// TIFF through libtiff, read from memory and written to a ByteSink.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>

#include <tiffio.h>

#include "codec/codec_internal.h"

namespace quorvel::codec::detail {
namespace {

constexpr const char* kHandleName = "picture";

// libtiff's messages go into the handle's own record, never to stderr.
struct Messages {
  std::string error;
};

int CollectError(TIFF*, void* user, const char* module, const char* format, va_list args) {
  auto* messages = static_cast<Messages*>(user);
  if (messages != nullptr && messages->error.empty()) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    messages->error = text;
    // libtiff puts the handle's name in front of some messages.
    const std::string name = std::string(kHandleName) + ": ";
    if (messages->error.compare(0, name.size(), name) == 0) messages->error.erase(0, name.size());
    (void)module;
  }
  return 1;  // handled: the process-wide handler is not called
}
int IgnoreWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Messages libtiff gives before a handle exists go to the process-wide
// handlers: silence those once.
void SilenceGlobalHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
  });
}

struct MemoryFile {
  const uint8_t* data;
  uint64_t size, pos;
};

tmsize_t MemRead(thandle_t h, void* buf, tmsize_t n) {
  auto* f = static_cast<MemoryFile*>(h);
  if (n < 0 || f->pos >= f->size) return 0;
  const uint64_t k = std::min<uint64_t>(uint64_t(n), f->size - f->pos);
  std::memcpy(buf, f->data + f->pos, k);
  f->pos += k;
  return static_cast<tmsize_t>(k);
}
tmsize_t MemWrite(thandle_t, void*, tmsize_t) { return -1; }
toff_t MemSeek(thandle_t h, toff_t off, int whence) {
  auto* f = static_cast<MemoryFile*>(h);
  uint64_t base = whence == SEEK_CUR ? f->pos : whence == SEEK_END ? f->size : 0;
  f->pos = base + off;
  return f->pos;
}
int NoClose(thandle_t) { return 0; }
toff_t MemSize(thandle_t h) { return static_cast<MemoryFile*>(h)->size; }
int NoMap(thandle_t, void**, toff_t*) { return 0; }
void NoUnmap(thandle_t, void*, toff_t) {}
// The file is in memory already: libtiff reads it there as a mapped file,
// checking every offset against its size. (Read through MemRead instead,
// libtiff refuses uncompressed tiles of a size not a multiple of 1024 bytes.)
int MemMap(thandle_t h, void** base, toff_t* size) {
  auto* f = static_cast<MemoryFile*>(h);
  *base = const_cast<uint8_t*>(f->data);
  *size = f->size;
  return 1;
}

// Whether an orientation (5 to 8) swaps the picture's sides when it is turned upright.
bool SwapsSides(uint16_t orientation) {
  return orientation >= ORIENTATION_LEFTTOP && orientation <= ORIENTATION_LEFTBOT;
}

struct TiffReader {
  MemoryFile file;
  Messages messages;
  TIFF* tif = nullptr;
  ~TiffReader() {
    if (tif) TIFFClose(tif);
  }
  [[noreturn]] void Fail(const char* what) {
    Refuse(std::string(what) + (messages.error.empty() ? "" : " (" + messages.error + ")"));
  }
};

void Open(TiffReader& r, const uint8_t* data, size_t size) {
  SilenceGlobalHandlers();
  r.file = {data, size, 0};
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetErrorHandlerExtR(options, CollectError, &r.messages);
  TIFFOpenOptionsSetWarningHandlerExtR(options, IgnoreWarning, nullptr);
  // No single allocation of libtiff's own beyond 256 MiB (tables, strips).
  TIFFOpenOptionsSetMaxSingleMemAlloc(options, tmsize_t{256} << 20);
  r.tif = TIFFClientOpenExt(kHandleName, "r", &r.file, MemRead, MemWrite, MemSeek, NoClose, MemSize, MemMap, NoUnmap,
                            options);
  TIFFOpenOptionsFree(options);
  if (r.tif == nullptr) r.Fail("damaged TIFF data");
}

struct TiffInfo {
  int64_t width = 0, height = 0;
};

TiffInfo CheckOpened(TiffReader& r, size_t fileSize, const ReadLimits& limits) {
  TIFF* tif = r.tif;
  uint32_t w = 0, h = 0;
  uint16_t compression = COMPRESSION_NONE;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  CheckSizeAndHardLimit(w, h, limits, PictureFormat::Tiff);
  // Orientations 5 to 8 swap the sides once the picture is turned upright:
  // that size must fit too (rows are padded, so it may not where the stored one does).
  uint16_t orientation = ORIENTATION_TOPLEFT;
  TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation);
  if (SwapsSides(orientation)) {
    CheckSizeAndHardLimit(h, w, limits, PictureFormat::Tiff);
  }
  const bool tiled = TIFFIsTiled(tif);
  uint16_t planar = PLANARCONFIG_CONTIG, samples = 1;
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  // The bytes the pictures' data take once decoded, and the bytes the file
  // stores them in (no more than the file has).
  uint64_t raw = 0;
  if (tiled) {
    raw = uint64_t(TIFFTileSize64(tif)) * TIFFNumberOfTiles(tif);
  } else {
    raw = uint64_t(TIFFScanlineSize64(tif)) * h * (planar == PLANARCONFIG_SEPARATE ? samples : 1);
  }
  // libtiff answers 0 for a strip or tile its directory does not hold (it
  // fills tables too short for the picture with zeros): read, such a piece
  // would be the file's header. A sound file holds at least 4 bytes of table
  // a piece, so this walk is no longer than the file is large, and a table
  // cut short ends it at its first missing piece.
  const uint32_t pieces = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
  uint64_t stored = 0;
  for (uint32_t i = 0; i < pieces; ++i) {
    const uint64_t bytes = TIFFGetStrileByteCount(tif, i);
    if (bytes == 0 || TIFFGetStrileOffset(tif, i) == 0) r.Fail("damaged TIFF data");
    stored = std::min<uint64_t>(stored + std::min<uint64_t>(bytes, fileSize), fileSize);
  }
  // How far each scheme can expand at best: none not at all, PackBits 128
  // to 1, LZW one code of 9 bits or more for at most 4096 bytes, deflate
  // about 1032 to 1. Other schemes have only the pixel limit.
  uint64_t ratio = 0;
  switch (compression) {
    case COMPRESSION_NONE: ratio = 1; break;
    case COMPRESSION_PACKBITS: ratio = 128; break;
    case COMPRESSION_LZW: ratio = 4096 * 8 / 9 + 1; break;
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE: ratio = 1032; break;
    default: break;
  }
  if (ratio != 0 && stored * ratio < raw) {
    Refuse("TIFF data too short for the " + SizeText(w, h) + " pixels its header claims");
  }
  CheckPixelLimit(w, h, limits);
  return {w, h};
}

void Unpremultiply(DecodedPicture& picture) {
  for (int32_t y = 0; y < picture.height; ++y) {
    uint8_t* p = picture.Row(y);
    for (int32_t x = 0; x < picture.width; ++x, p += 4) {
      const unsigned a = p[3];
      if (a == 0 || a == 255) continue;
      for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>(std::min(255u, (p[c] * 255u + a / 2) / a));
    }
  }
}

// 8-bit RGB or RGBA in strips, stored top-left first: read exactly as
// stored. Everything else goes through libtiff's RGBA reader.
bool ReadPlainRgb(TiffReader& r, DecodedPicture& picture, bool& alpha, bool& associated) {
  TIFF* tif = r.tif;
  uint16_t bits = 0, samples = 0, photometric = 0, planar = 0, orientation = ORIENTATION_TOPLEFT;
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation);
  if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric)) return false;
  if (TIFFIsTiled(tif) || bits != 8 || photometric != PHOTOMETRIC_RGB || planar != PLANARCONFIG_CONTIG ||
      orientation != ORIENTATION_TOPLEFT || (samples != 3 && samples != 4)) {
    return false;
  }
  std::vector<uint8_t> line(static_cast<size_t>(TIFFScanlineSize64(tif)));
  if (line.size() < size_t(picture.width) * samples) return false;
  for (int32_t y = 0; y < picture.height; ++y) {
    if (TIFFReadScanline(tif, line.data(), static_cast<uint32_t>(y), 0) < 0) r.Fail("damaged TIFF data");
    uint8_t* d = picture.Row(y);
    for (int32_t x = 0; x < picture.width; ++x, d += 4) {
      const uint8_t* s = &line[size_t(x) * samples];
      d[0] = s[2];
      d[1] = s[1];
      d[2] = s[0];
      d[3] = samples == 4 ? s[3] : 255;
    }
  }
  alpha = samples == 4;
  return true;
  (void)associated;
}

// Calls take(y, x, n, samples) with the samples of `plane` as stored, for n
// pixels of row y from column x on (every sample of a pixel, where they are
// stored together): whole rows of strips, or each tile's share of a row.
template <class Take>
void ForEachStoredRun(TiffReader& r, uint16_t plane, int32_t width, int32_t height, size_t pixelBytes, Take take) {
  TIFF* tif = r.tif;
  if (!TIFFIsTiled(tif)) {
    std::vector<uint8_t> line(static_cast<size_t>(TIFFScanlineSize64(tif)));
    if (line.size() < size_t(width) * pixelBytes) r.Fail("damaged TIFF data");
    for (int32_t y = 0; y < height; ++y) {
      if (TIFFReadScanline(tif, line.data(), static_cast<uint32_t>(y), plane) < 0) r.Fail("damaged TIFF data");
      take(y, 0, width, line.data());
    }
    return;
  }
  uint32_t tileWidth = 0, tileHeight = 0;
  TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tileWidth);
  TIFFGetField(tif, TIFFTAG_TILELENGTH, &tileHeight);
  const uint64_t tileBytes = TIFFTileSize64(tif);
  if (tileWidth == 0 || tileHeight == 0 || tileBytes < uint64_t(tileWidth) * tileHeight * pixelBytes) {
    r.Fail("damaged TIFF data");
  }
  std::vector<uint8_t> tile(static_cast<size_t>(tileBytes));
  for (uint64_t top = 0; top < uint64_t(height); top += tileHeight) {
    for (uint64_t left = 0; left < uint64_t(width); left += tileWidth) {
      if (TIFFReadTile(tif, tile.data(), static_cast<uint32_t>(left), static_cast<uint32_t>(top), 0, plane) < 0) {
        r.Fail("damaged TIFF data");
      }
      const auto n = static_cast<int32_t>(std::min<uint64_t>(tileWidth, width - left));
      for (uint64_t y = top; y < std::min<uint64_t>(top + tileHeight, height); ++y) {
        take(static_cast<int32_t>(y), static_cast<int32_t>(left), n, &tile[(y - top) * tileWidth * pixelBytes]);
      }
    }
  }
}

// Grey with alpha, 8 or 16 bits a sample, in strips or tiles: read as stored,
// top-left first, whatever the orientation. libtiff's RGBA reader does not
// premultiply grey by an unassociated alpha as it does RGB, and drops the
// alpha of 16-bit grey altogether.
bool ReadGreyAlpha(TiffReader& r, DecodedPicture& picture, bool associated) {
  TIFF* tif = r.tif;
  uint16_t bits = 0, samples = 0, photometric = 0, planar = PLANARCONFIG_CONTIG, format = SAMPLEFORMAT_UINT;
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
  if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric)) return false;
  if ((photometric != PHOTOMETRIC_MINISBLACK && photometric != PHOTOMETRIC_MINISWHITE) || (bits != 8 && bits != 16) ||
      samples < 2 || format != SAMPLEFORMAT_UINT) {
    return false;
  }
  const bool wide = bits == 16, inverted = photometric == PHOTOMETRIC_MINISWHITE;
  const size_t sampleBytes = bits / 8;
  const unsigned most = wide ? 65535 : 255;
  // A sample at its own depth (16 bits in the machine's byte order once libtiff has read it).
  auto sample = [wide](const uint8_t* p) -> unsigned {
    if (!wide) return *p;
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
  };
  // Divided by an associated alpha at the samples' depth, then 16 bits
  // keep their high byte, as the PNG reader keeps it.
  auto put = [&](uint8_t* d, unsigned grey, unsigned alpha) {
    if (inverted) grey = most - grey;
    if (associated && alpha != 0 && alpha != most) grey = std::min(most, (grey * most + alpha / 2) / alpha);
    d[0] = d[1] = d[2] = static_cast<uint8_t>(wide ? grey >> 8 : grey);
    d[3] = static_cast<uint8_t>(wide ? alpha >> 8 : alpha);
  };
  const int32_t w = picture.width, h = picture.height;
  if (planar == PLANARCONFIG_CONTIG) {
    const size_t pixelBytes = sampleBytes * samples;
    ForEachStoredRun(r, 0, w, h, pixelBytes, [&](int32_t y, int32_t x, int32_t n, const uint8_t* s) {
      uint8_t* d = picture.Row(y) + 4 * size_t(x);
      for (int32_t i = 0; i < n; ++i, s += pixelBytes, d += 4) put(d, sample(s), sample(s + sampleBytes));
    });
  } else {
    // The alpha plane first, each sample kept whole in the pixel's first
    // bytes until its grey comes.
    ForEachStoredRun(r, 1, w, h, sampleBytes, [&](int32_t y, int32_t x, int32_t n, const uint8_t* s) {
      uint8_t* d = picture.Row(y) + 4 * size_t(x);
      for (int32_t i = 0; i < n; ++i, s += sampleBytes, d += 4) std::memcpy(d, s, sampleBytes);
    });
    ForEachStoredRun(r, 0, w, h, sampleBytes, [&](int32_t y, int32_t x, int32_t n, const uint8_t* s) {
      uint8_t* d = picture.Row(y) + 4 * size_t(x);
      for (int32_t i = 0; i < n; ++i, s += sampleBytes, d += 4) put(d, sample(s), sample(d));
    });
  }
  return true;
}

// Offsets libtiff sees start at 0 where the sink stood when encoding began.
struct SinkFile {
  ByteSink* sink;
  uint64_t base = 0, pos = 0, end = 0;
  std::exception_ptr pending;
};

tmsize_t SinkRead(thandle_t, void*, tmsize_t) { return -1; }
tmsize_t SinkWrite(thandle_t h, void* buf, tmsize_t n) {
  auto* f = static_cast<SinkFile*>(h);
  try {
    f->sink->Write(buf, static_cast<size_t>(n));
  } catch (...) {
    if (!f->pending) f->pending = std::current_exception();
    return -1;
  }
  f->pos += uint64_t(n);
  f->end = std::max(f->end, f->pos);
  return n;
}
toff_t SinkSeek(thandle_t h, toff_t off, int whence) {
  auto* f = static_cast<SinkFile*>(h);
  const uint64_t target = (whence == SEEK_CUR ? f->pos : whence == SEEK_END ? f->end : 0) + off;
  try {
    f->sink->Seek(f->base + target);
  } catch (...) {
    if (!f->pending) f->pending = std::current_exception();
    return static_cast<toff_t>(-1);
  }
  f->pos = target;
  f->end = std::max(f->end, f->pos);
  return target;
}
toff_t SinkSize(thandle_t h) { return static_cast<SinkFile*>(h)->end; }

void EncodeToSeekable(const PictureView& view, const EncodeOptions& options, ByteSink& sink) {
  SilenceGlobalHandlers();
  SinkFile file{&sink, sink.Tell(), 0, 0, nullptr};
  Messages messages;
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetErrorHandlerExtR(opts, CollectError, &messages);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, IgnoreWarning, nullptr);
  const bool alpha = view.channels == 4;
  const uint64_t raw = uint64_t(view.width) * uint64_t(view.height) * (alpha ? 4 : 3);
  // Classic TIFF ends at 4 GiB; beyond about that, BigTIFF.
  const char* mode = raw > (uint64_t{3} << 30) ? "w8m" : "wm";
  TIFF* tif = TIFFClientOpenExt(kHandleName, mode, &file, SinkRead, SinkWrite, SinkSeek, NoClose, SinkSize, NoMap,
                                NoUnmap, opts);
  TIFFOpenOptionsFree(opts);
  auto fail = [&](TIFF* open) {
    if (open) TIFFClose(open);
    if (file.pending) std::rethrow_exception(file.pending);
    throw RuntimeError(kErrInvalidCall, "cannot encode TIFF" + (messages.error.empty() ? "" : " (" + messages.error + ")"));
  };
  if (tif == nullptr) fail(nullptr);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(view.width));
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(view.height));
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, alpha ? 4 : 3);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
  TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
  if (alpha) {
    const uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
  }
  if (!options.icc.empty()) {
    TIFFSetField(tif, TIFFTAG_ICCPROFILE, uint32_t(options.icc.size()), options.icc.data());
  }
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, 0));
  const size_t channels = alpha ? 4 : 3;
  std::vector<uint8_t> row(size_t(view.width) * channels);
  for (int32_t y = 0; y < view.height; ++y) {
    RgbRow(view, y, alpha, row.data());
    if (TIFFWriteScanline(tif, row.data(), uint32_t(y), 0) < 0) fail(tif);
  }
  if (!TIFFWriteDirectory(tif)) fail(tif);
  TIFFClose(tif);
  if (file.pending) std::rethrow_exception(file.pending);
  sink.Seek(file.base + file.end);
}

}  // namespace

void CheckTiffHeader(const uint8_t* data, size_t size, const ReadLimits& limits) {
  TiffReader r;
  Open(r, data, size);
  CheckOpened(r, size, limits);
}

DecodedPicture DecodeTiff(const uint8_t* data, size_t size, const ReadLimits& limits) {
  TiffReader r;
  Open(r, data, size);
  const TiffInfo info = CheckOpened(r, size, limits);
  DecodedPicture picture = NewPicture(info.width, info.height, PictureFormat::Tiff, limits);
  uint16_t extraCount = 0;
  uint16_t* extra = nullptr;
  TIFFGetField(r.tif, TIFFTAG_EXTRASAMPLES, &extraCount, &extra);
  const bool hasAlpha = extraCount > 0 && extra != nullptr &&
                        (extra[0] == EXTRASAMPLE_ASSOCALPHA || extra[0] == EXTRASAMPLE_UNASSALPHA);
  bool alpha = false, associated = false;
  uint16_t orientation = ORIENTATION_TOPLEFT;
  TIFFGetFieldDefaulted(r.tif, TIFFTAG_ORIENTATION, &orientation);
  if (ReadPlainRgb(r, picture, alpha, associated)) {
    picture.hasAlpha = alpha && hasAlpha;
    if (picture.hasAlpha && extra[0] == EXTRASAMPLE_ASSOCALPHA) Unpremultiply(picture);
    if (alpha && !hasAlpha) MakeOpaque(picture);
  } else if (hasAlpha && ReadGreyAlpha(r, picture, extra[0] == EXTRASAMPLE_ASSOCALPHA)) {
    picture.hasAlpha = true;
    ApplyOrientation(picture, orientation, limits);
  } else {
    char why[1024] = "";
    if (!TIFFRGBAImageOK(r.tif, why)) Refuse(std::string("unsupported TIFF (") + why + ")");
    // The RGBA reader flips rows and columns but never swaps them: asked for
    // the top-left corner first, it reads orientations 5 to 8 as 1 to 4.
    // Those are read as stored (asked for in their own orientation, it flips
    // nothing) and turned upright as an EXIF orientation is.
    const bool swapsSides = SwapsSides(orientation);
    // The RGBA reader gives 32-bit words R | G << 8 | B << 16 | A << 24 with
    // alpha premultiplied.
    if (!TIFFReadRGBAImageOriented(r.tif, static_cast<uint32_t>(info.width), static_cast<uint32_t>(info.height),
                                   reinterpret_cast<uint32_t*>(picture.memory.get()),
                                   swapsSides ? orientation : ORIENTATION_TOPLEFT, /*stop on error*/ 1)) {
      r.Fail("damaged TIFF data");
    }
    uint8_t* p = picture.memory.get();
    for (size_t i = 0; i < picture.stride * picture.height; i += 4) std::swap(p[i], p[i + 2]);
    picture.hasAlpha = hasAlpha;
    if (hasAlpha) {
      Unpremultiply(picture);
    } else {
      MakeOpaque(picture);
    }
    if (swapsSides) ApplyOrientation(picture, orientation, limits);
  }
  uint32_t iccSize = 0;
  void* icc = nullptr;
  if (TIFFGetField(r.tif, TIFFTAG_ICCPROFILE, &iccSize, &icc) && icc != nullptr) {
    picture.icc.assign(static_cast<uint8_t*>(icc), static_cast<uint8_t*>(icc) + iccSize);
  }
  return picture;
}

void EncodeTiff(const PictureView& view, const EncodeOptions& options, ByteSink& sink) {
  if (sink.CanSeek()) {
    EncodeToSeekable(view, options, sink);
    return;
  }
  // libtiff writes the directory's offset back into the header at the end.
  MemorySink memory;
  EncodeToSeekable(view, options, memory);
  sink.Write(memory.Bytes().data(), memory.Bytes().size());
}

}  // namespace quorvel::codec::detail
