#include "cli/paint_command.h"

#include <QImage>
#include <QImageWriter>
#include <QSaveFile>
#include <QtGlobal>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "image/cimage.h"
#include "image/oil_params.h"
#include "platform/errors.h"
#include "platform/picture_loader.h"

namespace {

using namespace quorvel;

constexpr const char* kProgram = "quorvel-paint";

const char* kUsage =
    "Usage: quorvel-paint [options] INPUT OUTPUT\n"
    "Repaints a BMP, JPEG or GIF picture with an oil-painting effect.\n"
    "OUTPUT's extension picks its format: .bmp (24-bit), .png, .jpg or .jpeg.\n"
    "\n"
    "Options:\n"
    "  -b, --brush N     brush size, 1-100 (default 20)\n"
    "  -s, --smooth N    smoothness, 0-255 (default 20)\n"
    "      --quality N   JPEG quality, 1-100 (default 95)\n"
    "  -t, --threads N   threads for the effect, 1-256 (default: one per core)\n"
    "      --time        print the effect's own time in milliseconds\n"
    "  -q, --quiet       no progress bar and no notices\n"
    "  -h, --help        show this help\n"
    "      --version     show the version\n";

struct Options {
  int32_t brush = oil::kStartBrush;
  int32_t smooth = oil::kStartSmooth;
  int quality = 95;
  int32_t threads = 0;  // one per core
  bool time = false;
  bool quiet = false;
  std::string input, output;
};

struct UsageError {
  std::string message;
};

// A whole decimal integer; values beyond 32 bits saturate (they are clamped later anyway).
std::optional<int64_t> ParseInteger(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const bool negative = text.front() == '-';
  std::string_view digits = (negative || text.front() == '+') ? text.substr(1) : text;
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > uint64_t{1} << 40) break;
  }
  const int64_t v = static_cast<int64_t>(std::min<uint64_t>(value, uint64_t{1} << 40));
  return std::clamp<int64_t>(negative ? -v : v, INT32_MIN, INT32_MAX);
}

int32_t NumberArgument(const std::string& option, const char* value) {
  if (value == nullptr) throw UsageError{"option " + option + " needs a number"};
  const auto n = ParseInteger(value);
  if (!n) throw UsageError{"option " + option + ": '" + value + "' is not a whole number"};
  return static_cast<int32_t>(*n);
}

Options ParseArguments(int argc, char** argv, bool& done) {
  Options options;
  std::vector<std::string> positional;
  bool onlyPositional = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::optional<std::string> inlineValue;
    if (!onlyPositional && arg.rfind("--", 0) == 0 && arg.find('=') != std::string::npos) {
      inlineValue = arg.substr(arg.find('=') + 1);
      arg = arg.substr(0, arg.find('='));
    }
    auto value = [&]() -> const char* {
      if (inlineValue) return inlineValue->c_str();
      return i + 1 < argc ? argv[++i] : nullptr;
    };
    if (onlyPositional || arg == "-" || arg.empty() || arg[0] != '-') {
      positional.push_back(argv[i]);
    } else if (arg == "--") {
      onlyPositional = true;
    } else if (arg == "-b" || arg == "--brush") {
      options.brush = NumberArgument(arg, value());
    } else if (arg == "-s" || arg == "--smooth") {
      options.smooth = NumberArgument(arg, value());
    } else if (arg == "--quality") {
      const int32_t q = NumberArgument(arg, value());
      if (q < 1 || q > 100) throw UsageError{"--quality must be between 1 and 100"};
      options.quality = q;
    } else if (arg == "-t" || arg == "--threads") {
      const int32_t t = NumberArgument(arg, value());
      if (t < 1 || t > 256) throw UsageError{"--threads must be between 1 and 256"};
      options.threads = t;
    } else if (arg == "--time") {
      options.time = true;
    } else if (arg == "-q" || arg == "--quiet") {
      options.quiet = true;
    } else if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      done = true;
      return options;
    } else if (arg == "--version") {
      std::printf("%s %s\n", kProgram, QUORVEL_VERSION);
      done = true;
      return options;
    } else {
      throw UsageError{"unknown option '" + arg + "'"};
    }
  }
  if (positional.size() < 2) throw UsageError{positional.empty() ? "missing INPUT and OUTPUT" : "missing OUTPUT"};
  if (positional.size() > 2) throw UsageError{"too many arguments"};
  options.input = positional[0];
  options.output = positional[1];
  return options;
}

std::optional<QByteArray> OutputFormat(const std::string& path) {
  std::string ext = std::filesystem::path(path).extension().string();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == ".bmp") return QByteArray("bmp");
  if (ext == ".png") return QByteArray("png");
  if (ext == ".jpg" || ext == ".jpeg") return QByteArray("jpeg");
  return std::nullopt;
}

// A one-line progress bar on a terminal, redrawn only when it changes.
class ProgressBar final : public CimageEvents {
 public:
  explicit ProgressBar(int32_t rows) : rows_(rows) {}
  void Progressing(int32_t& Value) override {
    const int percent = static_cast<int>(int64_t{Value + 1} * 100 / rows_);
    if (percent == shown_) return;
    shown_ = percent;
    constexpr int kCells = 40;
    const int full = percent * kCells / 100;
    std::fprintf(stderr, "\r[%.*s%*s] %3d%%", full, "########################################", kCells - full, "", percent);
    if (Value + 1 == rows_) std::fputs("\n", stderr);
    std::fflush(stderr);
  }

 private:
  int32_t rows_;
  int shown_ = -1;
};

void Fail(const std::string& file, const std::string& reason) {
  std::fprintf(stderr, "%s: %s: %s\n", kProgram, file.c_str(), reason.c_str());
}

int Run(const Options& options) {
  const auto format = OutputFormat(options.output);
  if (!format) {
    std::fprintf(stderr, "%s: %s: unsupported output format (use .bmp, .png, .jpg or .jpeg)\n%s", kProgram,
                 options.output.c_str(), kUsage);
    return 2;
  }
  std::error_code ec;
  if (std::filesystem::exists(options.output, ec) && std::filesystem::equivalent(options.input, options.output, ec)) {
    Fail(options.output, "output would overwrite the input");
    return 1;
  }

  Cimage image;
  try {
    const StdPictureRef picture = LoadPicture(options.input);
    if (!image.LoadPictureFromStdPicture(picture)) {
      Fail(options.input, "picture has no pixels at this screen's resolution");
      return 1;
    }
  } catch (const RuntimeError& e) {
    Fail(options.input, e.Text());
    return 1;
  }

  int32_t brush = options.brush, smooth = options.smooth;
  image.SetThreadCount(options.threads);
  const bool tty = isatty(STDERR_FILENO) != 0;
  ProgressBar bar(image.Height());
  if (!options.quiet && tty) image.SetEventSink(&bar);
  // The whole call is timed, threads and working memory included.
  const auto start = std::chrono::steady_clock::now();
  try {
    image.OilPainting(brush, smooth);
  } catch (const RuntimeError& e) {
    Fail(options.input, e.Text());
    return 1;
  }
  const double elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (options.time) std::fprintf(stderr, "%s: effect took %.1fms\n", kProgram, elapsed);

  const QImage result(image.PixelBytes().data(), image.Width(), image.Height(), image.Stride(), QImage::Format_BGR888);
  QSaveFile file(QString::fromStdString(options.output));
  // Written to a temporary file beside OUTPUT and renamed over it only when complete.
  if (!file.open(QIODevice::WriteOnly)) {
    Fail(options.output, "cannot write: " + file.errorString().toStdString());
    return 1;
  }
  QImageWriter writer(&file, *format);
  if (*format == "jpeg") writer.setQuality(options.quality);
  if (!writer.write(result)) {
    file.cancelWriting();
    Fail(options.output, "cannot write: " + writer.errorString().toStdString());
    return 1;
  }
  if (!file.commit()) {
    Fail(options.output, "cannot write: " + file.errorString().toStdString());
    return 1;
  }
  return 0;
}

}  // namespace

namespace quorvel {

int PaintCommand(int argc, char** argv) {
  bool done = false;
  Options options;
  try {
    options = ParseArguments(argc, argv, done);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "%s: %s\n%s", kProgram, e.message.c_str(), kUsage);
    return 2;
  }
  if (done) return 0;
  if (!options.quiet) {
    if (oil::ClampBrush(options.brush) != options.brush) {
      std::fprintf(stderr, "%s: brush %d is out of range, using %d\n", kProgram, options.brush, oil::ClampBrush(options.brush));
    }
    if (oil::ClampSmooth(options.smooth) != options.smooth) {
      std::fprintf(stderr, "%s: smoothness %d is out of range, using %d\n", kProgram, options.smooth,
                   oil::ClampSmooth(options.smooth));
    }
  }
  return Run(options);
}

}  // namespace quorvel
