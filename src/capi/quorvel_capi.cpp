// The C library's face over the engine: layouts, strides and alpha are
// brought to the engine's 24-bit rows here, and every C++ exception turns
// into a status code with a message kept per thread.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "codec/picture_reader.h"
#include "codec/picture_writer.h"
#include "image/oil_fast.h"
#include "image/oil_params.h"
#include "paint/paint_file.h"
#include "platform/errors.h"
#include "platform/output_file.h"
#include "platform/path_text.h"
#include "quorvel/quorvel.h"

#if defined(_WIN32)
#include "image/oil_context.h"

#include <windows.h>
#endif

namespace {

// The last failure on each thread: its message, and for a file's failure the
// file, the words without it and the system's error number.
struct LastFailure {
  std::string message, file, text;
  int systemError = 0;
};

#if defined(_WIN32)
// On the heap, in a slot of the system's own thread storage, and freed as the
// thread ends (DllMain): not a thread_local, whose destructor MinGW runs
// through a thread key deleted at process exit under a lock that a helper
// thread the system stopped may still hold (the exit would hang), and whose
// storage is already gone when DllMain hears of the thread's end.
DWORD lastErrorSlot = TLS_OUT_OF_INDEXES;  // taken when the library is loaded

// This thread's record, or null when it has none yet.
LastFailure* ExistingLastFailure() {
  if (lastErrorSlot == TLS_OUT_OF_INDEXES) return nullptr;
  const DWORD error = GetLastError();  // TlsGetValue clears it
  auto* text = static_cast<LastFailure*>(TlsGetValue(lastErrorSlot));
  SetLastError(error);
  return text;
}

// This thread's record, made on first use; null when none can be had.
LastFailure* LastFailureRecord() {
  LastFailure* text = ExistingLastFailure();
  if (text == nullptr && lastErrorSlot != TLS_OUT_OF_INDEXES) {
    text = new (std::nothrow) LastFailure;
    if (text != nullptr && !TlsSetValue(lastErrorSlot, text)) {
      delete text;
      text = nullptr;
    }
  }
  return text;
}
void ForgetLastMessage() {
  if (LastFailure* text = ExistingLastFailure()) {
    delete text;
    TlsSetValue(lastErrorSlot, nullptr);
  }
}
#else
thread_local LastFailure lastFailure;

LastFailure* ExistingLastFailure() { return &lastFailure; }
LastFailure* LastFailureRecord() { return &lastFailure; }
#endif

void SetLastFailure(std::string message, std::string file = {}, std::string text = {}, int systemError = 0) {
  if (LastFailure* last = LastFailureRecord()) {
    last->message = std::move(message);
    last->file = std::move(file);
    last->text = std::move(text);
    last->systemError = systemError;
  }
}
void SetLastMessage(std::string message) { SetLastFailure(std::move(message)); }
void ClearLastMessage() {
  if (ExistingLastFailure() != nullptr) SetLastFailure({});
}
const char* LastMessage() {
  const LastFailure* last = ExistingLastFailure();
  return last != nullptr ? last->message.c_str() : "";
}

}  // namespace

#if defined(_WIN32)
// quorvel.dll stays loaded once loaded: its helper threads never run in a
// library that is gone. At process exit the system has already stopped them
// when the library is told, so the engine must not wait for them (it would
// wait forever under the loader lock).
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) {
    lastErrorSlot = TlsAlloc();
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(&DllMain), &self);
  } else if (reason == DLL_THREAD_DETACH) {
    ForgetLastMessage();
  } else if (reason == DLL_PROCESS_DETACH && reserved != nullptr) {
    quorvel::oil::EngineContext::ProcessEnding();
  }
  return TRUE;
}
#endif

namespace {

// How a caller of the library replaces a read-only output (the options'
// `force`, `force=True` in Python).
constexpr const char* kForceHint = "the force option replaces it";

int Failure(int status, std::string message) {
  SetLastMessage(std::move(message));
  return status;
}

bool ValidLayout(int32_t layout) { return layout >= QUORVEL_BGR && layout <= QUORVEL_RGBA; }
int32_t Channels(int32_t layout) { return layout >= QUORVEL_BGRA ? 4 : 3; }

// A picture's rows in memory order: the first row at the lowest address. A
// bottom-up picture (negative stride) is the same picture turned upside down,
// and the effect's windows are symmetric, so painting it in memory order gives
// the same pixels; but rows are reported from the picture's top row.
struct Rows {
  uint8_t* first;
  ptrdiff_t stride;
};

// `p`'s rows in the memory order of a picture whose stride is `order`'s.
Rows InOrderOf(const quorvel_pixels& p, ptrdiff_t order) {
  if (order >= 0) return {p.data, p.stride};
  return {p.data + static_cast<ptrdiff_t>(p.height - 1) * p.stride, -p.stride};
}

// The bytes from `p`'s lowest row to the end of its highest.
std::pair<uintptr_t, uintptr_t> Extent(const quorvel_pixels& p) {
  const Rows rows = InOrderOf(p, p.stride);
  const uintptr_t first = reinterpret_cast<uintptr_t>(rows.first);
  const uintptr_t rowBytes = static_cast<uintptr_t>(p.width) * static_cast<uintptr_t>(Channels(p.layout));
  return {first, first + static_cast<uintptr_t>(p.height - 1) * static_cast<uintptr_t>(rows.stride) + rowBytes};
}

bool Overlap(const quorvel_pixels& a, const quorvel_pixels& b) {
  const auto [a0, a1] = Extent(a);
  const auto [b0, b1] = Extent(b);
  return a0 < b1 && b0 < a1;
}

std::string CheckPixels(const quorvel_pixels* p, const char* name) {
  const std::string n = name;
  if (p == nullptr || p->data == nullptr) return n + " is null";
  if (p->width < 1 || p->height < 1) return n + " has no pixels (" + std::to_string(p->width) + " x " + std::to_string(p->height) + ")";
  if (!ValidLayout(p->layout)) return n + " has an unknown layout " + std::to_string(p->layout);
  const ptrdiff_t row = static_cast<ptrdiff_t>(p->width) * Channels(p->layout);
  // Compared without negating the stride, which PTRDIFF_MIN would overflow.
  if (p->stride >= 0 ? p->stride < row : p->stride > -row) return n + "'s stride " + std::to_string(p->stride) + " is shorter than a row of " + std::to_string(row) + " bytes";
  // The last row must be within reach of the first: no memory spans more.
  const ptrdiff_t span = p->stride == PTRDIFF_MIN ? PTRDIFF_MAX : (p->stride < 0 ? -p->stride : p->stride);
  if (p->stride == PTRDIFF_MIN || (p->height > 1 && span > PTRDIFF_MAX / (p->height - 1))) {
    return n + "'s stride " + std::to_string(p->stride) + " is too large for " + std::to_string(p->height) + " rows";
  }
  return {};
}

struct Progress {
  const quorvel_paint_options* options;
  int32_t rows;
  std::atomic<bool> stop{false};
  int32_t done = 0;
  void operator()(int32_t y) {
    done = y + 1;
    if (options != nullptr && options->progress != nullptr && options->progress(options->user, y + 1, rows) != 0) {
      stop.store(true, std::memory_order_relaxed);
    }
  }
};

// A failure of the program's own, as a status and a one-line message.
int Failure(const quorvel::RuntimeError& e) {
  using namespace quorvel;
  int status = QUORVEL_FILE_ERROR;
  if (dynamic_cast<const codec::PictureTooLarge*>(&e) != nullptr) {
    status = QUORVEL_TOO_LARGE;
  } else if (e.Number() == kErrInvalidPicture) {
    status = QUORVEL_BAD_PICTURE;
  } else if (e.Number() == kErrOutOfMemory) {
    status = QUORVEL_OUT_OF_MEMORY;
  } else if (e.Number() == kErrInvalidCall) {
    status = QUORVEL_INVALID_ARGUMENT;
  }
  SetLastFailure((e.File().empty() ? std::string() : QuotedName(e.File()) + ": ") + e.Text(), e.File(), e.Text(),
                 e.SystemError());
  return status;
}

quorvel::codec::ReadLimits Limits(int64_t maxPixels) {
  quorvel::codec::ReadLimits limits;
  if (maxPixels > 0) limits.maxPixels = maxPixels;
  return limits;
}

// A picture handed out by quorvel_read_file, with the decoder's memory it views.
struct OwnedPicture : quorvel_picture {
  std::shared_ptr<uint8_t> memory;
};

// Row events of the file painter, handed to the C callback; a nonzero answer stops.
class FileProgress final : public quorvel::CimageEvents {
 public:
  FileProgress(const quorvel_file_options* options, std::atomic<bool>& stop) : options_(options), stop_(stop) {}
  void SetRows(int32_t rows) { rows_ = rows; }
  void Progressing(int32_t& Value) override {
    if (options_->progress != nullptr && options_->progress(options_->user, Value + 1, rows_) != 0) stop_.store(true);
  }

 private:
  const quorvel_file_options* options_;
  std::atomic<bool>& stop_;
  int32_t rows_ = 0;
};

}  // namespace

extern "C" {

int quorvel_read_file(const char* path, int64_t max_pixels, quorvel_picture** picture) {
  ClearLastMessage();
  if (path == nullptr || picture == nullptr) return Failure(QUORVEL_INVALID_ARGUMENT, "path or picture is null");
  *picture = nullptr;
  try {
    quorvel::codec::DecodedPicture decoded = quorvel::codec::ReadPictureFile(path, Limits(max_pixels));
    auto* owned = new OwnedPicture;
    owned->memory = decoded.memory;
    owned->pixels = quorvel_pixels{decoded.memory.get(), decoded.width, decoded.height,
                                   static_cast<ptrdiff_t>(decoded.stride), QUORVEL_BGRA};
    owned->has_alpha = decoded.hasAlpha ? 1 : 0;
    *picture = owned;
    return QUORVEL_OK;
  } catch (const quorvel::RuntimeError& e) {
    return Failure(e);
  } catch (const std::bad_alloc&) {
    return Failure(QUORVEL_OUT_OF_MEMORY, "out of memory");
  }
}

void quorvel_picture_free(quorvel_picture* picture) {
  delete static_cast<OwnedPicture*>(picture);
}

int quorvel_write_file(const char* path, const quorvel_pixels* pixels, const quorvel_write_options* options) {
  ClearLastMessage();
  if (path == nullptr) return Failure(QUORVEL_INVALID_ARGUMENT, "path is null");
  if (std::string why = CheckPixels(pixels, "pixels"); !why.empty()) return Failure(QUORVEL_INVALID_ARGUMENT, why);
  try {
    using namespace quorvel;
    codec::EncodeOptions encode;
    encode.format = codec::FormatFromExtension(path);
    if (encode.format == codec::PictureFormat::Unknown || encode.format == codec::PictureFormat::Gif) {
      return Failure(QUORVEL_INVALID_ARGUMENT,
                     QuotedName(path) + ": unsupported output format (use .png, .jpg, .jpeg, .bmp, .tif, .tiff or .webp)");
    }
    if (options != nullptr && options->quality != 0) encode.jpegQuality = std::clamp(options->quality, 1, 100);
    if (const std::string why = codec::CheckEncodable(encode.format, pixels->width, pixels->height); !why.empty()) {
      return Failure(QUORVEL_FILE_ERROR, QuotedName(path) + ": cannot write: " + why);
    }
    // The encoder takes blue, green, red (and alpha), rows top-down.
    const int32_t channels = Channels(pixels->layout);
    const bool red = pixels->layout == QUORVEL_RGB || pixels->layout == QUORVEL_RGBA;
    const size_t row = static_cast<size_t>(pixels->width) * static_cast<size_t>(channels);
    std::vector<uint8_t> copy;
    codec::PictureView view{pixels->data, pixels->width, pixels->height, static_cast<size_t>(pixels->stride), channels};
    if (red || pixels->stride < 0) {
      copy.resize(row * static_cast<size_t>(pixels->height));
      for (int32_t y = 0; y < pixels->height; ++y) {
        const uint8_t* s = pixels->data + static_cast<ptrdiff_t>(y) * pixels->stride;
        uint8_t* d = copy.data() + y * row;
        std::memcpy(d, s, row);
        if (red) {
          for (int32_t x = 0; x < pixels->width; ++x) std::swap(d[channels * x], d[channels * x + 2]);
        }
      }
      view = codec::PictureView{copy.data(), pixels->width, pixels->height, row, channels};
    }
    OutputFile file(path, OutputOptions{options != nullptr && options->force != 0, kForceHint});
    codec::EncodePicture(view, encode, file);
    file.Commit();
    return QUORVEL_OK;
  } catch (const quorvel::RuntimeError& e) {
    return Failure(e);
  } catch (const std::bad_alloc&) {
    return Failure(QUORVEL_OUT_OF_MEMORY, "out of memory");
  }
}

int quorvel_paint_file(const char* input, const char* output, int32_t brush, int32_t smoothness,
                       const quorvel_file_options* options) {
  ClearLastMessage();
  if (input == nullptr || output == nullptr) return Failure(QUORVEL_INVALID_ARGUMENT, "input or output is null");
  const quorvel_file_options none{};
  if (options == nullptr) options = &none;
  std::atomic<bool> stop{false};
  FileProgress progress(options, stop);
  quorvel::PaintFileOptions f;
  f.brush = brush;
  f.smooth = smoothness;
  f.threads = std::max(0, options->threads);
  if (options->quality != 0) f.quality = std::clamp(options->quality, 1, 100);
  f.limits = Limits(options->max_pixels);
  f.force = options->force != 0;
  f.forceHint = kForceHint;
  // A stop is asked for only through the progress callback; without one the
  // effect's threads copy their rows out themselves.
  if (options->progress != nullptr) {
    f.stop = &stop;
    f.events = &progress;
    f.started = [&progress](int32_t, int32_t height) { progress.SetRows(height); };
  }
  try {
    const quorvel::PaintFileResult result = quorvel::PaintFile(input, output, f);
    if (result.stopped) return Failure(QUORVEL_STOPPED, "stopped; nothing was written");
    return QUORVEL_OK;
  } catch (const quorvel::RuntimeError& e) {
    return Failure(e);
  } catch (const std::bad_alloc&) {
    return Failure(QUORVEL_OUT_OF_MEMORY, "out of memory");
  }
}

int quorvel_paint(const quorvel_pixels* input, const quorvel_pixels* output, int32_t brush, int32_t smoothness,
                  const quorvel_paint_options* options) {
  ClearLastMessage();
  if (std::string why = CheckPixels(input, "input"); !why.empty()) return Failure(QUORVEL_INVALID_ARGUMENT, why);
  if (std::string why = CheckPixels(output, "output"); !why.empty()) return Failure(QUORVEL_INVALID_ARGUMENT, why);
  if (output->width != input->width || output->height != input->height || output->layout != input->layout) {
    return Failure(QUORVEL_INVALID_ARGUMENT, "output differs from input in size or layout");
  }
  brush = quorvel::oil::ClampBrush(brush);
  smoothness = quorvel::oil::ClampSmooth(smoothness);
  const int32_t width = input->width, height = input->height;
  const bool inPlace = input->data == output->data && input->stride == output->stride;
  // Another view of the input's memory (turned upside down, or shifted) is
  // painted from a copy of the input taken first.
  const bool overlapping = !inPlace && Overlap(*input, *output);
  // Rows are reported, and a stop asked for, only when someone watches.
  const bool watched = options != nullptr && options->progress != nullptr;
  // Both pictures' rows in picture order when rows are reported, else in the
  // order the input's lie in memory.
  const ptrdiff_t order = watched ? 1 : input->stride;
  const Rows in = InOrderOf(*input, order);
  const Rows out = InOrderOf(*output, order);

  Progress progress{options, height};
  if (!watched) progress.done = height;
  quorvel::oil::FastSettings settings;
  settings.threads = options != nullptr ? std::max(0, options->threads) : 0;
  if (watched) settings.stop = &progress.stop;
  // Where the engine paints into a buffer of its own, `deliver` puts that
  // buffer's rows out up to a row, so that every reported row is already
  // final in the output when the callback hears of it.
  std::function<void(int32_t end)> deliver;
  quorvel::oil::RowDone rowDone;
  if (watched) {
    rowDone = [&](int32_t y) {
      if (deliver) deliver(y + 1);
      progress(y);
    };
  }

  try {
    const size_t rowBytes = static_cast<size_t>(width) * 3;
    const bool direct =
        Channels(input->layout) == 3 && !overlapping && in.stride > 0 && in.stride <= INT32_MAX && out.stride > 0;
    if (direct) {
      const quorvel::oil::Frame frame{width, height, static_cast<int32_t>(in.stride)};
      if (inPlace || in.stride == out.stride) {
        quorvel::oil::PaintFast(in.first, out.first, frame, brush, smoothness, rowDone, settings);
      } else {
        // The engine writes rows of its input's stride: paint into a copy laid out that way.
        std::vector<uint8_t> result(static_cast<size_t>(in.stride) * static_cast<size_t>(height));
        int32_t delivered = 0;
        deliver = [&](int32_t end) {
          for (; delivered < end; ++delivered)
            std::memcpy(out.first + delivered * out.stride, result.data() + delivered * in.stride, rowBytes);
        };
        quorvel::oil::PaintFast(in.first, result.data(), frame, brush, smoothness, rowDone, settings);
        deliver(progress.done);
      }
      if (!inPlace) {
        for (int32_t y = progress.done; y < height; ++y)
          std::memcpy(out.first + y * out.stride, in.first + y * in.stride, rowBytes);
      }
    } else {
      // Alpha, a flipped output, a stride the engine cannot take or an
      // output overlapping the input: paint a packed copy of the colours,
      // then put it back with the input's alpha, also copied first.
      const int32_t channels = Channels(input->layout);
      const ptrdiff_t stride = static_cast<ptrdiff_t>((rowBytes + 3) / 4 * 4);
      std::vector<uint8_t> work(static_cast<size_t>(stride) * static_cast<size_t>(height));
      std::vector<uint8_t> alpha(channels == 4 ? static_cast<size_t>(width) * static_cast<size_t>(height) : 0);
      for (int32_t y = 0; y < height; ++y) {
        const uint8_t* s = in.first + y * in.stride;
        uint8_t* d = work.data() + y * stride;
        for (int32_t x = 0; x < width; ++x) std::memcpy(d + 3 * x, s + channels * x, 3);
        if (channels == 4) {
          uint8_t* a = alpha.data() + static_cast<size_t>(y) * static_cast<size_t>(width);
          for (int32_t x = 0; x < width; ++x) a[x] = s[4 * x + 3];
        }
      }
      const quorvel::oil::Frame frame{width, height, static_cast<int32_t>(stride)};
      int32_t delivered = 0;
      deliver = [&](int32_t end) {
        for (; delivered < end; ++delivered) {
          const ptrdiff_t y = delivered;
          const uint8_t* s = work.data() + y * stride;
          const uint8_t* a = alpha.data() + y * width;
          uint8_t* d = out.first + y * out.stride;
          for (int32_t x = 0; x < width; ++x) {
            std::memcpy(d + channels * x, s + 3 * x, 3);
            if (channels == 4) d[4 * x + 3] = a[x];
          }
        }
      };
      quorvel::oil::PaintFast(work.data(), work.data(), frame, brush, smoothness, rowDone, settings);
      // The rest: painted rows nobody was told of, or after a stop the input.
      deliver(height);
    }
  } catch (const std::bad_alloc&) {
    return Failure(QUORVEL_OUT_OF_MEMORY, "out of memory");
  } catch (const std::exception& e) {
    return Failure(QUORVEL_INVALID_ARGUMENT, e.what());
  }
  if (progress.done < height) return Failure(QUORVEL_STOPPED, "stopped");
  return QUORVEL_OK;
}

const char* quorvel_last_error(void) { return LastMessage(); }

quorvel_error_detail quorvel_last_error_detail(void) {
  const LastFailure* last = ExistingLastFailure();
  if (last == nullptr) return {"", "", 0};
  return {last->file.c_str(), last->text.empty() ? last->message.c_str() : last->text.c_str(), last->systemError};
}

const char* quorvel_version(void) { return "1.0.0"; }

}  // extern "C"
