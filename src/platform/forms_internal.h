// What the forms service's platform parts share: twips to pixels, and the
// hooks that tests may set.
#pragma once

#include <cstdint>

#include "platform/forms.h"

namespace quorvel::forms::detail {

// A twip position lands on the pixel that contains it, so every point of a
// dragged box moves by whole pixels without jitter; sizes round to the nearest.
int PixelPosition(float twips, float perPixel);
int PixelLength(float twips, float perPixel);

// Pixels of a HiMetric length on this screen, rounded half to even as the
// image code measures pictures, so a box and an image made from one picture
// agree on its size.
int32_t HiMetricToPixels(int32_t hiMetric, float twipsPerPixel);

// A picture box's persistent image: a memory context with a 24-bit bitmap selected.
struct PersistentImage {
  HDC dc = 0;
  HBITMAP bitmap = 0;
  HGDIOBJ previous = 0;
};
// One of width x height pixels filled with (red, green, blue); empty when a
// side is below 1. Raises an out-of-memory error when it cannot be made.
PersistentImage MakePersistentImage(int32_t width, int32_t height, uint8_t red, uint8_t green, uint8_t blue);
void ReleasePersistentImage(PersistentImage& image);
// Draws `picture` at `width` x `height` pixels into the image's top-left
// corner (nothing for no picture or no image); when drawing fails the image
// is released and the error passed on.
void DrawPicture(PersistentImage& image, const StdPictureRef& picture, int32_t width, int32_t height);

// The replacement answering AskYesNo, or an empty function.
const QuestionAnswerer& Answerer();

// The platform's modal message box for an error that escaped a handler.
void ShowErrorBox(const ErrorReport& report);

}  // namespace quorvel::forms::detail
