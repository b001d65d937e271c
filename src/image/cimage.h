// Cimage: a 24-bit top-down bitmap with a memory device context of its own,
// reachable at once through that context (for drawing) and as plain bytes
// (for the effect), and the oil-painting effect on it.
#pragma once

#include <atomic>
#include <functional>
#include <cstdint>
#include <span>
#include <string>

#include "platform/gdi.h"
#include "platform/picture.h"

namespace quorvel {

// The outgoing events of a Cimage, delivered synchronously on the calling thread.
class CimageEvents {
 public:
  virtual ~CimageEvents() = default;
  // Declared for subscribers; nothing raises these two.
  virtual void ProgressStart(bool /*InnerCall*/, const std::string& /*FilterName*/, int32_t /*Reserved*/) {}
  // After each finished row; `Value` is the row's 0-based index.
  virtual void Progressing(int32_t& /*Value*/) {}
  virtual void ProgressEnd(bool /*InnerCall*/, const std::string& /*FilterName*/, int32_t /*Reserved*/) {}
};

class Cimage {
 public:
  Cimage() = default;
  ~Cimage();
  Cimage(const Cimage&) = delete;
  Cimage& operator=(const Cimage&) = delete;

  int32_t Width() const { return width_; }
  int32_t Height() const { return height_; }
  int32_t Stride() const { return stride_; }
  HDC Hdc() const { return hdc_; }
  HBITMAP Handle() const { return handle_; }

  // Makes a new blank image, releasing the old one first. False for a size
  // below 1 or too large for a buffer under 2^31 bytes (nothing changes then),
  // or when the platform cannot make the context or bitmap.
  bool CreateNewImage(int32_t Width, int32_t Height);

  // Copies the image to another device context. A Width or Height of exactly 0
  // means the image's own.
  bool OutPut(HDC OutDC, int32_t X = 0, int32_t Y = 0, int32_t Width = 0, int32_t Height = 0, int32_t SrcX = 0,
              int32_t SrcY = 0, uint32_t dwRop = SRCCOPY);

  // Releases the context and bitmap; does nothing when there are none.
  void DisposeResource();

  // Makes an image of the picture's size in screen pixels and draws the
  // picture upright into it. A null picture leaves everything as it was.
  // True when the picture was drawn.
  bool LoadPictureFromStdPicture(const StdPictureRef& StdPic);

  // Repaints the image in place. Out-of-range parameters are clamped and the
  // clamped values written back. Raises Progressing after every row. False at
  // once for an image without pixels; the engine's memory not to be had is an
  // out-of-memory error that leaves the image as it was and raises no event
  // (one that a Progressing handler throws is passed on as the same error,
  // with the rows reported so far painted). False as well when stopped
  // through the stop flag (see SetStopFlag).
  bool OilPainting(int32_t& BrushSize, int32_t& Smoothness);
  bool OilPainting(int32_t& BrushSize);
  bool OilPainting();

  // The pixel memory: Height * Stride bytes, index 0 the first byte of the top
  // row. Empty when there is no image. A view only: it owns nothing.
  std::span<uint8_t> PixelBytes() const { return pixelBytes_; }

  // Threads OilPainting uses: 0 (the default) for one per processor core, 1
  // for none besides the calling thread. The result does not depend on it.
  void SetThreadCount(int32_t threads) { threads_ = threads < 0 ? 0 : threads; }
  int32_t ThreadCount() const { return threads_; }

  // A flag OilPainting reads between chunks of rows, or null (the default).
  // Once it reads true the call stops: rows already reported by Progressing
  // are final, every row below is as it was, and OilPainting returns false
  // with Stopped() true. The flag must outlive the calls that read it.
  void SetStopFlag(const std::atomic<bool>* stop) { stop_ = stop; }
  // Whether the last OilPainting call was stopped through that flag.
  bool Stopped() const { return stopped_; }

  // The one subscriber of the events, or null.
  void SetEventSink(CimageEvents* sink) { events_ = sink; }

  // For a progress bar that needs no more than a count: with no subscriber
  // and no stop flag, OilPainting calls `count` now and then on the calling
  // thread with how many rows are final so far (rows finish in no set order,
  // which lets every thread copy its own rows out); the last call gives all
  // of them. Null for none.
  void SetRowsFinished(std::function<void(int32_t rows)> count) { rowsFinished_ = std::move(count); }

 private:
  int32_t HiMetricToPixel(const int32_t& length, const bool& horizontal) const;
  void Class_Terminate();

  int32_t width_ = 0;
  int32_t height_ = 0;
  int32_t stride_ = 0;
  HDC hdc_ = 0;
  uint8_t* bits_ = nullptr;
  HBITMAP handle_ = 0;
  HGDIOBJ oldBitmap_ = 0;
  std::span<uint8_t> pixelBytes_;
  CimageEvents* events_ = nullptr;
  int32_t threads_ = 0;
  const std::atomic<bool>* stop_ = nullptr;
  bool stopped_ = false;
  std::function<void(int32_t)> rowsFinished_;
};

}  // namespace quorvel
