// The dialogs' entry points on every platform: a replacement set by a test
// answers instead of the platform's dialog.
#include <utility>

#include "platform/dialog.h"

namespace quorvel {
namespace {

GetOpenFileNameFunction& Replacement() {
  static GetOpenFileNameFunction replacement;
  return replacement;
}

GetSaveFileNameFunction& SaveReplacement() {
  static GetSaveFileNameFunction replacement;
  return replacement;
}

}  // namespace

void SetGetOpenFileNameA(GetOpenFileNameFunction replacement) { Replacement() = std::move(replacement); }

int32_t GetOpenFileNameA(OPENFILENAMEA* ofn) {
  if (Replacement()) return Replacement()(ofn);
  return ShowSystemOpenFileDialog(ofn);
}

void SetGetSaveFileNameA(GetSaveFileNameFunction replacement) { SaveReplacement() = std::move(replacement); }

int32_t GetSaveFileNameA(OPENFILENAMEA* ofn) {
  if (SaveReplacement()) return SaveReplacement()(ofn);
  return ShowSystemSaveFileDialog(ofn);
}

}  // namespace quorvel
