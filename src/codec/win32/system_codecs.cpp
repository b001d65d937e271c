// JPEG, GIF, PNG and TIFF on Windows through the system's imaging component
// (WIC). Our own header checks run on the file's bytes first, so no system
// decoder ever sees a picture over the limits or one its data cannot hold.
// WebP is read where the system has a WebP decoder (Windows 10 1809 and
// later with the WebP Image Extensions); it is not written.
#include <windows.h>
#include <wincodec.h>

#include <algorithm>
#include <cstring>

#include "codec/codec_internal.h"

namespace quorvel::codec::detail {
namespace {

template <class T>
struct Com {
  T* p = nullptr;
  ~Com() {
    if (p) p->Release();
  }
  T* operator->() const { return p; }
  T** operator&() { return &p; }
};

// COM for the calling thread, for as long as a call lasts.
struct ComScope {
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  ~ComScope() {
    if (SUCCEEDED(hr)) CoUninitialize();
  }
};

[[noreturn]] void SystemRefused(const char* format, const char* step, HRESULT hr) {
  if (hr == E_OUTOFMEMORY) OutOfMemory();
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
  Refuse(std::string("damaged ") + format + " data (the system's decoder: " + step + " failed, " + code + ")");
}

Com<IWICImagingFactory> Factory() {
  Com<IWICImagingFactory> factory;
  const HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                      reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) throw RuntimeError(kErrInvalidCall, "the system's imaging component is not available");
  return factory;
}

DecodedPicture Decode(const uint8_t* data, size_t size, const ReadLimits& limits, PictureFormat format) {
  const char* name = FormatName(format);
  if (size > UINT32_MAX) Refuse(std::string(name) + " file too large for the system's decoder");
  ComScope com;
  Com<IWICImagingFactory> factory = Factory();
  Com<IWICStream> stream;
  HRESULT hr = factory->CreateStream(&stream);
  if (SUCCEEDED(hr)) hr = stream->InitializeFromMemory(const_cast<BYTE*>(data), static_cast<DWORD>(size));
  if (FAILED(hr)) SystemRefused(name, "reading", hr);
  Com<IWICBitmapDecoder> decoder;
  hr = factory->CreateDecoderFromStream(stream.p, nullptr, WICDecodeMetadataCacheOnDemand, &decoder);
  if (hr == WINCODEC_ERR_COMPONENTNOTFOUND) {
    Refuse(std::string(name) + " is not read here: the system has no decoder for it" +
           (format == PictureFormat::Webp ? " (Windows' WebP Image Extensions add one)" : ""));
  }
  if (FAILED(hr)) SystemRefused(name, "opening", hr);
  Com<IWICBitmapFrameDecode> frame;
  hr = decoder->GetFrame(0, &frame);
  if (FAILED(hr)) SystemRefused(name, "the first frame", hr);
  UINT width = 0, height = 0;
  hr = frame->GetSize(&width, &height);
  if (FAILED(hr)) SystemRefused(name, "the size", hr);
  // The decoder's own idea of the size is held to the limits too.
  DecodedPicture picture = NewPicture(width, height, format, limits);
  Com<IWICBitmapSource> bgra;
  hr = WICConvertBitmapSource(GUID_WICPixelFormat32bppBGRA, frame.p, &bgra);
  if (FAILED(hr)) SystemRefused(name, "conversion", hr);
  // In bands, so that no single copy passes the 32-bit byte count of the call.
  const UINT stride = static_cast<UINT>(picture.stride);
  const INT band = std::max<INT>(1, static_cast<INT>((UINT{1} << 28) / stride));
  for (INT y = 0; y < static_cast<INT>(height); y += band) {
    const WICRect rect{0, y, static_cast<INT>(width), std::min(band, static_cast<INT>(height) - y)};
    hr = bgra->CopyPixels(&rect, stride, stride * static_cast<UINT>(rect.Height), picture.Row(y));
    if (FAILED(hr)) SystemRefused(name, "decoding", hr);
  }
  if (format != PictureFormat::Jpeg) {
    for (int32_t y = 0; y < picture.height && !picture.hasAlpha; ++y) {
      const uint8_t* row = picture.Row(y);
      for (int32_t x = 0; x < picture.width; ++x) {
        if (row[4 * x + 3] != 255) {
          picture.hasAlpha = true;
          break;
        }
      }
    }
  }
  MakeOpaque(picture);
  return picture;
}

class StreamSink {
 public:
  // An in-memory stream the encoder writes to; its bytes go to the sink at the end.
  StreamSink() {
    if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, &stream_))) OutOfMemory();
  }
  ~StreamSink() {
    if (stream_) stream_->Release();
  }
  IStream* Get() const { return stream_; }
  void CopyTo(ByteSink& sink) {
    HGLOBAL memory = nullptr;
    STATSTG stat{};
    if (FAILED(GetHGlobalFromStream(stream_, &memory)) || FAILED(stream_->Stat(&stat, STATFLAG_NONAME))) OutOfMemory();
    const auto* bytes = static_cast<const uint8_t*>(GlobalLock(memory));
    if (bytes == nullptr && stat.cbSize.QuadPart > 0) OutOfMemory();
    sink.Write(bytes, static_cast<size_t>(stat.cbSize.QuadPart));
    GlobalUnlock(memory);
  }

 private:
  IStream* stream_ = nullptr;
};

void Encode(const PictureView& view, const EncodeOptions& options, ByteSink& sink, const GUID& container) {
  const char* name = FormatName(options.format);
  auto fail = [&](const char* step, HRESULT hr) {
    if (hr == E_OUTOFMEMORY) OutOfMemory();
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
    throw RuntimeError(kErrInvalidCall, std::string("cannot encode ") + name + " (the system's encoder: " + step +
                                            " failed, " + code + ")");
  };
  ComScope com;
  Com<IWICImagingFactory> factory = Factory();
  const bool alpha = view.channels == 4 && options.format != PictureFormat::Jpeg;
  const uint64_t bytes = uint64_t(view.stride) * uint64_t(view.height);
  if (bytes > UINT32_MAX) fail("a picture over 4 GiB", E_INVALIDARG);
  Com<IWICBitmap> source;
  HRESULT hr = factory->CreateBitmapFromMemory(
      static_cast<UINT>(view.width), static_cast<UINT>(view.height),
      view.channels == 4 ? GUID_WICPixelFormat32bppBGRA : GUID_WICPixelFormat24bppBGR, static_cast<UINT>(view.stride),
      static_cast<UINT>(bytes), const_cast<BYTE*>(view.pixels), &source);
  if (FAILED(hr)) fail("taking the pixels", hr);
  StreamSink out;
  Com<IWICBitmapEncoder> encoder;
  hr = factory->CreateEncoder(container, nullptr, &encoder);
  if (SUCCEEDED(hr)) hr = encoder->Initialize(out.Get(), WICBitmapEncoderNoCache);
  if (FAILED(hr)) fail("opening", hr);
  Com<IWICBitmapFrameEncode> frame;
  Com<IPropertyBag2> properties;
  hr = encoder->CreateNewFrame(&frame, &properties);
  if (FAILED(hr)) fail("a new frame", hr);
  if (options.format == PictureFormat::Jpeg && properties.p) {
    PROPBAG2 option{};
    option.pstrName = const_cast<LPOLESTR>(L"ImageQuality");
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_R4;
    value.fltVal = static_cast<float>(std::clamp(options.jpegQuality, 1, 100)) / 100.0f;
    properties->Write(1, &option, &value);
  }
  hr = frame->Initialize(properties.p);
  if (SUCCEEDED(hr)) hr = frame->SetSize(static_cast<UINT>(view.width), static_cast<UINT>(view.height));
  WICPixelFormatGUID wanted = alpha ? GUID_WICPixelFormat32bppBGRA : GUID_WICPixelFormat24bppBGR;
  if (SUCCEEDED(hr)) hr = frame->SetPixelFormat(&wanted);
  if (FAILED(hr)) fail("setting up the frame", hr);
  Com<IWICBitmapSource> converted;
  hr = WICConvertBitmapSource(wanted, source.p, &converted);
  if (SUCCEEDED(hr)) hr = frame->WriteSource(converted.p, nullptr);
  if (SUCCEEDED(hr)) hr = frame->Commit();
  if (SUCCEEDED(hr)) hr = encoder->Commit();
  if (FAILED(hr)) fail("writing", hr);
  out.CopyTo(sink);
}

}  // namespace

// The EXIF block of a JPEG's APP1 segment, as a TIFF structure; empty if none.
std::vector<uint8_t> JpegExif(const uint8_t* data, size_t size) {
  size_t pos = 2;
  while (pos + 4 <= size && data[pos] == 0xFF) {
    const int marker = data[pos + 1];
    if (marker == 0xDA || marker == 0xD9) break;
    const size_t length = size_t(data[pos + 2]) << 8 | data[pos + 3];
    if (length < 2 || pos + 2 + length > size) break;
    const uint8_t* seg = data + pos + 4;
    if (marker == 0xE1 && length >= 2 + 6 + 8 && std::memcmp(seg, "Exif\0\0", 6) == 0) {
      return std::vector<uint8_t>(seg + 6, seg + length - 2);
    }
    pos += 2 + length;
  }
  return {};
}

void CheckPngHeader(const uint8_t* data, size_t size, const ReadLimits& limits) {
  // The IHDR size; the system's decoder gets nothing larger than the limits allow.
  if (size < 33 || std::memcmp(data + 12, "IHDR", 4) != 0) Refuse("damaged PNG header");
  const auto be32 = [](const uint8_t* p) { return int64_t{p[0]} << 24 | p[1] << 16 | p[2] << 8 | p[3]; };
  const int64_t width = be32(data + 16), height = be32(data + 20);
  CheckSizeAndHardLimit(width, height, limits, PictureFormat::Png);
  CheckPixelLimit(width, height, limits);
}

void CheckTiffHeader(const uint8_t* data, size_t size, const ReadLimits& limits) {
  // The first directory's width and length, read here before the system's
  // decoder sees the file (classic TIFF; BigTIFF is left to the decoder,
  // whose size is held to the limits before any pixel is decoded).
  if (size < 8) Refuse("damaged TIFF header");
  const bool little = data[0] == 'I';
  const auto u16 = [&](size_t at) -> uint32_t {
    return little ? data[at] | data[at + 1] << 8 : data[at] << 8 | data[at + 1];
  };
  const auto u32 = [&](size_t at) -> uint32_t {
    return little ? u16(at) | u16(at + 2) << 16 : u16(at) << 16 | u16(at + 2);
  };
  if (u16(2) != 42) return;
  const size_t ifd = u32(4);
  if (ifd < 8 || ifd + 2 > size) Refuse("damaged TIFF header (no image directory)");
  const size_t entries = u16(ifd);
  if (ifd + 2 + 12 * entries > size) Refuse("damaged TIFF header (image directory cut short)");
  int64_t width = -1, height = -1;
  for (size_t i = 0; i < entries; ++i) {
    const size_t e = ifd + 2 + 12 * i;
    const uint32_t tag = u16(e), type = u16(e + 2);
    if (tag != 256 && tag != 257) continue;
    const int64_t value = type == 3 ? u16(e + 8) : type == 4 ? u32(e + 8) : -1;
    (tag == 256 ? width : height) = value;
  }
  if (width < 0 || height < 0) Refuse("damaged TIFF header (no image width or length)");
  CheckSizeAndHardLimit(width, height, limits, PictureFormat::Tiff);
  CheckPixelLimit(width, height, limits);
}

void CheckWebpHeader(const uint8_t* data, size_t size, const ReadLimits& limits) {
  // The canvas size from the first chunk, before any system decoder sees the file.
  if (size < 30 || std::memcmp(data, "RIFF", 4) != 0 || std::memcmp(data + 8, "WEBP", 4) != 0) {
    Refuse("damaged WebP header");
  }
  const uint8_t* chunk = data + 12;
  const uint8_t* body = data + 20;
  const auto le16 = [](const uint8_t* p) { return int64_t{p[0]} | int64_t{p[1]} << 8; };
  const auto le24 = [](const uint8_t* p) { return int64_t{p[0]} | int64_t{p[1]} << 8 | int64_t{p[2]} << 16; };
  int64_t width = 0, height = 0;
  if (std::memcmp(chunk, "VP8X", 4) == 0) {
    width = le24(body + 4) + 1;
    height = le24(body + 7) + 1;
  } else if (std::memcmp(chunk, "VP8L", 4) == 0) {
    if (body[0] != 0x2F) Refuse("damaged WebP header (lossless signature)");
    const uint32_t bits = static_cast<uint32_t>(body[1] | body[2] << 8 | body[3] << 16 | uint32_t{body[4]} << 24);
    width = (bits & 0x3FFF) + 1;
    height = (bits >> 14 & 0x3FFF) + 1;
  } else if (std::memcmp(chunk, "VP8 ", 4) == 0) {
    if (body[3] != 0x9D || body[4] != 0x01 || body[5] != 0x2A) Refuse("damaged WebP header (frame start code)");
    width = le16(body + 6) & 0x3FFF;
    height = le16(body + 8) & 0x3FFF;
  } else {
    Refuse("damaged WebP header (no image chunk)");
  }
  CheckSizeAndHardLimit(width, height, limits, PictureFormat::Webp);
  CheckPixelLimit(width, height, limits);
}

DecodedPicture DecodeJpeg(const uint8_t* data, size_t size, const ReadLimits& limits) {
  CheckJpegHeader(data, size, limits);
  DecodedPicture picture = Decode(data, size, limits, PictureFormat::Jpeg);
  picture.exif = JpegExif(data, size);
  ApplyOrientation(picture, ExifOrientation(picture.exif), limits);
  return picture;
}

DecodedPicture DecodeGif(const uint8_t* data, size_t size, const ReadLimits& limits) {
  CheckGifHeader(data, size, limits);
  return Decode(data, size, limits, PictureFormat::Gif);
}

DecodedPicture DecodePng(const uint8_t* data, size_t size, const ReadLimits& limits) {
  CheckPngHeader(data, size, limits);
  return Decode(data, size, limits, PictureFormat::Png);
}

DecodedPicture DecodeTiff(const uint8_t* data, size_t size, const ReadLimits& limits) {
  CheckTiffHeader(data, size, limits);
  return Decode(data, size, limits, PictureFormat::Tiff);
}

DecodedPicture DecodeWebp(const uint8_t* data, size_t size, const ReadLimits& limits) {
  CheckWebpHeader(data, size, limits);
  return Decode(data, size, limits, PictureFormat::Webp);
}

void EncodePng(const PictureView& view, const EncodeOptions& options, ByteSink& sink) {
  Encode(view, options, sink, GUID_ContainerFormatPng);
}

void EncodeJpeg(const PictureView& view, const EncodeOptions& options, ByteSink& sink) {
  if (options.exif.empty()) return Encode(view, options, sink, GUID_ContainerFormatJpeg);
  // The system's encoder writes no EXIF: an APP1 segment goes in right after
  // SOI, its orientation 1 since the pixels are upright.
  MemorySink encoded;
  Encode(view, options, encoded, GUID_ContainerFormatJpeg);
  const std::vector<uint8_t>& jpeg = encoded.Bytes();
  const std::vector<uint8_t> exif = ExifForPaintedPicture(options.exif);
  if (jpeg.size() < 2 || exif.size() + 8 > 65535) {
    sink.Write(jpeg.data(), jpeg.size());
    return;
  }
  const size_t length = 2 + 6 + exif.size();
  const uint8_t head[] = {0xFF, 0xD8, 0xFF, 0xE1, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length),
                          'E', 'x', 'i', 'f', 0, 0};
  sink.Write(head, sizeof head);
  sink.Write(exif.data(), exif.size());
  sink.Write(jpeg.data() + 2, jpeg.size() - 2);
}

void EncodeTiff(const PictureView& view, const EncodeOptions& options, ByteSink& sink) {
  Encode(view, options, sink, GUID_ContainerFormatTiff);
}

void EncodeWebp(const PictureView&, const EncodeOptions&, ByteSink&) {
  throw RuntimeError(kErrInvalidCall, "cannot encode WebP: the Windows build does not write WebP");
}

}  // namespace quorvel::codec::detail
