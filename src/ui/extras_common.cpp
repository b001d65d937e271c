#include "ui/extras_common.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "platform/path_text.h"

namespace quorvel::extras {
namespace {

constexpr char kBuiltInSaveName[] = "quorvel-oil";
constexpr char kPastedSaveName[] = "pasted-oil";

}  // namespace

std::u16string Digits(int64_t value) {
  const std::string digits = std::to_string(value);
  return std::u16string(digits.begin(), digits.end());
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of(kPathSeparators);
  if (slash == std::string::npos) return ".";
#ifdef _WIN32
  // "C:\x.png" is in the drive's root "C:\", not in "C:" (drive C's working folder).
  if (slash == 2 && path[1] == ':') return path.substr(0, 3);
#endif
  return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

std::string StemOf(const std::string& path) {
  const size_t slash = path.find_last_of(kPathSeparators);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

std::string ProposedSaveName(const ShownPicture& shown, uint32_t saveType, const std::string& picturesFolder,
                             const std::string& lastFolder) {
  const char* extension = kSaveExtensions[std::clamp<uint32_t>(saveType, 1, std::size(kSaveExtensions)) - 1];
  if (shown.opened && !shown.path.empty()) {
    return InFolder(FolderOf(shown.path), StemOf(shown.path) + "-oil" + extension);
  }
  std::string folder = picturesFolder;
  std::string name = kBuiltInSaveName;
  if (shown.opened && shown.pasted) {
    name = kPastedSaveName;
    if (!lastFolder.empty()) folder = lastFolder;
  }
  name += extension;
  return folder.empty() ? name : InFolder(folder, name);
}

std::shared_ptr<const PreviewSource> PreviewSourceOf(const StdPictureRef& picture) {
  Cimage image;
  if (!picture || !image.LoadPictureFromStdPicture(picture)) return nullptr;
  auto source = std::make_shared<PreviewSource>();
  source->width = image.Width();
  source->height = image.Height();
  source->stride = image.Stride();
  source->pixels.assign(image.PixelBytes().begin(), image.PixelBytes().end());
  return source;
}

std::unique_ptr<Cimage> PictureOverBackground(const StdPictureRef& picture, uint8_t red, uint8_t green, uint8_t blue) {
  auto image = std::make_unique<Cimage>();
  if (!picture || !image->LoadPictureFromStdPicture(picture)) return nullptr;
  for (int32_t y = 0; y < image->Height(); ++y) {
    uint8_t* row = image->PixelBytes().data() + static_cast<size_t>(y) * image->Stride();
    for (int32_t x = 0; x < image->Width(); ++x) {
      row[3 * x + 0] = blue;
      row[3 * x + 1] = green;
      row[3 * x + 2] = red;
    }
  }
  picture->Render(image->Hdc(), 0, 0, image->Width(), image->Height(), 0, picture->Height(), picture->Width(),
                  -picture->Height(), nullptr);
  return image;
}

void CopyPreview(const PreviewResult& result, const Surface& shown) {
  if (!shown) return;
  const PreviewSource& source = *result.source;
  const int32_t rows = std::min(shown.height, source.height);
  const size_t bytes = static_cast<size_t>(std::min(shown.width, source.width)) * 3;
  for (int32_t y = 0; y < rows; ++y) {
    std::memcpy(shown.bits + static_cast<size_t>(y) * shown.stride,
                result.pixels.get() + static_cast<size_t>(y) * source.stride, bytes);
  }
}

bool PreviewBook::Ask(const std::shared_ptr<const PreviewSource>& source, int32_t brush, int32_t smooth,
                      uint64_t& generation) {
  if (generation_ >= dropBelow_ && brush == requestedBrush_ && smooth == requestedSmooth_ &&
      source == requestedSource_.lock()) {
    return false;
  }
  generation = ++generation_;
  requestedBrush_ = brush;
  requestedSmooth_ = smooth;
  requestedSource_ = source;
  return true;
}

bool PreviewBook::Take(const PreviewResult& result, const std::shared_ptr<const PreviewSource>& current) {
  if (result.generation < dropBelow_ || result.generation <= shownGeneration_ || result.source != current) {
    return false;
  }
  shownGeneration_ = result.generation;
  return true;
}

}  // namespace quorvel::extras
