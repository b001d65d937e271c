/*
 * Reads a picture with the usual pixel limit. When the reader reports it too large, the user is
 * asked, with its size and estimated memory, before it is read again with the pixel limit lifted.
 * The two entry points share one helper and differ only in the loader they pass to it.
 */
#include "ui/picture_open.h"

#include <cstdio>

#include "codec/picture_reader.h"
#include "platform/forms.h"
#include "platform/picture_loader.h"

namespace quorvel {
namespace {

// Bytes a pixel costs the window: the decoded picture (4), the viewport's
// persistent image (3) and the image the effect paints (3).
constexpr double kBytesPerPixel = 10;

std::u16string Ascii(const std::string& text) { return std::u16string(text.begin(), text.end()); }

}  // namespace

std::u16string LargePictureQuestion(int64_t width, int64_t height) {
  char gigabytes[32];
  // Example: 10000 × 8000 pixels × 10 bytes / 1e9 prints as "0.8".
  std::snprintf(gigabytes, sizeof gigabytes, "%.1f",
                static_cast<double>(width) * static_cast<double>(height) * kBytesPerPixel / 1e9);
  return u"图像为 " + Ascii(std::to_string(width)) + u" × " + Ascii(std::to_string(height)) + u"，约需 " +
         Ascii(gigabytes) + u" GB 内存。仍要打开吗？";
}

namespace {

template <class Load>
StdPictureRef Asking(const Load& load, const codec::ReadLimits& usual) {
  try {
    return load(usual);
  } catch (const codec::PictureTooLarge& e) {
    // A hard limit or a refusal rethrows the original PictureTooLarge, so the caller sees the same
    // error as without asking.
    if (e.HardLimit() || !forms::AskYesNo(LargePictureQuestion(e.Width(), e.Height()))) throw;
  }
  codec::ReadLimits everything = usual;
  // Only maxPixels changes; every other limit in `usual` stays as given.
  everything.maxPixels = INT64_MAX;  // the hard limit still holds
  return load(everything);
}

}  // namespace

StdPictureRef LoadPictureAsking(const std::string& path, const codec::ReadLimits& usual) {
  return Asking([&](const codec::ReadLimits& limits) { return LoadPicture(path, limits); }, usual);
}

StdPictureRef LoadPictureFromBytesAsking(const std::string& bytes, const std::string& name,
                                         const codec::ReadLimits& usual) {
  return Asking([&](const codec::ReadLimits& limits) { return LoadPictureFromBytes(bytes, name, limits); }, usual);
}

}  // namespace quorvel
