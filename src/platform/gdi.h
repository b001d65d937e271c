// Device contexts and bitmaps.
//
// Objects are named by 32-bit handles; 0 is the null handle. A handle is never
// reused, so one that was deleted (or never existed) is refused by every call
// instead of reaching freed memory. Bitmaps are 24-bit, 3 bytes per pixel in
// the order blue, green, red, rows top-down, each row padded to a multiple of
// 4 bytes. A device context draws into the bitmap selected into it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvel {

using HANDLE = uint32_t;
using HDC = uint32_t;
using HBITMAP = uint32_t;
using HGDIOBJ = uint32_t;
using HWND = uint32_t;

constexpr uint32_t SRCCOPY = 0x00CC0020;
constexpr uint32_t DIB_RGB_COLORS = 0;
constexpr uint32_t BI_RGB = 0;

struct BITMAPINFOHEADER {
  uint32_t biSize = 0;
  int32_t biWidth = 0;
  int32_t biHeight = 0;  // negative: rows top-down
  uint16_t biPlanes = 0;
  uint16_t biBitCount = 0;
  uint32_t biCompression = 0;
  uint32_t biSizeImage = 0;
  int32_t biXPelsPerMeter = 0;
  int32_t biYPelsPerMeter = 0;
  uint32_t biClrUsed = 0;
  uint32_t biClrImportant = 0;
};

// The screen's device context (hwnd 0). It has no pixels of its own here: it only
// serves as the model for CreateCompatibleDC.
HDC GetDC(HWND hwnd);
int32_t ReleaseDC(HWND hwnd, HDC hdc);

// A new memory device context holding a 1 x 1 stock bitmap. 0 on failure.
HDC CreateCompatibleDC(HDC model);

// A 24-bit bitmap of biWidth x |biHeight| pixels whose zero-filled memory the
// caller reads and writes through *bits. Rows are top-down whatever the sign of
// biHeight. 0 (and *bits = nullptr) when the header is not a 24-bit BI_RGB one,
// the size is not positive, the buffer would not fit in 2^31 bytes, or memory runs out.
HBITMAP CreateDIBSection(HDC hdc, const BITMAPINFOHEADER* header, uint32_t usage, void** bits,
                         HANDLE section, uint32_t offset);

// Selects a bitmap into a device context and returns the one it held before;
// 0 when either handle is invalid or the bitmap is already selected elsewhere.
HGDIOBJ SelectObject(HDC hdc, HGDIOBJ object);

// Copies a rectangle from the source context's bitmap to the destination's,
// clipped to both. Only SRCCOPY is supported. Returns 0 for a null or stale
// context or another raster operation; a width or height <= 0 copies nothing.
int32_t BitBlt(HDC dest, int32_t x, int32_t y, int32_t width, int32_t height, HDC src,
               int32_t srcX, int32_t srcY, uint32_t rop);

// Deleting a bitmap that is still selected into a context fails (returns 0),
// so a context never draws into freed memory.
int32_t DeleteDC(HDC hdc);
int32_t DeleteObject(HGDIOBJ object);

// True for a live memory device context.
bool IsMemoryDC(HDC hdc);

// The pixel memory a device context draws into: its selected bitmap.
struct Surface {
  uint8_t* bits = nullptr;
  int32_t width = 0;
  int32_t height = 0;
  int32_t stride = 0;
  explicit operator bool() const { return bits != nullptr; }
};

// The surface of a memory context's selected bitmap; empty for an invalid
// handle, the screen context or the stock bitmap.
Surface GetDCSurface(HDC hdc);

// Bytes per row of a 24-bit row `width` pixels wide, or -1 if
// stride * height would not fit in 2^31 - 1 bytes.
int64_t DibStride(int64_t width);
// The longest side a picture object describes: its size in HiMetric units
// (2540 to the inch against 96 pixels) must fit 32 bits.
inline constexpr int64_t kMaxPictureSide = (int64_t{INT32_MAX} * 96 - 48) / 2540;
bool DibFits(int64_t width, int64_t height);
// The width and height (rows either way) of what `header` asks for, when it
// is a 24-bit uncompressed bitmap whose buffer fits; false otherwise.
bool DibHeaderSize(const BITMAPINFOHEADER& header, int64_t& width, int64_t& height);
// The header of a 24-bit uncompressed bitmap of `width` x `height` pixels,
// rows top-down; its image size is 0 (allowed uncompressed) when the buffer
// would not fit.
BITMAPINFOHEADER TopDownDibHeader(int32_t width, int32_t height);

namespace gdi_testing {
// Live device contexts and bitmaps, stock objects excluded.
size_t LiveObjects();
// Make the next call of the named function fail as the platform would.
void FailNextCreateCompatibleDC();
void FailNextCreateDIBSection();
}  // namespace gdi_testing

}  // namespace quorvel
