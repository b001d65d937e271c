// JPEG through libjpeg-turbo's jpeglib interface, with a walk over the
// file's markers before the library sees it.
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <exception>

#include <jpeglib.h>

#include "codec/codec_internal.h"

namespace quorvel::codec::detail {
namespace {

struct ErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  std::exception_ptr pending;  // an exception from our own callback, carried over the C frames
};

[[noreturn]] void ErrorExit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}
// Warnings (a file cut short, corrupt data that decoding gets past) are not printed.
void EmitMessage(j_common_ptr, int) {}
void OutputMessage(j_common_ptr) {}

void InstallErrorManager(j_common_ptr cinfo, ErrorManager& err) {
  cinfo->err = jpeg_std_error(&err.pub);
  err.pub.error_exit = ErrorExit;
  err.pub.emit_message = EmitMessage;
  err.pub.output_message = OutputMessage;
  err.message[0] = 0;
}

void ScanLimit(j_common_ptr cinfo) {
  auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (d->input_scan_number > kMaxJpegScans) {
    auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
    std::snprintf(err->message, sizeof err->message, "too many JPEG scans (more than %d)", kMaxJpegScans);
    std::longjmp(err->jump, 1);
  }
}

struct Decoder {
  jpeg_decompress_struct cinfo{};
  ErrorManager err{};
  jpeg_progress_mgr progress{};
  bool cmyk = false;
  bool created = false;
  ~Decoder() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }

  // libjpeg's errors return by longjmp to the setjmp of the member function
  // that made the call: no object with a destructor may live in those frames,
  // and every member that calls into libjpeg arms the jump itself.

  // Up to the output size: the header read, the output colours chosen (CMYK
  // files give CMYK, every other `colours`).
  bool ReadHeader(const uint8_t* data, size_t size, const ReadLimits& limits, J_COLOR_SPACE colours) {
    InstallErrorManager(reinterpret_cast<j_common_ptr>(&cinfo), err);
    if (setjmp(err.jump)) return false;
    jpeg_create_decompress(&cinfo);
    created = true;
    // Memory for whole-picture coefficient buffers (progressive and
    // multi-scan files): enough for the largest picture the limit lets through.
    cinfo.mem->max_memory_to_use = static_cast<long>(std::min<int64_t>(limits.maxPixels, INT32_MAX) * 8 + (64 << 20));
    progress.progress_monitor = ScanLimit;
    cinfo.progress = &progress;
    jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
    jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xFFFF);
    jpeg_save_markers(&cinfo, JPEG_APP0 + 2, 0xFFFF);
    jpeg_read_header(&cinfo, TRUE);
    cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
    cinfo.out_color_space = cmyk ? JCS_CMYK : colours;
    jpeg_calc_output_dimensions(&cinfo);
    return true;
  }

  bool Start() {
    if (setjmp(err.jump)) return false;
    jpeg_start_decompress(&cinfo);
    return true;
  }

  // Decodes every row, top to bottom. `rowFor(y)` says where row y goes (in
  // the output colours); after each row `done(y, row)` is called with it.
  template <typename RowFor, typename Done>
  bool ReadRows(RowFor& rowFor, Done& done) {
    if (setjmp(err.jump)) return false;
    while (cinfo.output_scanline < cinfo.output_height) {
      const auto y = static_cast<int32_t>(cinfo.output_scanline);
      JSAMPROW row = rowFor(y);
      if (jpeg_read_scanlines(&cinfo, &row, 1) != 1) break;
      done(y, row);
    }
    return true;
  }

  // The first EXIF block among the APP1 segments read so far, as a TIFF structure.
  std::vector<uint8_t> Exif() const {
    for (jpeg_saved_marker_ptr m = cinfo.marker_list; m != nullptr; m = m->next) {
      if (m->marker == JPEG_APP0 + 1 && m->data_length > 6 && std::memcmp(m->data, "Exif\0\0", 6) == 0) {
        return std::vector<uint8_t>(m->data + 6, m->data + m->data_length);
      }
    }
    return {};
  }

  bool ReadIcc(std::vector<uint8_t>& icc) {
    if (setjmp(err.jump)) return false;
    JOCTET* profile = nullptr;
    unsigned int profileSize = 0;
    if (jpeg_read_icc_profile(&cinfo, &profile, &profileSize) && profile != nullptr) {
      icc.assign(profile, profile + profileSize);
      std::free(profile);
    }
    return true;
  }
};

// A decoder's failure as the reader reports it.
[[noreturn]] void DecoderFailed(const Decoder& decoder) {
  const std::string said = decoder.err.message;
  if (said.rfind("too many JPEG scans", 0) == 0) Refuse(said);
  if (said.find("Insufficient memory") != std::string::npos) OutOfMemory();
  Refuse("damaged JPEG data (" + said + ")");
}

// Photoshop and most others store CMYK inverted and say so with an Adobe
// marker; the colours are the CMYK values times K, rounded.
inline void CmykToBgr(const uint8_t* cmyk, bool inverted, uint8_t* bgr) {
  int c = cmyk[0], m = cmyk[1], y = cmyk[2], k = cmyk[3];
  if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
  bgr[0] = static_cast<uint8_t>((y * k + 127) / 255);
  bgr[1] = static_cast<uint8_t>((m * k + 127) / 255);
  bgr[2] = static_cast<uint8_t>((c * k + 127) / 255);
}

// Where the encoder's bytes go: a buffer handed on to the sink when full.
struct SinkDestination {
  jpeg_destination_mgr pub;
  ByteSink* sink;
  ErrorManager* err;
  JOCTET buffer[1 << 16];
};

void InitDestination(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<SinkDestination*>(cinfo->dest);
  d->pub.next_output_byte = d->buffer;
  d->pub.free_in_buffer = sizeof d->buffer;
}

void Flush(j_compress_ptr cinfo, size_t bytes) {
  auto* d = reinterpret_cast<SinkDestination*>(cinfo->dest);
  try {
    d->sink->Write(d->buffer, bytes);
    return;
  } catch (...) {
    d->err->pending = std::current_exception();
  }
  // Out of the handler first: jumping from inside it would leave the
  // exception caught for good.
  std::longjmp(d->err->jump, 1);
}

boolean EmptyOutputBuffer(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<SinkDestination*>(cinfo->dest);
  Flush(cinfo, sizeof d->buffer);
  d->pub.next_output_byte = d->buffer;
  d->pub.free_in_buffer = sizeof d->buffer;
  return TRUE;
}

void TermDestination(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<SinkDestination*>(cinfo->dest);
  Flush(cinfo, sizeof d->buffer - d->pub.free_in_buffer);
}

struct Encoder {
  jpeg_compress_struct cinfo{};
  ErrorManager err{};
  SinkDestination dest{};
  std::vector<uint8_t> app1;
  bool created = false;
  ~Encoder() {
    if (created) jpeg_destroy_compress(&cinfo);
  }

  bool Run(const PictureView& view, const EncodeOptions& options, ByteSink& sink) {
    InstallErrorManager(reinterpret_cast<j_common_ptr>(&cinfo), err);
    if (setjmp(err.jump)) return false;
    jpeg_create_compress(&cinfo);
    created = true;
    dest.pub.init_destination = InitDestination;
    dest.pub.empty_output_buffer = EmptyOutputBuffer;
    dest.pub.term_destination = TermDestination;
    dest.sink = &sink;
    dest.err = &err;
    cinfo.dest = &dest.pub;
    cinfo.image_width = static_cast<JDIMENSION>(view.width);
    cinfo.image_height = static_cast<JDIMENSION>(view.height);
    cinfo.input_components = view.channels;
    cinfo.in_color_space = view.channels == 4 ? JCS_EXT_BGRX : JCS_EXT_BGR;
    jpeg_set_defaults(&cinfo);  // 4:2:0 chroma, Huffman tables of the standard
    jpeg_set_quality(&cinfo, std::clamp(options.jpegQuality, 1, 100), TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    if (!app1.empty()) jpeg_write_marker(&cinfo, JPEG_APP0 + 1, app1.data(), static_cast<unsigned>(app1.size()));
    if (!options.icc.empty()) {
      jpeg_write_icc_profile(&cinfo, options.icc.data(), static_cast<unsigned>(options.icc.size()));
    }
    while (cinfo.next_scanline < cinfo.image_height) {
      auto* row = const_cast<JSAMPROW>(view.pixels + size_t(cinfo.next_scanline) * view.stride);
      jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    return true;
  }
};

}  // namespace

DecodedPicture DecodeJpeg(const uint8_t* data, size_t size, const ReadLimits& limits) {
  CheckJpegHeader(data, size, limits);
  auto decoder = std::make_unique<Decoder>();
  if (!decoder->ReadHeader(data, size, limits, JCS_EXT_BGRA)) DecoderFailed(*decoder);
  DecodedPicture picture =
      NewPicture(decoder->cinfo.output_width, decoder->cinfo.output_height, PictureFormat::Jpeg, limits);
  if (!decoder->Start()) DecoderFailed(*decoder);
  const bool inverted = decoder->cinfo.saw_Adobe_marker;
  std::vector<uint8_t> cmykRow(decoder->cmyk ? size_t(picture.width) * 4 : 0);
  auto rowFor = [&](int32_t y) { return decoder->cmyk ? cmykRow.data() : picture.Row(y); };
  auto done = [&](int32_t y, const uint8_t* row) {
    if (!decoder->cmyk) return;
    uint8_t* dst = picture.Row(y);
    for (int32_t x = 0; x < picture.width; ++x) {
      CmykToBgr(row + 4 * x, inverted, dst + 4 * x);
      dst[4 * x + 3] = 255;
    }
  };
  if (!decoder->ReadRows(rowFor, done) || !decoder->ReadIcc(picture.icc)) DecoderFailed(*decoder);
  picture.exif = decoder->Exif();
  decoder.reset();
  ApplyOrientation(picture, ExifOrientation(picture.exif), limits);
  return picture;
}

bool DecodeJpegBgr(const uint8_t* data, size_t size, const ReadLimits& limits, const BgrRowsFor& rowsFor,
                   BgrPicture& picture) {
  CheckJpegHeader(data, size, limits);
  auto decoder = std::make_unique<Decoder>();
  if (!decoder->ReadHeader(data, size, limits, JCS_EXT_BGR)) DecoderFailed(*decoder);
  const int64_t w = decoder->cinfo.output_width, h = decoder->cinfo.output_height;
  CheckSizeAndHardLimit(w, h, limits, PictureFormat::Jpeg);
  CheckPixelLimit(w, h, limits);
  // The turn comes from the EXIF block ahead of the first scan; one found
  // only later (checked at the end) leaves the picture to the other reader.
  const int orientation = ExifOrientation(decoder->Exif());
  const bool swap = orientation >= 5;
  const int64_t width = swap ? h : w, height = swap ? w : h;
  CheckSizeAndHardLimit(width, height, limits, PictureFormat::Jpeg);
  CheckPixelLimit(width, height, limits);
  const BgrRows to = rowsFor(static_cast<int32_t>(width), static_cast<int32_t>(height));
  if (!decoder->Start()) DecoderFailed(*decoder);

  const bool cmyk = decoder->cmyk, inverted = decoder->cinfo.saw_Adobe_marker;
  const bool mirrored = orientation == 2 || orientation == 3, flipped = orientation == 3 || orientation == 4;
  auto outRow = [&](int64_t y) { return to.pixels + static_cast<size_t>(y) * to.stride; };
  // Unturned rows are decoded into their own place; turned by a quarter, a
  // row of the file is a column of the picture and is decoded into a
  // buffer first, rows of a block of them written together.
  constexpr int32_t kBlock = 16;
  std::vector<uint8_t> buffer;
  if (swap) buffer.resize(size_t(w) * 3 * kBlock);
  std::vector<uint8_t> cmykRow(cmyk ? size_t(w) * 4 : 0);
  auto bgrRowFor = [&](int32_t y) -> uint8_t* {
    if (swap) return buffer.data() + size_t(y % kBlock) * size_t(w) * 3;
    return outRow(flipped ? h - 1 - y : y);
  };
  auto rowFor = [&](int32_t y) { return cmyk ? cmykRow.data() : bgrRowFor(y); };
  auto done = [&](int32_t y, const uint8_t* row) {
    uint8_t* bgr = bgrRowFor(y);
    if (cmyk) {
      for (int64_t x = 0; x < w; ++x) CmykToBgr(row + 4 * x, inverted, bgr + 3 * x);
    }
    if (mirrored) {
      for (int64_t l = 0, r = w - 1; l < r; ++l, --r) {
        uint8_t t[3];
        std::memcpy(t, bgr + 3 * l, 3);
        std::memcpy(bgr + 3 * l, bgr + 3 * r, 3);
        std::memcpy(bgr + 3 * r, t, 3);
      }
    }
    if (!swap || (y % kBlock != kBlock - 1 && y != h - 1)) return;
    // Rows first .. y of the file become columns: file pixel (sx, sy) goes to
    // x = sy (orientations 5, 8) or h - 1 - sy (6, 7), y = sx (5, 6) or w - 1 - sx (7, 8).
    const int32_t first = y - y % kBlock;
    const bool columnsBack = orientation == 6 || orientation == 7, rowsBack = orientation == 7 || orientation == 8;
    for (int64_t sx = 0; sx < w; ++sx) {
      uint8_t* out = outRow(rowsBack ? w - 1 - sx : sx);
      for (int32_t sy = first; sy <= y; ++sy) {
        const int64_t x = columnsBack ? h - 1 - sy : sy;
        std::memcpy(out + 3 * x, buffer.data() + size_t(sy - first) * size_t(w) * 3 + 3 * sx, 3);
      }
    }
  };
  if (!decoder->ReadRows(rowFor, done) || !decoder->ReadIcc(picture.icc)) DecoderFailed(*decoder);
  picture.exif = decoder->Exif();
  if (ExifOrientation(picture.exif) != orientation) return false;
  picture.width = static_cast<int32_t>(width);
  picture.height = static_cast<int32_t>(height);
  return true;
}

void EncodeJpeg(const PictureView& view, const EncodeOptions& options, ByteSink& sink) {
  auto encoder = std::make_unique<Encoder>();
  if (!options.exif.empty()) {
    std::vector<uint8_t> exif = ExifForPaintedPicture(options.exif);
    if (exif.size() + 6 <= 65533) {
      encoder->app1.assign({'E', 'x', 'i', 'f', 0, 0});
      encoder->app1.insert(encoder->app1.end(), exif.begin(), exif.end());
    }
  }
  if (!encoder->Run(view, options, sink)) {
    if (encoder->err.pending) std::rethrow_exception(encoder->err.pending);
    const std::string said = encoder->err.message;
    if (said.find("Insufficient memory") != std::string::npos) OutOfMemory();
    throw RuntimeError(kErrInvalidCall, "cannot encode JPEG (" + said + ")");
  }
}

}  // namespace quorvel::codec::detail
