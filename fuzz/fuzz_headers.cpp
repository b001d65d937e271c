// Arbitrary bytes through the checks the reader runs before it decodes: the
// format's signature, the size a header claims against the limits, and
// whether the file can hold the data for that size (JPEG markers and scans,
// BMP rows and RLE data, GIF screen and first frame, PNG chunks, TIFF
// directories). They allocate no pixels, so the default limits are used as
// well as a small one.
#include <cstdint>

#include "codec/picture_reader.h"
#include "platform/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (const quorvel::codec::ReadLimits& limits :
       {quorvel::codec::ReadLimits{}, quorvel::codec::ReadLimits{.maxPixels = 1 << 16, .maxBufferBytes = 1 << 18}}) {
    try {
      quorvel::codec::CheckPictureHeader(data, size, limits);
    } catch (const quorvel::RuntimeError&) {
      // A refusal is the expected answer to most inputs.
    }
  }
  return 0;
}
