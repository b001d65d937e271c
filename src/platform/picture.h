// Picture objects: a decoded picture with its size in HiMetric units
// (0.01 mm) that can draw itself into a device context.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "platform/gdi.h"

namespace quorvel {

class StdPicture {
 public:
  virtual ~StdPicture() = default;

  // Size in HiMetric units.
  virtual int32_t Width() const = 0;
  virtual int32_t Height() const = 0;

  // Draws the source rectangle (HiMetric, y running bottom-up from the picture's
  // bottom edge) stretched onto the destination rectangle (pixels) of the
  // context's bitmap. (0, Height, Width, -Height) as source draws the whole
  // picture upright. `bounds` is for metafiles and must be null here.
  virtual void Render(HDC hdc, int32_t x, int32_t y, int32_t cx, int32_t cy, int32_t xSrc, int32_t ySrc,
                      int32_t cxSrc, int32_t cySrc, const void* bounds) = 0;
};

using StdPictureRef = std::shared_ptr<StdPicture>;

// HiMetric length of `pixels` on a 96-dpi screen, rounded to nearest
// (1024 px measure 27093).
int32_t PixelsToHiMetric(int32_t pixels);

// A picture held as 32-bit pixels, bytes blue, green, red, alpha (straight,
// not premultiplied), rows top-down.
class BitmapPicture final : public StdPicture {
 public:
  // `bgra` holds width * height * 4 bytes.
  BitmapPicture(int32_t width, int32_t height, std::vector<uint8_t> bgra);
  // Pixels that live in memory owned elsewhere (a decoder's image), kept alive
  // by `owner`, rows `bytesPerLine` apart: no copy is made.
  BitmapPicture(int32_t width, int32_t height, const uint8_t* bgra, size_t bytesPerLine,
                std::shared_ptr<const void> owner);

  int32_t Width() const override { return hiMetricWidth_; }
  int32_t Height() const override { return hiMetricHeight_; }
  void Render(HDC hdc, int32_t x, int32_t y, int32_t cx, int32_t cy, int32_t xSrc, int32_t ySrc, int32_t cxSrc,
              int32_t cySrc, const void* bounds) override;

  int32_t PixelWidth() const { return width_; }
  int32_t PixelHeight() const { return height_; }
  // Row y's pixels: 4 bytes each, blue, green, red, alpha.
  const uint8_t* Row(int32_t y) const { return bgra_ + static_cast<size_t>(y) * bytesPerLine_; }

  // What the file held besides its pixels, to go into a file saved from it:
  // the colour profile (ICC) and EXIF as a TIFF structure; empty when none.
  const std::vector<uint8_t>& Icc() const { return icc_; }
  const std::vector<uint8_t>& Exif() const { return exif_; }
  void SetMetadata(std::vector<uint8_t> icc, std::vector<uint8_t> exif) {
    icc_ = std::move(icc);
    exif_ = std::move(exif);
  }

 private:
  int32_t width_, height_;
  int32_t hiMetricWidth_, hiMetricHeight_;
  const uint8_t* bgra_;
  size_t bytesPerLine_;
  std::shared_ptr<const void> owner_;
  std::vector<uint8_t> icc_, exif_;
};

}  // namespace quorvel
