// Picture files made byte by byte in memory for the codec tests: small valid
// pictures of each kind the BMP reader must handle, and hostile files whose
// headers claim far more than their bytes hold.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::testing {

inline void Le16(std::string& s, uint32_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}
inline void Le32(std::string& s, uint32_t v) {
  Le16(s, v & 0xFFFF);
  Le16(s, v >> 16);
}
inline void Be16(std::string& s, uint32_t v) {
  s += static_cast<char>((v >> 8) & 0xFF);
  s += static_cast<char>(v & 0xFF);
}
inline void Be32(std::string& s, uint32_t v) {
  Be16(s, v >> 16);
  Be16(s, v & 0xFFFF);
}

// ---- BMP -----------------------------------------------------------------

struct BmpParts {
  int32_t width = 1, height = 1;  // height < 0: top-down
  int bpp = 24;
  uint32_t compression = 0;
  uint32_t headerSize = 40;         // 12 (core), 40, 52, 56, 108, 124
  std::vector<uint32_t> masks = {};      // after a 40-byte header, or inside a longer one
  std::vector<uint32_t> palette = {};    // 0x00RRGGBB entries
  uint32_t colorsUsed = 0;
  std::string pixels = {};               // as stored: rows, or RLE data
  int64_t offBits = -1;                  // where the pixels begin; -1: right after the palette
};

inline std::string Bmp(const BmpParts& b) {
  const size_t entry = b.headerSize == 12 ? 3 : 4;
  const size_t masksAfter = b.headerSize == 40 ? 4 * b.masks.size() : 0;
  const uint32_t pixelsAt = static_cast<uint32_t>(14 + b.headerSize + masksAfter + entry * b.palette.size());
  std::string s = "BM";
  Le32(s, pixelsAt + static_cast<uint32_t>(b.pixels.size()));
  Le32(s, 0);
  Le32(s, b.offBits >= 0 ? static_cast<uint32_t>(b.offBits) : pixelsAt);
  Le32(s, b.headerSize);
  if (b.headerSize == 12) {
    Le16(s, static_cast<uint32_t>(b.width));
    Le16(s, static_cast<uint32_t>(b.height));
    Le16(s, 1);
    Le16(s, static_cast<uint32_t>(b.bpp));
  } else {
    Le32(s, static_cast<uint32_t>(b.width));
    Le32(s, static_cast<uint32_t>(b.height));
    Le16(s, 1);
    Le16(s, static_cast<uint32_t>(b.bpp));
    Le32(s, b.compression);
    Le32(s, static_cast<uint32_t>(b.pixels.size()));
    Le32(s, 2835);
    Le32(s, 2835);
    Le32(s, b.colorsUsed);
    Le32(s, 0);
    std::string rest;  // fields after the first 40 bytes: masks first
    if (b.headerSize > 40) {
      for (size_t i = 0; i < 4; ++i) Le32(rest, i < b.masks.size() ? b.masks[i] : 0);
      rest.resize(b.headerSize - 40, '\0');
    } else {
      for (uint32_t m : b.masks) Le32(rest, m);
    }
    s += rest;
  }
  for (uint32_t c : b.palette) {
    s += static_cast<char>(c & 0xFF);
    s += static_cast<char>((c >> 8) & 0xFF);
    s += static_cast<char>((c >> 16) & 0xFF);
    if (entry == 4) s += '\0';
  }
  return s + b.pixels;
}

// A valid RLE8 picture of one colour: each row in runs of 255, then an end of line.
inline std::string FlatRle8Bmp(int32_t width, int32_t height) {
  std::string row;
  for (int32_t left = width; left > 0; left -= 255) {
    row += static_cast<char>(left > 255 ? 255 : left);
    row += '\x01';
  }
  row += std::string("\0\0", 2);
  std::string data;
  data.reserve(row.size() * size_t(height) + 2);
  for (int32_t y = 0; y < height; ++y) data += row;
  data += std::string("\0\x01", 2);
  BmpParts b;
  b.width = width;
  b.height = height;
  b.bpp = 8;
  b.compression = 1;
  b.palette = {0x000000, 0x3070B0};
  b.pixels = data;
  return Bmp(b);
}

// ---- JPEG ----------------------------------------------------------------

inline std::string JpegSegment(uint8_t marker, const std::string& payload) {
  std::string s = "\xFF";
  s += static_cast<char>(marker);
  Be16(s, static_cast<uint32_t>(payload.size() + 2));
  return s + payload;
}

// A frame of `components` components, the first sampled 2 x 2, the rest 1 x 1.
inline std::string JpegFrame(uint8_t marker, uint16_t width, uint16_t height, int components = 3) {
  std::string p = "\x08";
  Be16(p, height);
  Be16(p, width);
  p += static_cast<char>(components);
  for (int c = 0; c < components; ++c) {
    p += static_cast<char>(c + 1);
    p += c == 0 && components > 1 ? '\x22' : '\x11';
    p += '\0';
  }
  return JpegSegment(marker, p);
}

inline std::string JpegScan(int components, int ss, int se) {
  std::string p;
  p += static_cast<char>(components);
  for (int c = 0; c < components; ++c) {
    p += static_cast<char>(c + 1);
    p += '\0';
  }
  p += static_cast<char>(ss);
  p += static_cast<char>(se);
  p += '\0';
  return JpegSegment(0xDA, p);
}

inline std::string JpegTables() {
  std::string dqt(1, '\0');
  dqt += std::string(64, '\x01');
  // One DC code and one AC code, each one bit long.
  std::string dht = std::string("\x00", 1) + std::string("\x01", 1) + std::string(15, '\0') + std::string("\x00", 1);
  std::string dhtAc = std::string("\x10", 1) + std::string("\x01", 1) + std::string(15, '\0') + std::string("\x00", 1);
  return JpegSegment(0xDB, dqt) + JpegSegment(0xC4, dht) + JpegSegment(0xC4, dhtAc);
}

// SOI, tables, a frame with one scan of `data` bytes, EOI.
inline std::string JpegWithBody(uint8_t sof, uint16_t width, uint16_t height, size_t data, int components = 3) {
  return std::string("\xFF\xD8", 2) + JpegTables() + JpegFrame(sof, width, height, components) +
         JpegScan(components, 0, sof == 0xC2 || sof == 0xCA ? 0 : 63) + std::string(data, '\x55') +
         std::string("\xFF\xD9", 2);
}

// ---- GIF -----------------------------------------------------------------

// A logical screen of the given size holding one 1 x 1 frame: 35 bytes.
inline std::string TinyGif(uint16_t screenWidth, uint16_t screenHeight) {
  std::string s = "GIF89a";
  Le16(s, screenWidth);
  Le16(s, screenHeight);
  s += std::string("\x80\x00\x00", 3);                  // a global table of 2 colours
  s += std::string("\xFF\x00\x00\x00\x00\xFF", 6);      // red, blue
  s += '\x2C';
  Le16(s, 0);
  Le16(s, 0);
  Le16(s, 1);
  Le16(s, 1);
  s += '\0';
  // Minimum code size 2; codes clear (4), 0, end (5) in 3 bits each.
  s += std::string("\x02\x02\x44\x01\x00", 5);
  s += '\x3B';
  return s;
}

// ---- PNG -----------------------------------------------------------------

inline uint32_t Crc32(const std::string& bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

inline std::string PngChunk(const std::string& type, const std::string& data) {
  std::string s;
  Be32(s, static_cast<uint32_t>(data.size()));
  s += type + data;
  Be32(s, Crc32(type + data));
  return s;
}

// An 8-bit RGB header claiming width x height, with `idat` bytes of data.
inline std::string PngClaiming(uint32_t width, uint32_t height, size_t idat) {
  std::string ihdr;
  Be32(ihdr, width);
  Be32(ihdr, height);
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1A\n", 8) + PngChunk("IHDR", ihdr) + PngChunk("IDAT", std::string(idat, 'x')) +
         PngChunk("IEND", "");
}

// A PNG of raw scanlines (each with its filter byte), the data in stored
// (uncompressed) deflate blocks; `chunksBefore` go between IHDR and IDAT.
inline std::string PngOf(uint32_t width, uint32_t height, int depth, int colourType, const std::string& scanlines,
                         const std::string& chunksBefore = {}) {
  std::string ihdr;
  Be32(ihdr, width);
  Be32(ihdr, height);
  ihdr += static_cast<char>(depth);
  ihdr += static_cast<char>(colourType);
  ihdr += std::string(3, '\0');
  std::string z("\x78\x01", 2);
  for (size_t at = 0; at == 0 || at < scanlines.size(); at += 65535) {
    const size_t n = std::min<size_t>(65535, scanlines.size() - at);
    z += at + n >= scanlines.size() ? '\x01' : '\0';
    Le16(z, static_cast<uint32_t>(n));
    Le16(z, static_cast<uint32_t>(~n & 0xFFFF));
    z += scanlines.substr(at, n);
  }
  uint32_t a = 1, b = 0;
  for (unsigned char c : scanlines) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  Be32(z, b << 16 | a);
  return std::string("\x89PNG\r\n\x1A\n", 8) + PngChunk("IHDR", ihdr) + chunksBefore + PngChunk("IDAT", z) +
         PngChunk("IEND", "");
}

// ---- WebP ----------------------------------------------------------------

// An extended (VP8X) WebP whose canvas claims width x height, and no image.
inline std::string WebpClaiming(uint32_t width, uint32_t height) {
  std::string body = "WEBPVP8X";
  Le32(body, 10);
  body += std::string(4, '\0');  // no alpha, animation or metadata
  for (const uint32_t side : {width - 1, height - 1})
    for (int k = 0; k < 3; ++k) body += static_cast<char>(side >> (8 * k) & 0xFF);
  std::string riff = "RIFF";
  Le32(riff, static_cast<uint32_t>(body.size()));
  return riff + body;
}

// ---- TIFF ----------------------------------------------------------------

// A little-endian greyscale TIFF claiming width x height in one strip of
// `strip` bytes (`samples` first, then zeros), stored with the given compression.
inline std::string TiffClaiming(uint32_t width, uint32_t height, uint16_t compression, uint32_t strip,
                                const std::string& samples = {}) {
  struct Entry {
    uint16_t tag, type;
    uint32_t value;
  };
  const uint32_t dataAt = 8;
  const Entry entries[] = {
      {256, 4, width}, {257, 4, height}, {258, 3, 8},  {259, 3, compression}, {262, 3, 1},
      {273, 4, dataAt}, {277, 3, 1},    {278, 4, height}, {279, 4, strip},
  };
  std::string s = std::string("II*\0", 4);
  Le32(s, dataAt + strip);  // the directory follows the strip
  s += samples.substr(0, strip) + std::string(strip - std::min<size_t>(strip, samples.size()), '\0');
  Le16(s, sizeof entries / sizeof entries[0]);
  for (const Entry& e : entries) {
    Le16(s, e.tag);
    Le16(s, e.type);
    Le32(s, 1);
    if (e.type == 3) {
      Le16(s, e.value);
      Le16(s, 0);
    } else {
      Le32(s, e.value);
    }
  }
  Le32(s, 0);
  return s;
}

struct TiffEntry {
  uint16_t tag, type;  // type 3 (SHORT) or 4 (LONG)
  std::vector<uint32_t> values;
};

// A little-endian TIFF: `data` right after the header (at offset 8), then
// one directory of `entries` (in tag order), values too long for an entry
// after it.
inline std::string Tiff(const std::vector<TiffEntry>& entries, const std::string& data) {
  std::string s("II*\0", 4);
  const uint32_t ifd = static_cast<uint32_t>(8 + data.size() + data.size() % 2);
  Le32(s, ifd);
  s += data;
  s.resize(ifd, '\0');
  std::string rest;
  const uint32_t restAt = ifd + 2 + 12 * static_cast<uint32_t>(entries.size()) + 4;
  Le16(s, static_cast<uint32_t>(entries.size()));
  for (const TiffEntry& e : entries) {
    Le16(s, e.tag);
    Le16(s, e.type);
    Le32(s, static_cast<uint32_t>(e.values.size()));
    std::string values;
    for (uint32_t v : e.values) e.type == 3 ? Le16(values, v) : Le32(values, v);
    if (values.size() <= 4) {
      s += values + std::string(4 - values.size(), '\0');
    } else {
      Le32(s, restAt + static_cast<uint32_t>(rest.size()));
      rest += values;
    }
  }
  Le32(s, 0);
  return s + rest;
}

// ---- Hostile files made of the pieces above ------------------------------

inline std::string ProgressiveWithEmptyScans(int scans) {
  std::string s = std::string("\xFF\xD8", 2) + JpegTables() + JpegFrame(0xC2, 16, 16, 1) + JpegScan(1, 0, 0) +
                  std::string(8, '\x55');
  for (int i = 0; i < scans; ++i) s += JpegScan(1, 1, 63);
  return s + "\xFF\xD9";
}

// A progressive frame of width x height behind a stuffed zero (FF 00)
// between segments, which libjpeg skips as stray bytes, the two bytes after
// it a "length" that spans that frame; a sound 16 x 16 picture follows.
inline std::string JpegBehindStrayBytes(uint16_t width, uint16_t height) {
  const std::string hidden = JpegTables() + JpegFrame(0xC2, width, height) + JpegScan(3, 0, 0) + std::string(300, '\x55');
  std::string s("\xFF\xD8\xFF\x00", 4);
  Be16(s, static_cast<uint32_t>(hidden.size() + 2));
  return s + hidden + JpegWithBody(0xC0, 16, 16, 100).substr(2);
}

inline std::string JpegAfterAppSegments(size_t bytes, uint16_t width, uint16_t height) {
  std::string s("\xFF\xD8", 2);
  for (size_t done = 0; done < bytes; done += 65533) s += JpegSegment(0xEF, std::string(65533, 'a'));
  return s + JpegWithBody(0xC0, width, height, 200).substr(2);
}

inline std::string RleBmpClaiming(int32_t width, int32_t height, size_t bytes) {
  BmpParts b;
  b.width = width;
  b.height = height;
  b.bpp = 8;
  b.compression = 1;
  b.palette = {0, 0xFFFFFF};
  for (size_t i = 0; i < bytes / 2; ++i) b.pixels += std::string("\xFF\x01", 2);
  return Bmp(b);
}

inline std::string BmpHeaderClaiming(int32_t width, int32_t height) {
  BmpParts b;
  b.width = width;
  b.height = height;
  b.pixels = std::string(16, '\0');
  return Bmp(b);
}

}  // namespace quorvel::testing
