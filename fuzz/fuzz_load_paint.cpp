// Arbitrary bytes through the window's whole path: decode, measure, draw into
// a new image, paint. The first two bytes choose the brush and smoothness;
// the rest is the file.
//
// Pictures are capped at 1 MB of pixels here so that every run stays quick;
// the cap exercises the same refusal path as the real 2 GiB limit.
#include <cstdint>
#include <cstring>
#include <string>

#include "image/cimage.h"
#include "platform/errors.h"
#include "platform/picture_loader.h"

namespace {

struct Setup {
  Setup() { quorvel::SetPictureByteLimit(1 << 20); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup setup;
  if (size < 2) return 0;
  int32_t brush = 1 + data[0] % 8;
  int32_t smoothness = data[1];
  const std::string file(reinterpret_cast<const char*>(data + 2), size - 2);
  try {
    quorvel::Cimage image;
    if (image.LoadPictureFromStdPicture(quorvel::LoadPictureFromBytes(file, "input"))) {
      image.OilPainting(brush, smoothness);
    }
  } catch (const quorvel::RuntimeError&) {
    // A refused picture is the expected answer to most inputs.
  }
  return 0;
}
