// WebP through libwebp: still pictures, lossy or lossless, read; lossless written.
#include <cstring>
#include <exception>

#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include "codec/codec_internal.h"

namespace quorvel::codec::detail {
namespace {

// A lossless WebP can hold a huge flat picture in a few dozen bytes: only
// the pixel limit bounds it.
WebPBitstreamFeatures Features(const uint8_t* data, size_t size, const ReadLimits& limits) {
  WebPBitstreamFeatures features{};
  const VP8StatusCode status = WebPGetFeatures(data, size, &features);
  // A header cut short gets its own message, apart from one that is present but malformed; the
  // size is then checked against the hard limit before animation is refused and before the pixel
  // limit is applied.
  if (status == VP8_STATUS_NOT_ENOUGH_DATA) Refuse("WebP header cut short");
  if (status != VP8_STATUS_OK) Refuse("damaged WebP header");
  CheckSizeAndHardLimit(features.width, features.height, limits, PictureFormat::Webp);
  if (features.has_animation) Refuse("animated WebP is not supported");
  CheckPixelLimit(features.width, features.height, limits);
  return features;
}

// Copies the first chunk with this fourcc (index 1 is the first), or returns an empty vector when
// there is none; the copy is made before the iterator is released.
std::vector<uint8_t> Chunk(WebPDemuxer* demux, const char* fourcc) {
  WebPChunkIterator it{};
  std::vector<uint8_t> bytes;
  if (WebPDemuxGetChunk(demux, fourcc, 1, &it)) bytes.assign(it.chunk.bytes, it.chunk.bytes + it.chunk.size);
  WebPDemuxReleaseChunkIterator(&it);
  return bytes;
}

struct SinkWriter {
  ByteSink* sink;
  std::exception_ptr pending;
};

// An exception from the sink cannot pass through libwebp's C code: it is stored in pending and 0
// is returned, which makes WebPEncode fail so that EncodeWebp can rethrow it.
int WriteToSink(const uint8_t* data, size_t size, const WebPPicture* picture) {
  auto* writer = static_cast<SinkWriter*>(picture->custom_ptr);
  try {
    writer->sink->Write(data, size);
    return 1;
  } catch (...) {
    writer->pending = std::current_exception();
    return 0;
  }
}

}  // namespace

// Header check only: the features are read and dropped, and no pixel is decoded.
void CheckWebpHeader(const uint8_t* data, size_t size, const ReadLimits& limits) { Features(data, size, limits); }

DecodedPicture DecodeWebp(const uint8_t* data, size_t size, const ReadLimits& limits) {
  const WebPBitstreamFeatures features = Features(data, size, limits);
  DecodedPicture picture = NewPicture(features.width, features.height, PictureFormat::Webp, limits);
  // Decodes straight into the picture's buffer as BGRA with its row stride; the buffer is stride
  // times height bytes, and a null result means the data could not be decoded.
  if (WebPDecodeBGRAInto(data, size, picture.memory.get(), picture.stride * picture.height,
                         static_cast<int>(picture.stride)) == nullptr) {
    Refuse("damaged WebP data");
  }
  picture.hasAlpha = features.has_alpha;
  const WebPData whole{data, size};
  // Metadata comes from a demuxer over the same bytes. If one cannot be made, the picture is kept
  // without ICC or EXIF.
  if (WebPDemuxer* demux = WebPDemux(&whole)) {
    // Chunks are fetched only when the format flags say they are present.
    const uint32_t flags = WebPDemuxGetI(demux, WEBP_FF_FORMAT_FLAGS);
    if (flags & ICCP_FLAG) picture.icc = Chunk(demux, "ICCP");
    if (flags & EXIF_FLAG) {
      picture.exif = Chunk(demux, "EXIF");
      // Some writers keep JPEG's "Exif\0\0" in front of the TIFF structure.
      if (picture.exif.size() >= 6 && std::memcmp(picture.exif.data(), "Exif\0\0", 6) == 0) {
        picture.exif.erase(picture.exif.begin(), picture.exif.begin() + 6);
      }
    }
    WebPDemuxDelete(demux);
  }
  // Stood upright as a JPEG is, so that the orientation reset on writing holds.
  ApplyOrientation(picture, ExifOrientation(picture.exif), limits);
  return picture;
}

void EncodeWebp(const PictureView& view, const EncodeOptions& options, ByteSink& sink) {
  WebPConfig config;
  if (!WebPConfigInit(&config)) throw RuntimeError(kErrInvalidCall, "cannot encode WebP (library version)");
  config.lossless = 1;
  config.exact = 1;  // transparent pixels keep their colour
  config.method = 1;  // fast, still far smaller than raw
  config.quality = 50;
  WebPPicture picture;
  if (!WebPPictureInit(&picture)) throw RuntimeError(kErrInvalidCall, "cannot encode WebP (library version)");
  struct Guard {
    WebPPicture* p;
    ~Guard() { WebPPictureFree(p); }
  } guard{&picture};
  // With use_argb set, the import keeps exact ARGB values rather than converting to YUV.
  picture.use_argb = 1;
  picture.width = view.width;
  picture.height = view.height;
  const int stride = static_cast<int>(view.stride);
  // Three channels import as BGR, four as BGRA, both with the view's stride. A failed import is
  // reported as out of memory.
  const int imported = view.channels == 4 ? WebPPictureImportBGRA(&picture, view.pixels, stride)
                                          : WebPPictureImportBGR(&picture, view.pixels, stride);
  if (!imported) OutOfMemory();

  // Without ICC or EXIF, the encoder writes straight to the sink. With either, the bitstream is
  // collected in memory first, because the chunks are added by muxing the finished file.
  const bool metadata = !options.icc.empty() || !options.exif.empty();
  WebPMemoryWriter memory;
  WebPMemoryWriterInit(&memory);
  struct MemoryGuard {
    WebPMemoryWriter* m;
    ~MemoryGuard() { WebPMemoryWriterClear(m); }
  } memoryGuard{&memory};
  SinkWriter direct{&sink, nullptr};
  if (metadata) {
    picture.writer = WebPMemoryWrite;
    picture.custom_ptr = &memory;
  } else {
    picture.writer = WriteToSink;
    picture.custom_ptr = &direct;
  }
  // A stored sink exception is rethrown first, so the caller sees the sink's own error rather than
  // libwebp's code.
  if (!WebPEncode(&config, &picture)) {
    if (direct.pending) std::rethrow_exception(direct.pending);
    if (picture.error_code == VP8_ENC_ERROR_OUT_OF_MEMORY) OutOfMemory();
    throw RuntimeError(kErrInvalidCall, "cannot encode WebP (error " + std::to_string(picture.error_code) + ")");
  }
  if (!metadata) return;

  WebPData image{memory.mem, memory.size};
  // With copy_data 0, the mux refers to memory.mem, which memoryGuard keeps alive until after
  // assembly.
  WebPMux* mux = WebPMuxCreate(&image, 0);
  if (mux == nullptr) OutOfMemory();
  struct MuxGuard {
    WebPMux* m;
    ~MuxGuard() { WebPMuxDelete(m); }
  } muxGuard{mux};
  const std::vector<uint8_t> exif = ExifForPaintedPicture(options.exif);
  if (!options.icc.empty()) {
    const WebPData icc{options.icc.data(), options.icc.size()};
    // With copy_data 1, the mux keeps its own copy of each chunk's bytes.
    WebPMuxSetChunk(mux, "ICCP", &icc, 1);
  }
  if (!exif.empty()) {
    const WebPData e{exif.data(), exif.size()};
    WebPMuxSetChunk(mux, "EXIF", &e, 1);
  }
  WebPData out{nullptr, 0};
  if (WebPMuxAssemble(mux, &out) != WEBP_MUX_OK) throw RuntimeError(kErrInvalidCall, "cannot encode WebP (mux)");
  struct OutGuard {
    WebPData* d;
    ~OutGuard() { WebPDataClear(d); }
  } outGuard{&out};
  // The assembled file goes to the sink in one write, and outGuard frees it afterwards.
  sink.Write(out.bytes, out.size);
}

}  // namespace quorvel::codec::detail
