// Arbitrary bytes through the checks the reader runs before it decodes: the
// format's signature, the size a header claims against the limits, and
// whether the file can hold the data for that size (JPEG markers and scans,
// BMP rows and RLE data, GIF screen and first frame, PNG chunks, TIFF
// directories). They allocate no pixels, so the default limits are used as
// well as a small one. The same bytes also go through the check made on the
// start of a larger file.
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
    // The same bytes as the start of a larger file: only a size over a limit
    // may be refused from them.
    try {
      quorvel::codec::CheckPictureStart(data, size, static_cast<int64_t>(size) + 4096, limits);
    } catch (const quorvel::codec::PictureTooLarge&) {
    } catch (const quorvel::RuntimeError& e) {
      if (e.Number() != quorvel::kErrInvalidPicture) __builtin_trap();
    }
  }
  return 0;
}
