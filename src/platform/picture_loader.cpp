#include "platform/picture_loader.h"

#include <algorithm>

#include "platform/gdi.h"
#if defined(_WIN32)
#include "platform/file_system.h"
#include "platform/win32/system_picture.h"
#endif

namespace quorvel {
namespace {

int64_t pictureByteLimit = codec::kMaxBufferBytes;

codec::ReadLimits Limited(codec::ReadLimits limits) {
  limits.maxBufferBytes = std::min(limits.maxBufferBytes, pictureByteLimit);
  return limits;
}

StdPictureRef ToPicture(codec::DecodedPicture&& decoded) {
  // The picture reads the decoder's pixels in place and keeps them alive.
  const uint8_t* bits = decoded.memory.get();
  auto picture = std::make_shared<BitmapPicture>(decoded.width, decoded.height, bits, decoded.stride,
                                                 std::shared_ptr<const void>(std::move(decoded.memory)));
  picture->SetMetadata(std::move(decoded.icc), std::move(decoded.exif));
  return picture;
}

}  // namespace

bool PictureSizeAccepted(int64_t width, int64_t height) {
  return DibFits(width, height) && DibStride(width) * height <= pictureByteLimit;
}

void SetPictureByteLimit(int64_t bytes) { pictureByteLimit = std::clamp<int64_t>(bytes, 4, codec::kMaxBufferBytes); }

StdPictureRef LoadPicture(const std::string& path, const codec::ReadLimits& limits) {
#if defined(_WIN32)
  // The system's own picture object where it reads the format as it is; our
  // header checks and limits come first, on the bytes it is then given.
  const std::vector<uint8_t> bytes = codec::ReadPictureFileBytes(path, Limited(limits));
  codec::PictureFormat format;
  try {
    format = codec::CheckPictureHeader(bytes.data(), bytes.size(), Limited(limits));
  } catch (const codec::PictureTooLarge& e) {
    throw codec::PictureTooLarge(e.Width(), e.Height(), e.Limit(), e.HardLimit(), e.Text(), path);
  } catch (const RuntimeError& e) {
    throw RuntimeError(e.Number(), e.Text(), path);
  }
  if (StdPictureRef picture = win32::LoadSystemPicture(bytes, format)) return picture;
  return ToPicture(codec::ReadPictureBytes(bytes.data(), bytes.size(), Limited(limits), path));
#else
  return ToPicture(codec::ReadPictureFile(path, Limited(limits)));
#endif
}

StdPictureRef LoadPictureFromBytes(const std::string& bytes, const std::string& name,
                                   const codec::ReadLimits& limits) {
  return ToPicture(codec::ReadPictureBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                           Limited(limits), name));
}

}  // namespace quorvel
