/*
 * Turns one input picture, from a file or standard input, into one painted output, in a fixed
 * order. The output format and destination are settled first. The bytes are then read under the
 * read limits and decoded into a Cimage, either straight into its rows or through a BitmapPicture
 * drawn into it. The result is checked against the format's size limits, painted by OilPainting,
 * then encoded. The decoded picture's alpha, colour profile and EXIF travel beside the image to
 * the encoder, and "-" in place of a name means standard input or output.
 */
#include "paint/paint_file.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "codec/picture_writer.h"
#include "platform/errors.h"
#include "platform/file_system.h"
#include "platform/output_file.h"
#include "platform/picture.h"

namespace quorvel {
namespace {

constexpr char kStandard[] = "-";

// Standard input, read whole, bounded as a file is: no more than any picture within the
// limits takes, and no further than its first bytes when they show it is no
// picture or one over a limit.
std::vector<uint8_t> ReadStandardInput(const codec::ReadLimits& limits) {
  UseBinaryStandardStreams();
  // The cap comes from the limits, so a stream longer than the largest picture they allow is
  // refused as soon as it passes that size, not after it is all in memory.
  const size_t most = static_cast<size_t>(codec::MaxPictureFileBytes(limits));
  std::vector<uint8_t> bytes;
  uint8_t chunk[1 << 16];
  bool started = false;
  for (;;) {
    const ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
    // End of input; an empty stream returns an empty vector without the start check.
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      throw RuntimeError(kErrPathAccess, std::string("Path/File access error: ") + std::strerror(error), kStandard,
                         error);
    }
    // Checked before inserting, so the buffer never grows past `most`.
    if (bytes.size() + static_cast<size_t>(n) > most) {
      throw RuntimeError(kErrInvalidPicture,
                         "Invalid picture: more than " + std::to_string(most) +
                             " bytes on standard input, more than any picture within the pixel limit takes",
                         kStandard);
    }
    try {
      bytes.insert(bytes.end(), chunk, chunk + n);
    } catch (const std::bad_alloc&) {
      throw RuntimeError(kErrOutOfMemory, "Out of memory", kStandard);
    }
    // The start is checked once, as soon as kFileStartBytes have arrived; a shorter stream is
    // never checked here.
    if (!started && bytes.size() >= kFileStartBytes) {
      started = true;
      codec::CheckPictureStart(bytes.data(), bytes.size(), -1, limits, kStandard);
    }
  }
  return bytes;
}

void WriteStandardOutput(const std::vector<uint8_t>& bytes) {
  UseBinaryStandardStreams();
  const WriteSignalsHeld held(true);  // standard output may be a file, or a pipe nobody reads
  size_t done = 0;
  // write may take only part of the buffer, so the loop resumes from `done` until every byte is
  // out, retrying after an interruption.
  while (done < bytes.size()) {
    const ssize_t n = write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      throw RuntimeError(kErrPathAccess, std::string("cannot write: ") + std::strerror(error), kStandard, error);
    }
    done += static_cast<size_t>(n);
  }
}

// Every format but JPEG is treated as keeping an alpha channel.
bool HoldsAlpha(codec::PictureFormat format) { return format != codec::PictureFormat::Jpeg; }

}  // namespace

codec::PictureFormat OutputFormatOf(const std::string& output) { return codec::FormatFromExtension(output); }

PaintFileResult PaintFile(const std::string& input, const std::string& output, const PaintFileOptions& options) {
  // Standard output has no extension to tell the format: PNG, as the tool writes.
  const codec::PictureFormat format = options.format != codec::PictureFormat::Unknown ? options.format
                                      : output == kStandard                          ? codec::PictureFormat::Png
                                                                                     : OutputFormatOf(output);
  // GIF is refused even though its extension may name a format.
  if (format == codec::PictureFormat::Unknown || format == codec::PictureFormat::Gif) {
    throw RuntimeError(kErrInvalidCall, std::string("unsupported output format (use ") + kWrittenExtensions + ")",
                       output);
  }

  // The destination first: a run that cannot end in a file stops before the work.
  const bool toStandard = output == kStandard;
  // Opened before any reading so its checks fail early; it is committed only after encoding
  // succeeds.
  std::optional<OutputFile> file;
  if (!toStandard) {
    file.emplace(output, OutputOptions{options.force, options.forceHint});
    // Standard input is never compared; a file input is compared with the output's target.
    if (input != kStandard && SameFile(input, file->Target())) {
      throw RuntimeError(kErrPathAccess, "output would overwrite the input", output);
    }
  }

  std::vector<uint8_t> bytes =
      input == kStandard ? ReadStandardInput(options.limits) : codec::ReadPictureFileBytes(input, options.limits);
  const std::string& name = input;
  Cimage image;
  // Builds the error rather than throwing it, so both ways of filling the image throw the same
  // message naming the input.
  auto cannotHold = [&](int32_t width, int32_t height) {
    return RuntimeError(kErrOutOfMemory,
                        "Out of memory: cannot hold a " + std::to_string(width) + " x " + std::to_string(height) +
                            " picture",
                        input);
  };
  // A JPEG is decoded straight into the image's rows; every other picture
  // reaches the image as in the window: a picture object drawn into a new image.
  codec::BgrPicture direct;
  // The callback runs once the size is known: it creates the image and returns its pixel bytes and
  // stride for the decoder to write BGR into. When the call returns false, the same bytes are
  // decoded again below into a separate picture.
  const bool decodedIntoImage = codec::ReadPictureBytesAsBgr(
      bytes.data(), bytes.size(), options.limits, name,
      [&](int32_t width, int32_t height) {
        if (!image.CreateNewImage(width, height)) throw cannotHold(width, height);
        return codec::BgrRows{image.PixelBytes().data(), static_cast<size_t>(image.Stride())};
      },
      direct);
  codec::DecodedPicture decoded;
  if (decodedIntoImage) {
    decoded.width = direct.width;
    decoded.height = direct.height;
    decoded.format = direct.format;
    decoded.icc = std::move(direct.icc);
    decoded.exif = std::move(direct.exif);
  } else {
    decoded = codec::ReadPictureBytes(bytes.data(), bytes.size(), options.limits, name);
  }
  // Swapping with an empty vector releases the input bytes' memory before the effect runs.
  std::vector<uint8_t>().swap(bytes);
  // An empty reason means the format can hold this size; checking now spares the effect's work on
  // a picture that could not be written.
  if (const std::string why = codec::CheckEncodable(format, decoded.width, decoded.height); !why.empty()) {
    throw RuntimeError(kErrPathAccess, "cannot write: " + why, output);
  }
  if (!decodedIntoImage) {
    // Aliasing constructor: shares ownership of decoded.memory while pointing at its data, so the
    // pixels outlive the picture object.
    const auto owner = std::shared_ptr<const void>(decoded.memory, decoded.memory.get());
    const StdPictureRef picture =
        std::make_shared<BitmapPicture>(decoded.width, decoded.height, decoded.memory.get(), decoded.stride, owner);
    if (!image.LoadPictureFromStdPicture(picture)) throw cannotHold(decoded.width, decoded.height);
  }

  if (options.started) options.started(image.Width(), image.Height());
  PaintFileResult result{image.Width(), image.Height(), 0, false};
  int32_t brush = options.brush, smooth = options.smooth;
  image.SetThreadCount(options.threads);
  image.SetEventSink(options.events);
  image.SetRowsFinished(options.rowsFinished);
  image.SetStopFlag(options.stop);
  // The whole call is timed, threads and working memory included.
  const auto start = std::chrono::steady_clock::now();
  // A false return, or the stop flag found set afterwards, counts as stopped: nothing is encoded
  // or written.
  const bool painted = image.OilPainting(brush, smooth);
  result.effectMilliseconds =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (!painted || (options.stop != nullptr && options.stop->load())) {
    result.stopped = true;
    return result;
  }

  // Colours from the image; the input's alpha beside them where the format keeps it.
  codec::EncodeOptions encode;
  encode.format = format;
  encode.jpegQuality = options.quality;
  encode.icc = std::move(decoded.icc);
  encode.exif = std::move(decoded.exif);
  std::vector<uint8_t> withAlpha;
  codec::PictureView view{image.PixelBytes().data(), image.Width(), image.Height(),
                          static_cast<size_t>(image.Stride()), 3};
  // Alpha is read from the decoded rows at four bytes a pixel, so it is merged only when they
  // match the image's size. For a 2 x 1 picture, B G R B G R becomes B G R A B G R A.
  if (decoded.hasAlpha && HoldsAlpha(format) && image.Width() == decoded.width && image.Height() == decoded.height) {
    const size_t w = static_cast<size_t>(image.Width());
    withAlpha.resize(w * 4 * static_cast<size_t>(image.Height()));
    for (int32_t y = 0; y < image.Height(); ++y) {
      const uint8_t* colour = image.PixelBytes().data() + static_cast<size_t>(y) * static_cast<size_t>(image.Stride());
      const uint8_t* alpha = decoded.Row(y);
      uint8_t* to = withAlpha.data() + static_cast<size_t>(y) * w * 4;
      for (size_t x = 0; x < w; ++x) {
        to[4 * x + 0] = colour[3 * x + 0];
        to[4 * x + 1] = colour[3 * x + 1];
        to[4 * x + 2] = colour[3 * x + 2];
        to[4 * x + 3] = alpha[4 * x + 3];
      }
    }
    view = codec::PictureView{withAlpha.data(), image.Width(), image.Height(), w * 4, 4};
  }

  // Standard output gets the whole encoding built in memory, then written; a file is encoded into
  // the OutputFile and then committed.
  if (toStandard) {
    codec::MemorySink sink;
    codec::EncodePicture(view, encode, sink);
    WriteStandardOutput(sink.Bytes());
  } else {
    codec::EncodePicture(view, encode, *file);
    file->Commit();
  }
  return result;
}

}  // namespace quorvel
