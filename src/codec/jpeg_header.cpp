// The JPEG header check: a walk over the file's markers before any decoder
// sees it. No decoder library is needed here.
#include <algorithm>
#include <cstring>

#include "codec/codec_internal.h"

namespace quorvel::codec::detail {
namespace {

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
    // A stuffed zero between segments is two stray bytes to libjpeg, not a
    // marker with a length: skipping a length here would hide the segments
    // behind it from this walk while libjpeg decodes them.
    if (marker == 0x00) continue;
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
      if (++w.scans > kMaxJpegScans) Refuse("too many JPEG scans (more than " + std::to_string(kMaxJpegScans) + ")");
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

}  // namespace

void CheckJpegHeader(const uint8_t* data, size_t size, const ReadLimits& limits) {
  CheckWalk(WalkJpeg(data, size), limits);
}

}  // namespace quorvel::codec::detail
