/*
 * Checks the extension's format and the picture before anything is written. It then encodes into
 * an OutputFile opened on the path and commits that file only after encoding returns.
 */
#include "ui/picture_saver.h"

#include "codec/picture_format.h"
#include "codec/picture_writer.h"
#include "platform/errors.h"
#include "platform/output_file.h"

namespace quorvel {

void SavePicture(const std::string& path, const Surface& pixels, const SaveMetadata& metadata) {
  const codec::PictureFormat format = codec::FormatFromExtension(path);
  // GIF has a format value but is refused here, just as an unknown extension is.
  if (format == codec::PictureFormat::Unknown || format == codec::PictureFormat::Gif) {
    throw RuntimeError(kErrPathAccess,
                       "Path/File access error: unknown file type (use .png, .jpg, .bmp, .tif or .webp)", path);
  }
  if (!pixels) throw RuntimeError(kErrInvalidCall, "Invalid procedure call or argument: no picture to save", path);
  if (const std::string why = codec::CheckEncodable(format, pixels.width, pixels.height); !why.empty()) {
    throw RuntimeError(kErrPathAccess, "Path/File access error: " + why, path);
  }
  codec::EncodeOptions options;
  options.format = format;
  options.jpegQuality = kSaveJpegQuality;
  options.icc = metadata.icc;
  options.exif = metadata.exif;
  // Three bytes per pixel, with the surface's own row stride.
  const codec::PictureView view{pixels.bits, pixels.width, pixels.height, static_cast<size_t>(pixels.stride), 3};

  // The destination is checked before the work of encoding.
  OutputFile file(path);
  try {
    codec::EncodePicture(view, options, file);
  } catch (const RuntimeError& e) {
    // An encoder error that names no file gets the path attached, keeping its number and text.
    if (!e.File().empty()) throw;
    throw RuntimeError(e.Number(), e.Text(), path);
  }
  // Reached only when encoding did not throw.
  file.Commit();
}

}  // namespace quorvel
