// Headers that claim more than a file can hold, or more than the program
// accepts, are refused by their numbers before any pixel memory is taken.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/errors.h"
#include "platform/picture_loader.h"

namespace quorvel {
namespace {

// Reads the whole file in binary mode, so the header bytes that the helpers below patch reach them
// unchanged.
std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(QUORVEL_TEST_DATA) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes v little-endian into s[at..at+3]. A negative v goes in as its two's-complement bits, so
// -100000 is stored as 0xFFFE7960. There is no bounds check: s must already hold at + 4 bytes.
void PutLE32(std::string& s, size_t at, int32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xFF);
}
// Low byte first, as the GIF header stores its sizes.
void PutLE16(std::string& s, size_t at, uint16_t v) {
  s[at] = static_cast<char>(v & 0xFF);
  s[at + 1] = static_cast<char>(v >> 8);
}
// A JPEG with its frame header claiming w x h.
std::string JpegClaiming(uint16_t w, uint16_t h) {
  std::string s = Fixture("jpeg_data_named.bmp");
  // Finds the first baseline frame marker. After it come two length bytes and one precision byte,
  // then height and width, each big-endian, at +5 and +7.
  const size_t sof = s.find("\xFF\xC0");
  s[sof + 5] = static_cast<char>(h >> 8);
  s[sof + 6] = static_cast<char>(h & 0xFF);
  s[sof + 7] = static_cast<char>(w >> 8);
  s[sof + 8] = static_cast<char>(w & 0xFF);
  return s;
}
std::string BmpClaiming(int32_t w, int32_t h) {
  std::string s = Fixture("bmp24_5x2.bmp");
  // In a BMP the 14-byte file header and the 4-byte info size come first, so width sits at offset
  // 18 and height at 22.
  PutLE32(s, 18, w);
  PutLE32(s, 22, h);
  return s;
}
std::string GifScreen(uint16_t w, uint16_t h) {
  std::string s = Fixture("gif_transparent_16x16.gif");
  // After the 6-byte signature, the GIF logical screen width and height are stored at offsets 6
  // and 8.
  PutLE16(s, 6, w);
  PutLE16(s, 8, h);
  return s;
}

// ru_maxrss is a high-water mark, so the difference taken after the loop grows only if some case
// raised the peak.
long PeakRssKb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST(Limits, LargestAcceptedPictureIsA24BitBufferUnder2GiB) {
  EXPECT_TRUE(PictureSizeAccepted(16384, 16384));
  // The largest square: 26754 rows of 80264 bytes make 2,147,383,056 bytes.
  EXPECT_TRUE(PictureSizeAccepted(26754, 26754));
  // 26755 pixels make 80265 bytes, padded to 80268; 80268 x 26755 = 2,147,570,340, which is over
  // 2^31 - 1.
  EXPECT_FALSE(PictureSizeAccepted(26755, 26755));
  // One row: 715827881 pixels take 2,147,483,644 bytes; one more pixel passes 2^31 - 1.
  EXPECT_TRUE(PictureSizeAccepted(715827881, 1));
  EXPECT_FALSE(PictureSizeAccepted(715827882, 1));
  EXPECT_FALSE(PictureSizeAccepted(100000, 100000));
  // A zero width is refused even though the byte count, 0, is tiny.
  EXPECT_FALSE(PictureSizeAccepted(0, 5));
}

TEST(Limits, OversizedOrImpossibleHeadersAreRefusedByTheirNumbers) {
  const long before = PeakRssKb();
  const struct {
    const char* what;
    std::string bytes;
    const char* reason;
  } cases[] = {
      {"BMP 100000 x 100000", BmpClaiming(100000, 100000), "too large: 100000 x 100000"},
      {"BMP negative width", BmpClaiming(-100000, 5), "invalid BMP picture size"},
      {"BMP 20000 x 20000 in 86 bytes", BmpClaiming(20000, 20000), "file too short for the 20000 x 20000"},
      {"BMP 20000 x -20000 in 86 bytes", BmpClaiming(20000, -20000), "file too short"},
      {"JPEG 65000 x 65000", JpegClaiming(65000, 65000), "too large: 65000 x 65000"},
      {"JPEG 20000 x 30000 in 776 bytes", JpegClaiming(20000, 30000), "JPEG data too short for its 20000 x 30000"},
      {"GIF screen 65535 x 65535", GifScreen(65535, 65535), ""},
  };
  // Each case must throw with kErrInvalidPicture, and its text must contain the reason. find("")
  // returns 0, so the GIF case with an empty reason checks only the number.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      LoadPictureFromBytes(c.bytes, "claim");
      ADD_FAILURE() << "loaded";
    } catch (const RuntimeError& e) {
      EXPECT_EQ(e.Number(), kErrInvalidPicture);
      EXPECT_NE(e.Text().find(c.reason), std::string::npos) << e.Text();
    }
  }
  // None of them came near its claimed size in memory.
  EXPECT_LT(PeakRssKb() - before, 200 * 1024);
}

TEST(Limits, ALowerByteLimitRefusesPicturesAboveIt) {
  // 32 x 24 pixels at 3 bytes each need 2304 bytes, above 1000. The 5 x 2 BMP needs two rows of 15
  // bytes padded to 16, 32 bytes in all.
  SetPictureByteLimit(1000);
  EXPECT_THROW(LoadPictureFromBytes(JpegClaiming(32, 24), "small limit"), RuntimeError);  // 96 x 24 = 2304 bytes
  EXPECT_NO_THROW(LoadPictureFromBytes(Fixture("bmp24_5x2.bmp"), "tiny"));
  // Puts the limit back at INT32_MAX, the bound that the first test's numbers assume.
  SetPictureByteLimit(INT32_MAX);
  EXPECT_NO_THROW(LoadPictureFromBytes(JpegClaiming(32, 24), "normal limit"));
}

}  // namespace
}  // namespace quorvel
