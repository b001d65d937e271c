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
  DecodedPicture picture;
  std::vector<uint8_t> cmykRow;
  bool created = false;
  ~Decoder() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }

  // libjpeg's errors return here by longjmp: no object with a destructor
  // may live in this frame.
  bool Run(const uint8_t* data, size_t size, const ReadLimits& limits) {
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
    const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
    cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_BGRA;
    jpeg_calc_output_dimensions(&cinfo);
    picture = NewPicture(cinfo.output_width, cinfo.output_height, PictureFormat::Jpeg, limits);
    if (cmyk) cmykRow.resize(size_t(cinfo.output_width) * 4);
    jpeg_start_decompress(&cinfo);
    // Photoshop and most others store CMYK inverted and say so with an Adobe marker.
    const bool inverted = cinfo.saw_Adobe_marker;
    while (cinfo.output_scanline < cinfo.output_height) {
      uint8_t* dst = picture.Row(static_cast<int32_t>(cinfo.output_scanline));
      JSAMPROW row = cmyk ? cmykRow.data() : dst;
      if (jpeg_read_scanlines(&cinfo, &row, 1) != 1) break;
      if (cmyk) {
        for (JDIMENSION x = 0; x < cinfo.output_width; ++x) {
          const uint8_t* s = &cmykRow[4 * x];
          int c = s[0], m = s[1], y = s[2], k = s[3];
          if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
          dst[4 * x + 0] = static_cast<uint8_t>((y * k + 127) / 255);
          dst[4 * x + 1] = static_cast<uint8_t>((m * k + 127) / 255);
          dst[4 * x + 2] = static_cast<uint8_t>((c * k + 127) / 255);
          dst[4 * x + 3] = 255;
        }
      }
    }
    JOCTET* icc = nullptr;
    unsigned int iccSize = 0;
    if (jpeg_read_icc_profile(&cinfo, &icc, &iccSize) && icc != nullptr) {
      picture.icc.assign(icc, icc + iccSize);
      std::free(icc);
    }
    for (jpeg_saved_marker_ptr m = cinfo.marker_list; m != nullptr; m = m->next) {
      if (m->marker == JPEG_APP0 + 1 && m->data_length > 6 && std::memcmp(m->data, "Exif\0\0", 6) == 0) {
        picture.exif.assign(m->data + 6, m->data + m->data_length);
        break;
      }
    }
    return true;
  }
};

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
  } catch (...) {
    d->err->pending = std::current_exception();
    std::longjmp(d->err->jump, 1);
  }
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
  if (!decoder->Run(data, size, limits)) {
    const std::string said = decoder->err.message;
    if (said.rfind("too many JPEG scans", 0) == 0) Refuse(said);
    if (said.find("Insufficient memory") != std::string::npos) OutOfMemory();
    Refuse("damaged JPEG data (" + said + ")");
  }
  DecodedPicture picture = std::move(decoder->picture);
  decoder.reset();
  ApplyOrientation(picture, ExifOrientation(picture.exif), limits);
  return picture;
}

void EncodeJpeg(const PictureView& view, const EncodeOptions& options, ByteSink& sink) {
  auto encoder = std::make_unique<Encoder>();
  if (!options.exif.empty()) {
    std::vector<uint8_t> exif = ExifWithOrientationReset(options.exif);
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
