#include "ui/extras_common.h"

#include <algorithm>
#include <iterator>

namespace quorvel::extras {
namespace {

#ifdef _WIN32
constexpr char kSeparators[] = "\\/";
constexpr char kSeparator = '\\';
#else
constexpr char kSeparators[] = "/";
constexpr char kSeparator = '/';
#endif

constexpr char kBuiltInSaveName[] = "quorvel-oil";
constexpr char kPastedSaveName[] = "pasted-oil";

}  // namespace

std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of(kSeparators);
  if (slash == std::string::npos) return ".";
  return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

std::string StemOf(const std::string& path) {
  const size_t slash = path.find_last_of(kSeparators);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

std::string ProposedSaveName(const ShownPicture& shown, uint32_t saveType, const std::string& picturesFolder,
                             const std::string& lastFolder) {
  const char* extension = kSaveExtensions[std::clamp<uint32_t>(saveType, 1, std::size(kSaveExtensions)) - 1];
  if (shown.opened && !shown.path.empty()) {
    return FolderOf(shown.path) + kSeparator + StemOf(shown.path) + "-oil" + extension;
  }
  std::string folder = picturesFolder;
  std::string name = kBuiltInSaveName;
  if (shown.opened && shown.pasted) {
    name = kPastedSaveName;
    if (!lastFolder.empty()) folder = lastFolder;
  }
  name += extension;
  return folder.empty() ? name : folder + kSeparator + name;
}

}  // namespace quorvel::extras
