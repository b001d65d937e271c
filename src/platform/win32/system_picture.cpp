#include "platform/win32/system_picture.h"

#include <windows.h>
#include <ocidl.h>
#include <olectl.h>

#include <cstring>

#include "codec/codec_internal.h"
#include "platform/errors.h"
#include "platform/gdi.h"

namespace quorvel::win32 {
namespace {

// An IPicture with its HiMetric size, drawn by the system into our device
// contexts, which are the system's own here.
class SystemPicture final : public StdPicture {
 public:
  explicit SystemPicture(IPicture* picture) : picture_(picture) {
    picture_->get_Width(&width_);
    picture_->get_Height(&height_);
  }
  ~SystemPicture() override { picture_->Release(); }
  SystemPicture(const SystemPicture&) = delete;
  SystemPicture& operator=(const SystemPicture&) = delete;

  int32_t Width() const override { return width_; }
  int32_t Height() const override { return height_; }

  void Render(HDC hdc, int32_t x, int32_t y, int32_t cx, int32_t cy, int32_t xSrc, int32_t ySrc, int32_t cxSrc,
              int32_t cySrc, const void* bounds) override {
    if (bounds != nullptr || !IsMemoryDC(hdc)) throw RuntimeError(kErrInvalidCall, "Invalid procedure call or argument");
    if (!GetDCSurface(hdc)) return;  // only the stock bitmap: nothing to draw into
    if (cx == 0 || cy == 0 || cxSrc == 0 || cySrc == 0) return;
    const auto native = reinterpret_cast<::HDC>(static_cast<intptr_t>(static_cast<int32_t>(hdc)));
    const HRESULT hr = picture_->Render(native, x, y, cx, cy, xSrc, ySrc, cxSrc, cySrc, nullptr);
    GdiFlush();
    if (FAILED(hr)) throw RuntimeError(kErrInvalidCall, "Invalid procedure call or argument");
  }

 private:
  IPicture* picture_;
  OLE_XSIZE_HIMETRIC width_ = 0;
  OLE_YSIZE_HIMETRIC height_ = 0;
};

}  // namespace

StdPictureRef LoadSystemPicture(const std::vector<uint8_t>& bytes, codec::PictureFormat format) {
  using codec::PictureFormat;
  if (format != PictureFormat::Bmp && format != PictureFormat::Jpeg) return nullptr;
  // The system does not turn a photo by its EXIF orientation: such JPEGs are ours.
  if (format == PictureFormat::Jpeg &&
      codec::detail::ExifOrientation(codec::detail::JpegExif(bytes.data(), bytes.size())) != 1) {
    return nullptr;
  }
  static thread_local const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  (void)com;
  // The system reads the very bytes that were checked, not the file again.
  HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
  if (memory == nullptr) return nullptr;
  void* to = GlobalLock(memory);
  if (to == nullptr) {
    GlobalFree(memory);
    return nullptr;
  }
  std::memcpy(to, bytes.data(), bytes.size());
  GlobalUnlock(memory);
  IStream* stream = nullptr;
  if (FAILED(CreateStreamOnHGlobal(memory, TRUE, &stream))) {
    GlobalFree(memory);
    return nullptr;
  }
  IPicture* picture = nullptr;
  const HRESULT hr = OleLoadPicture(stream, static_cast<LONG>(bytes.size()), FALSE, IID_IPicture,
                                    reinterpret_cast<void**>(&picture));
  stream->Release();
  if (FAILED(hr) || picture == nullptr) return nullptr;
  return std::make_shared<SystemPicture>(picture);
}

}  // namespace quorvel::win32
