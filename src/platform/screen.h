// The screen's measures, as the layout and the picture code read them.
#pragma once

namespace quorvel {

struct ScreenInfo {
  // Twips (1/1440 inch) per pixel: 15 at 96 pixels per inch.
  float TwipsPerPixelX = 15.0f;
  float TwipsPerPixelY = 15.0f;
};

// The one screen object. Tests may change its fields to model another display.
ScreenInfo& Screen();

}  // namespace quorvel
