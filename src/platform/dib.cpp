// The size rules of 24-bit device-independent bitmaps, the same whatever
// system draws them.
#include "platform/gdi.h"

namespace quorvel {

// Rows are padded to a multiple of four bytes: width 5 gives 15, rounded to 16. The result is -1
// for a width below 1 or a stride past INT32_MAX.
int64_t DibStride(int64_t width) {
  if (width < 1) return -1;
  const int64_t stride = (3 * width + 3) & ~int64_t{3};
  return stride > INT32_MAX ? -1 : stride;
}

// The height is bounded so stride * height, the pixel data's size, stays within INT32_MAX.
bool DibFits(int64_t width, int64_t height) {
  const int64_t stride = DibStride(width);
  return stride > 0 && height >= 1 && height <= INT32_MAX / stride;
}

bool DibHeaderSize(const BITMAPINFOHEADER& header, int64_t& width, int64_t& height) {
  // A header of at least 40 bytes, one plane, 24 bits and no compression is accepted.
  if (header.biSize < sizeof(uint32_t) * 10 || header.biPlanes != 1 || header.biBitCount != 24 ||
      header.biCompression != BI_RGB) {
    return false;
  }
  width = header.biWidth;
  // A negative height marks top-down rows; only its magnitude counts.
  height = header.biHeight < 0 ? -int64_t{header.biHeight} : int64_t{header.biHeight};
  return DibFits(width, height);
}

BITMAPINFOHEADER TopDownDibHeader(int32_t width, int32_t height) {
  BITMAPINFOHEADER header;
  header.biSize = sizeof(BITMAPINFOHEADER);
  header.biWidth = width;
  header.biHeight = -height;
  header.biPlanes = 1;
  header.biBitCount = 24;
  header.biCompression = BI_RGB;
  // biSizeImage is left unset when the size does not fit.
  if (DibFits(width, height)) header.biSizeImage = static_cast<uint32_t>(DibStride(width) * height);
  return header;
}

}  // namespace quorvel
