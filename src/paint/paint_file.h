// Painting one picture file into another: the command-line tool's work for
// each file, and the library's and the Python module's paint_file, so that
// all of them write the same bytes for the same file.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "codec/picture_format.h"
#include "codec/picture_reader.h"
#include "image/cimage.h"
#include "image/oil_params.h"

namespace quorvel {

// The formats written and their extensions, as users are told them (the
// Windows build writes no WebP).
#if defined(_WIN32)
inline constexpr const char* kWrittenFormats = "png, jpg, bmp or tiff";
inline constexpr const char* kWrittenExtensions = ".png, .jpg, .jpeg, .bmp, .tif or .tiff";
#else
inline constexpr const char* kWrittenFormats = "png, jpg, bmp, tiff or webp";
inline constexpr const char* kWrittenExtensions = ".png, .jpg, .jpeg, .bmp, .tif, .tiff or .webp";
#endif

struct PaintFileOptions {
  int32_t brush = oil::kStartBrush;   // clamped
  int32_t smooth = oil::kStartSmooth;  // clamped
  int32_t threads = 0;                 // for the effect; 0: one per core
  int quality = 95;                    // JPEG
  codec::ReadLimits limits;            // on the input picture
  bool force = false;                  // replace a read-only output
  std::string forceHint;               // how the caller forces it (see OutputOptions)
  // The output's format; Unknown: from the output name's extension.
  codec::PictureFormat format = codec::PictureFormat::Unknown;
  CimageEvents* events = nullptr;           // the effect's row events, or null
  // Without events: rows of the effect final so far, now and then (see
  // Cimage::SetRowsFinished), or null.
  std::function<void(int32_t rows)> rowsFinished;
  // Called once the picture is read and drawn, before the effect: its size.
  std::function<void(int32_t width, int32_t height)> started;
  const std::atomic<bool>* stop = nullptr;  // set to stop the effect between chunks
};

struct PaintFileResult {
  int32_t width = 0, height = 0;
  double effectMilliseconds = 0;  // the whole effect call
  bool stopped = false;           // nothing was written
};

// Reads `input`, paints it as the window does (the picture drawn into a new
// image, then the effect), and writes `output` atomically through the one
// encoder: the input's alpha is kept where the output format holds it, and
// its colour profile and EXIF (orientation reset) go along where the format
// holds them. "-" reads standard input or writes standard output. Paths are
// bytes. The output is checked before the input is read (a folder, device or
// FIFO, a read-only file without `force`, the input itself) and the output
// format's size limits before the effect runs. Throws RuntimeError whose file
// field names the file concerned; kErrInvalidCall for an unknown output format.
PaintFileResult PaintFile(const std::string& input, const std::string& output, const PaintFileOptions& options);

// The format an output name asks for, or Unknown.
codec::PictureFormat OutputFormatOf(const std::string& output);

}  // namespace quorvel
