// What the window's extensions say and propose on every platform: the file
// types offered, and the name a saved picture is proposed under.
#pragma once

#include <cstdint>
#include <string>

namespace quorvel::extras {

inline constexpr char16_t kSaveDialogTitle[] = u"另存为";
inline constexpr char16_t kElapsedPrefix[] = u"Quorvel用时：";

// Offered after the open dialog's own four types.
inline constexpr char16_t kMoreFileTypes[] = u"|PNG, TIFF and WebP Images|*.png;*.tif;*.tiff;*.webp";

// The save dialog's types; the first is the default. Each type's first
// pattern is the extension a proposed name gets.
inline constexpr char16_t kSaveFilter[] =
    u"PNG Images|*.png|JPEG Images|*.jpg;*.jpeg|BMP Images|*.bmp|TIFF Images|*.tif;*.tiff|WebP Images|*.webp";
inline constexpr const char* kSaveExtensions[] = {".png", ".jpg", ".bmp", ".tif", ".webp"};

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

}  // namespace quorvel::extras
