// What the window's extensions say and propose on every platform: the file
// types offered, and the name a saved picture is proposed under.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "image/cimage.h"
#include "platform/gdi.h"
#include "platform/picture.h"
#include "ui/live_preview.h"

namespace quorvel::extras {

inline constexpr char16_t kSaveDialogTitle[] = u"另存为";
inline constexpr char16_t kElapsedPrefix[] = u"Quorvel用时：";
inline constexpr char16_t kElapsedSuffix[] = u"ms";

// The context menu's entries.
inline constexpr char16_t kSaveAsText[] = u"另存为…";
inline constexpr char16_t kCopyText[] = u"复制";
inline constexpr char16_t kPasteText[] = u"粘贴";
inline constexpr char16_t kOpenText[] = u"打开…";
inline constexpr char16_t kCompareText[] = u"与原图对比";
inline constexpr char16_t kLivePreviewText[] = u"实时预览";

// What a picture pasted from the clipboard is called in messages.
inline constexpr char kClipboardName[] = "clipboard";

// A number as the captions show it.
std::u16string Digits(int64_t value);

// Offered after the open dialog's own four types.
inline constexpr char16_t kMoreFileTypes[] = u"|More Images|*.jpeg;*.jpe;*.jfif;*.png;*.tif;*.tiff;*.webp";

// The save dialog's types; the first is the default. Each type's first
// pattern is the extension a proposed name gets. Windows writes no WebP.
#ifdef _WIN32
inline constexpr char16_t kSaveFilter[] =
    u"PNG Images|*.png|JPEG Images|*.jpg;*.jpeg|BMP Images|*.bmp|TIFF Images|*.tif;*.tiff";
inline constexpr const char* kSaveExtensions[] = {".png", ".jpg", ".bmp", ".tif"};
#else
inline constexpr char16_t kSaveFilter[] =
    u"PNG Images|*.png|JPEG Images|*.jpg;*.jpeg|BMP Images|*.bmp|TIFF Images|*.tif;*.tiff|WebP Images|*.webp";
inline constexpr const char* kSaveExtensions[] = {".png", ".jpg", ".bmp", ".tif", ".webp"};
#endif

// The folder part of a path ("." when it has none) and its name without the extension.
std::string FolderOf(const std::string& path);
std::string StemOf(const std::string& path);

// What is shown, for the name a save proposes.
struct ShownPicture {
  bool opened = false;     // the picture shown is one the user opened or pasted
  std::string path;        // the file it came from; empty when pasted
  bool pasted = false;
};

// `<name>-oil.<ext>` in the opened file's folder; for the built-in picture
// "quorvel-oil", for a pasted one "pasted-oil" (in `lastFolder` when given),
// both in `picturesFolder`. `saveType` is the save dialog's type, 1-based.
std::string ProposedSaveName(const ShownPicture& shown, uint32_t saveType, const std::string& picturesFolder,
                             const std::string& lastFolder);

// What a run of the button starts from: `picture` drawn into a new image.
// Null without a picture or when it cannot be drawn.
std::shared_ptr<const PreviewSource> PreviewSourceOf(const StdPictureRef& picture);

// `picture` drawn over a background of one colour, as a box shows it when it
// is opened; null without a picture.
std::unique_ptr<Cimage> PictureOverBackground(const StdPictureRef& picture, uint8_t red, uint8_t green, uint8_t blue);

// Copies a finished preview into the viewport's persistent image.
void CopyPreview(const PreviewResult& result, const Surface& shown);

// Which previews to ask for and which to show. Requests are numbered; a
// result is shown only when it is newer than the last one shown, was not
// abandoned, and belongs to the picture now shown.
class PreviewBook {
 public:
  // True when painting `source` at (brush, smooth) is not already on its way
  // or shown; `generation` is then the new request's number.
  bool Ask(const std::shared_ptr<const PreviewSource>& source, int32_t brush, int32_t smooth, uint64_t& generation);
  // Results of every request so far are dropped.
  void Abandon() { dropBelow_ = generation_ + 1; }
  // True when `result` is to be shown; `current` is the source of the picture shown now.
  bool Take(const PreviewResult& result, const std::shared_ptr<const PreviewSource>& current);

 private:
  uint64_t generation_ = 0;
  uint64_t dropBelow_ = 1;
  uint64_t shownGeneration_ = 0;
  int32_t requestedBrush_ = 0, requestedSmooth_ = 0;
  std::weak_ptr<const PreviewSource> requestedSource_;
};

}  // namespace quorvel::extras
