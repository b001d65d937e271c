/*
 * Looks up the program's built-in assets by their ":/assets/…" names. The default picture's bytes
 * are read from the executable's raw-data (RT_RCDATA, type 10) resource, and the icon name maps to
 * its resource number.
 */
#include "platform/resources.h"

#include "platform/win32/resources.h"

#include <windows.h>

namespace quorvel {
namespace {

constexpr char kDefaultPictureName[] = ":/assets/default-picture.jpg";
constexpr char kIconName[] = ":/assets/window-icon.ico";

}  // namespace

std::optional<std::string> ProgramResource(const std::string& name) {
  if (name != kDefaultPictureName) return std::nullopt;
  HMODULE module = GetModuleHandleW(nullptr);
  HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(win32::kDefaultPictureResource), MAKEINTRESOURCEW(10));
  if (found == nullptr) return std::nullopt;
  HGLOBAL loaded = LoadResource(module, found);
  const void* bytes = loaded != nullptr ? LockResource(loaded) : nullptr;
  if (bytes == nullptr) return std::nullopt;
  // The bytes are copied into the string, and SizeofResource gives their count. Any other name, or
  // a resource that is missing or cannot be loaded, gives no value.
  return std::string(static_cast<const char*>(bytes), SizeofResource(module, found));
}

int win32::IconResource(const std::string& name) { return name == kIconName ? kIconResource : 0; }

}  // namespace quorvel
