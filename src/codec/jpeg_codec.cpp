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

// libjpeg-turbo's own fuzzers stop at this many scans; real files have at
// most a few dozen.
constexpr int kMaxScans = 500;

struct JpegWalk {
  bool frame = false;
  int sofMarker = 0;
  int64_t width = 0, height = 0;
  int components = 0;
  struct Component {
    int id, h, v;
  } component[4]{};
  int scans = 0;
  int64_t firstScanBlocks = 0;
  bool firstScanHasDc = true;
  int64_t entropyBytes = 0;  // coded data after the first scan header, up to EOI
};

int64_t BlocksOf(const JpegWalk& w, int c) {
  int hMax = 1, vMax = 1;
  for (int i = 0; i < w.components; ++i) {
    hMax = std::max(hMax, w.component[i].h);
    vMax = std::max(vMax, w.component[i].v);
  }
  const int64_t cw = (w.width * std::max(1, w.component[c].h) + hMax - 1) / hMax;
  const int64_t ch = (w.height * std::max(1, w.component[c].v) + vMax - 1) / vMax;
  return ((cw + 7) / 8) * ((ch + 7) / 8);
}

// Walks every marker of the file, skipping entropy-coded data (stuffed 0xFF00
// bytes and restart markers included) and stopping at EOI, so that whatever
// follows EOI is not counted as data.
JpegWalk WalkJpeg(const uint8_t* data, size_t size) {
  JpegWalk w;
  size_t pos = 2;
  while (pos < size) {
    if (data[pos] != 0xFF) {  // stray bytes between segments: libjpeg skips them too
      const void* next = std::memchr(data + pos, 0xFF, size - pos);
      if (next == nullptr) break;
      pos = static_cast<const uint8_t*>(next) - data;
    }
    while (pos < size && data[pos] == 0xFF) ++pos;  // fill bytes
    if (pos >= size) break;
    const int marker = data[pos++];
    if (marker == 0xD9) break;  // EOI
    if (marker == 0x01 || marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
    if (pos + 2 > size) break;
    const size_t length = size_t(data[pos]) << 8 | data[pos + 1];
    if (length < 2) Refuse("damaged JPEG: marker segment of length " + std::to_string(length));
    const uint8_t* seg = data + pos + 2;
    const size_t segSize = std::min(length - 2, size - pos - 2);
    const bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (sof && !w.frame) {
      if (segSize < 6) Refuse("damaged JPEG frame header");
      w.frame = true;
      w.sofMarker = marker;
      w.height = seg[1] << 8 | seg[2];
      w.width = seg[3] << 8 | seg[4];
      w.components = seg[5];
      if (w.components < 1 || w.components > 4 || segSize < 6 + 3 * size_t(w.components)) {
        Refuse("damaged JPEG frame header (" + std::to_string(w.components) + " components)");
      }
      for (int c = 0; c < w.components; ++c) {
        w.component[c] = {seg[6 + 3 * c], seg[7 + 3 * c] >> 4, seg[7 + 3 * c] & 15};
      }
    } else if (marker == 0xDA) {
      if (!w.frame) Refuse("damaged JPEG: a scan comes before the frame header");
      if (++w.scans > kMaxScans) Refuse("too many JPEG scans (more than " + std::to_string(kMaxScans) + ")");
      if (w.scans == 1 && segSize >= 1) {
        const size_t n = seg[0];
        if (segSize >= 1 + 2 * n + 1) {
          for (size_t i = 0; i < n; ++i) {
            for (int c = 0; c < w.components; ++c) {
              if (w.component[c].id == seg[1 + 2 * i]) w.firstScanBlocks += BlocksOf(w, c);
            }
          }
          w.firstScanHasDc = seg[1 + 2 * n] == 0;  // Ss: the first coefficient of the scan
        }
      }
      pos += length;
      // Entropy-coded data runs to the first 0xFF that is neither a stuffed
      // zero nor a restart marker.
      while (pos < size) {
        const void* ff = std::memchr(data + pos, 0xFF, size - pos);
        const size_t at = ff ? static_cast<const uint8_t*>(ff) - data : size;
        w.entropyBytes += static_cast<int64_t>(at - pos);
        pos = at;
        if (pos + 1 >= size) break;
        const uint8_t next = data[pos + 1];
        if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) {
          w.entropyBytes += 2;
          pos += 2;
          continue;
        }
        break;
      }
      continue;
    }
    pos += length;
  }
  return w;
}

void CheckWalk(const JpegWalk& w, const ReadLimits& limits) {
  if (!w.frame) Refuse("JPEG has no frame header");
  CheckSizeAndHardLimit(w.width, w.height, limits, PictureFormat::Jpeg);
  if (w.scans == 0) Refuse("JPEG has no image data (no scan)");
  // Huffman-coded DCT frames, sequential or progressive: the first scan codes
  // each block of its components with at least one Huffman code of at least
  // one bit. Arithmetic-coded frames (SOF9 to SOF15) can code a flat picture
  // in next to nothing: for them the pixel limit and libjpeg's memory cap
  // are the only bounds.
  const bool huffmanDct = w.sofMarker == 0xC0 || w.sofMarker == 0xC1 || w.sofMarker == 0xC2 ||
                          w.sofMarker == 0xC5 || w.sofMarker == 0xC6;
  if (huffmanDct) {
    if (!w.firstScanHasDc) Refuse("damaged JPEG: its first scan holds no DC coefficients");
    if (w.entropyBytes * 8 < w.firstScanBlocks) {
      Refuse("JPEG data too short for its " + SizeText(w.width, w.height) + " frame (truncated or damaged file)");
    }
  }
  CheckPixelLimit(w.width, w.height, limits);
}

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
  if (d->input_scan_number > kMaxScans) {
    auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
    std::snprintf(err->message, sizeof err->message, "too many JPEG scans (more than %d)", kMaxScans);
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

void CheckJpegHeader(const uint8_t* data, size_t size, const ReadLimits& limits) {
  CheckWalk(WalkJpeg(data, size), limits);
}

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
