#include "image/cimage.h"

#include <cmath>
#include <new>

#include "image/oil_fast.h"
#include "image/oil_params.h"
#include "platform/errors.h"
#include "platform/screen.h"

namespace quorvel {

Cimage::~Cimage() { Class_Terminate(); }

void Cimage::Class_Terminate() { DisposeResource(); }

bool Cimage::CreateNewImage(int32_t Width, int32_t Height) {
  if (Width < 1 || Height < 1) return false;
  // The byte count is formed in 64 bits: a size whose buffer would not fit is
  // refused here, before anything is released, instead of wrapping to a small buffer.
  if (!DibFits(Width, Height)) return false;
  DisposeResource();
  stride_ = static_cast<int32_t>(DibStride(Width));

  const BITMAPINFOHEADER header = TopDownDibHeader(Width, Height);

  const HDC screen = GetDC(0);
  hdc_ = CreateCompatibleDC(screen);
  ReleaseDC(0, screen);
  // Without a context the bitmap could never be released: give up here.
  if (hdc_ == 0) return false;

  void* bits = nullptr;
  handle_ = CreateDIBSection(hdc_, &header, DIB_RGB_COLORS, &bits, 0, 0);
  bits_ = static_cast<uint8_t*>(bits);
  if (handle_ == 0) return false;
  oldBitmap_ = SelectObject(hdc_, handle_);
  height_ = Height;
  width_ = Width;
  pixelBytes_ = std::span<uint8_t>(bits_, static_cast<size_t>(stride_) * static_cast<size_t>(height_));
  return true;
}

bool Cimage::OutPut(HDC OutDC, int32_t X, int32_t Y, int32_t Width, int32_t Height, int32_t SrcX, int32_t SrcY,
                    uint32_t dwRop) {
  if (Width == 0) Width = width_;
  if (Height == 0) Height = height_;
  return BitBlt(OutDC, X, Y, Width, Height, hdc_, SrcX, SrcY, dwRop) != 0;
}

void Cimage::DisposeResource() {
  if (hdc_ == 0) return;
  SelectObject(hdc_, oldBitmap_);
  DeleteDC(hdc_);
  DeleteObject(handle_);
  pixelBytes_ = {};
  width_ = height_ = 0;
  handle_ = oldBitmap_ = 0;
  bits_ = nullptr;
  hdc_ = 0;
}

int32_t Cimage::HiMetricToPixel(const int32_t& length, const bool& horizontal) const {
  const float twips = horizontal ? Screen().TwipsPerPixelX : Screen().TwipsPerPixelY;
  // The product is formed in 64 bits: the same as 32-bit arithmetic wherever
  // that does not wrap, and still right for lengths beyond it.
  const int64_t product = int64_t{length} * 1440;
  const double pixels = static_cast<double>(product) / 2540.0 / static_cast<double>(twips);
  // Round half to even (the default rounding mode), and saturate.
  const double rounded = std::nearbyint(pixels);
  if (!(rounded >= INT32_MIN)) return INT32_MIN;  // also NaN
  if (rounded > INT32_MAX) return INT32_MAX;
  return static_cast<int32_t>(rounded);
}

bool Cimage::LoadPictureFromStdPicture(const StdPictureRef& StdPic) {
  if (!StdPic) return false;
  const int32_t w = HiMetricToPixel(StdPic->Width(), true);
  const int32_t h = HiMetricToPixel(StdPic->Height(), false);
  if (!CreateNewImage(w, h)) return false;
  // Height, Width, Height: the size is read again for the call, in this order.
  const int32_t ySrc = StdPic->Height();
  const int32_t cxSrc = StdPic->Width();
  const int32_t cySrc = -StdPic->Height();
  StdPic->Render(hdc_, 0, 0, w, h, 0, ySrc, cxSrc, cySrc, nullptr);
  return true;
}

bool Cimage::OilPainting() {
  int32_t brush = oil::kBrushDefault;
  return OilPainting(brush);
}

bool Cimage::OilPainting(int32_t& BrushSize) {
  int32_t smoothness = oil::kSmoothDefault;
  return OilPainting(BrushSize, smoothness);
}

bool Cimage::OilPainting(int32_t& BrushSize, int32_t& Smoothness) {
  stopped_ = false;
  if (width_ < 1 || height_ < 1 || pixelBytes_.empty()) return false;

  BrushSize = oil::ClampBrush(BrushSize);
  Smoothness = oil::ClampSmooth(Smoothness);

  const oil::Frame frame{width_, height_, stride_};
  // With nobody to tell, rows are not reported, and the engine's threads
  // copy finished rows out as they come.
  oil::RowDone rowDone;
  if (events_ != nullptr) {
    rowDone = [this](int32_t y) {
      if (events_ == nullptr) return;
      // The subscriber gets its own copy of the row index: whatever it writes
      // there cannot steer the scan.
      int32_t value = y;
      events_->Progressing(value);
    };
  }
  try {
    // In place: the engine keeps what it still has to read, and takes all its
    // memory before it writes the first pixel.
    oil::FastSettings settings;
    settings.threads = threads_;
    settings.stop = stop_;
    settings.rowsFinished = rowsFinished_;
    stopped_ = !oil::PaintFast(bits_, bits_, frame, BrushSize, Smoothness, rowDone, settings);
  } catch (const std::bad_alloc&) {
    throw RuntimeError(kErrOutOfMemory, "Out of memory");
  }
  return !stopped_;
}

}  // namespace quorvel
