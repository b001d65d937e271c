// The forms service's parts that are the same on every platform.
#include <cmath>
#include <new>
#include <utility>

#include "platform/errors.h"
#include "platform/forms_internal.h"
#include "platform/path_text.h"
#include "platform/screen.h"

namespace quorvel::forms {
namespace {

// The one program instance: its handle only travels, nothing dereferences it.
constexpr HINSTANCE kInstanceHandle = 0x00400000;
constexpr int32_t kErrInternal = 51;

ErrorReporter& Reporter() {
  static ErrorReporter reporter;
  return reporter;
}

QuestionAnswerer& MutableAnswerer() {
  static QuestionAnswerer answerer;
  return answerer;
}

}  // namespace

namespace detail {

int PixelPosition(float twips, float perPixel) { return static_cast<int>(std::floor(twips / perPixel)); }
int PixelLength(float twips, float perPixel) { return static_cast<int>(std::nearbyint(twips / perPixel)); }

int32_t HiMetricToPixels(int32_t hiMetric, float twipsPerPixel) {
  return static_cast<int32_t>(
      std::nearbyint(static_cast<double>(int64_t{hiMetric} * 1440) / 2540.0 / static_cast<double>(twipsPerPixel)));
}

const QuestionAnswerer& Answerer() { return MutableAnswerer(); }

PersistentImage MakePersistentImage(int32_t width, int32_t height, uint8_t red, uint8_t green, uint8_t blue) {
  PersistentImage image;
  if (width < 1 || height < 1) return image;
  const BITMAPINFOHEADER header = TopDownDibHeader(width, height);
  image.dc = CreateCompatibleDC(0);
  void* bits = nullptr;
  if (image.dc != 0) image.bitmap = CreateDIBSection(image.dc, &header, DIB_RGB_COLORS, &bits, 0, 0);
  if (image.bitmap == 0) {
    ReleasePersistentImage(image);
    throw RuntimeError(kErrOutOfMemory, "Out of memory");
  }
  image.previous = SelectObject(image.dc, image.bitmap);
  const Surface pixels = GetDCSurface(image.dc);
  for (int32_t y = 0; y < pixels.height; ++y) {
    uint8_t* row = pixels.bits + static_cast<ptrdiff_t>(y) * pixels.stride;
    for (int32_t x = 0; x < pixels.width; ++x) {
      row[3 * x + 0] = blue;
      row[3 * x + 1] = green;
      row[3 * x + 2] = red;
    }
  }
  return image;
}

void ReleasePersistentImage(PersistentImage& image) {
  if (image.dc != 0) {
    if (image.previous != 0) SelectObject(image.dc, image.previous);
    DeleteDC(image.dc);
  }
  if (image.bitmap != 0) DeleteObject(image.bitmap);
  image = {};
}

void DrawPicture(PersistentImage& image, const StdPictureRef& picture, int32_t width, int32_t height) {
  if (!picture || image.dc == 0) return;
  try {
    picture->Render(image.dc, 0, 0, width, height, 0, picture->Height(), picture->Width(), -picture->Height(),
                    nullptr);
  } catch (...) {
    ReleasePersistentImage(image);
    throw;
  }
}

}  // namespace detail

float TwipsPerPixelX() { return Screen().TwipsPerPixelX; }
float TwipsPerPixelY() { return Screen().TwipsPerPixelY; }

std::string ErrorMessage(const ErrorReport& report) {
  std::string message = "Run-time error '" + std::to_string(report.number) + "':\n\n" + report.text;
  if (!report.file.empty()) message += "\n\n" + QuotedName(report.file);
  return message;
}

void SetErrorReporter(ErrorReporter reporter) { Reporter() = std::move(reporter); }

void SetQuestionAnswerer(QuestionAnswerer answerer) { MutableAnswerer() = std::move(answerer); }

void Dispatch(const std::function<void()>& handler) {
  ErrorReport report;
  try {
    handler();
    return;
  } catch (const RuntimeError& e) {
    report = {e.Number(), e.Text(), e.File()};
  } catch (const std::bad_alloc&) {
    report = {kErrOutOfMemory, "Out of memory", {}};
  } catch (const std::exception& e) {
    report = {kErrInternal, std::string("Internal error: ") + e.what(), {}};
  }
  if (Reporter()) {
    Reporter()(report);
  } else {
    detail::ShowErrorBox(report);
  }
}

const AppObject& App() {
  static const AppObject app{kInstanceHandle};
  return app;
}

void Control::Move(float left, std::optional<float> top, std::optional<float> width, std::optional<float> height) {
  rect_.left = left;
  if (top) rect_.top = *top;
  if (width) rect_.width = *width;
  if (height) rect_.height = *height;
  Place();
}

}  // namespace quorvel::forms
