#include "platform/screen.h"

namespace quorvel {

ScreenInfo& Screen() {
  static ScreenInfo screen;
  return screen;
}

}  // namespace quorvel
