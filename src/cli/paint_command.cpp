#include "cli/paint_command.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <system_error>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "codec/picture_format.h"
#include "codec/picture_writer.h"
#include "codec/picture_reader.h"
#include "image/cimage.h"
#include "image/oil_fast.h"
#include "image/oil_params.h"
#include "paint/paint_file.h"
#include "platform/errors.h"
#include "platform/file_system.h"
#include "platform/output_file.h"
#include "platform/path_text.h"
#if defined(_WIN32)
#include <windows.h>

#include "platform/win32/wide_text.h"
#endif

namespace {

using namespace quorvel;
using codec::PictureFormat;

constexpr const char* kProgram = "quorvel-paint";

const char* kUsage =
    "Usage: quorvel-paint [options] INPUT OUTPUT\n"
    "       quorvel-paint [options] -o DIR INPUT...\n"
    "Repaints pictures (BMP, JPEG, GIF, PNG, TIFF, WebP) with an oil-painting effect.\n"
#if defined(_WIN32)
    "OUTPUT's extension picks its format: .png, .jpg/.jpeg, .bmp, .tif/.tiff.\n"
#else
    "OUTPUT's extension picks its format: .png, .jpg/.jpeg, .bmp, .tif/.tiff, .webp.\n"
#endif
    "With -o, each INPUT is painted into DIR under its own name with the format's\n"
    "extension. '-' as INPUT or OUTPUT reads standard input or writes standard output;\n"
    "names that begin with '-' go after '--'.\n"
    "\n"
    "Options:\n"
    "  -b, --brush N       brush size, 1-100 (default 20)\n"
    "  -s, --smooth N      smoothness, 0-255 (default 20)\n"
    "  -o, --output-dir DIR  paint every INPUT into DIR (made if missing)\n"
#if defined(_WIN32)
    "      --format F      png, jpg, bmp or tiff (with -o: default png)\n"
#else
    "      --format F      png, jpg, bmp, tiff or webp (with -o: default png)\n"
#endif
    "      --suffix TEXT   with -o: added to each name before the extension\n"
    "  -j, --jobs N        with -o: files painted at once, 1-256 (default: one per core)\n"
    "      --quality N     JPEG quality, 1-100 (default 95)\n"
    "  -t, --threads N     threads for each effect, 1-256 (default: the cores shared among the jobs)\n"
    "      --max-pixels N  largest picture read, in pixels (default 178956970)\n"
    "      --force         replace an output even when it is read-only\n"
    "      --time          print each effect's time in milliseconds\n"
    "  -q, --quiet         no progress bar and no notices\n"
    "  -h, --help          show this help\n"
    "      --version       show the version\n";

struct Options {
  int32_t brush = oil::kStartBrush;
  int32_t smooth = oil::kStartSmooth;
  std::string brushText, smoothText;  // as given, for the notice when out of range
  int quality = 95;
  int32_t threads = 0;
  int32_t jobs = 0;
  int64_t maxPixels = codec::kDefaultPixelLimit;
  bool time = false;
  bool quiet = false;
  bool force = false;
  std::optional<PictureFormat> format;
  std::string suffix;
  std::optional<std::string> outputDir;
  std::vector<std::string> names;  // INPUT OUTPUT, or the inputs with -o
};

struct UsageError {
  std::string message;
};

// A whole decimal integer; values beyond 2^62 saturate (they are clamped or refused later).
std::optional<int64_t> ParseInteger(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const bool negative = text.front() == '-';
  std::string_view digits = (negative || text.front() == '+') ? text.substr(1) : text;
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  constexpr uint64_t kMost = uint64_t{1} << 62;
  uint64_t value = 0;
  for (char c : digits) {
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (kMost - digit) / 10) {
      value = kMost;  // checked before it is multiplied, so that it cannot wrap
      break;
    }
    value = value * 10 + digit;
  }
  const auto v = static_cast<int64_t>(value);
  return negative ? -v : v;
}

int64_t NumberArgument(const std::string& option, const char* value) {
  if (value == nullptr) throw UsageError{"option " + option + " needs a number"};
  const auto n = ParseInteger(value);
  if (!n) throw UsageError{"option " + option + ": " + QuotedName(value) + " is not a whole number"};
  return *n;
}

int32_t Clamped32(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

PictureFormat FormatArgument(const char* value) {
  if (value == nullptr) throw UsageError{"option --format needs a format"};
  const std::string f = value;
  if (f == "png") return PictureFormat::Png;
  if (f == "jpg" || f == "jpeg") return PictureFormat::Jpeg;
  if (f == "bmp") return PictureFormat::Bmp;
  if (f == "tif" || f == "tiff") return PictureFormat::Tiff;
  if (f == "webp") {
    if (!codec::Writes(PictureFormat::Webp)) throw UsageError{"WebP is not written by this build"};
    return PictureFormat::Webp;
  }
  throw UsageError{std::string("--format must be ") + kWrittenFormats + ", not " + QuotedName(f)};
}

const char* Extension(PictureFormat format) {
  switch (format) {
    case PictureFormat::Jpeg: return "jpg";
    case PictureFormat::Bmp: return "bmp";
    case PictureFormat::Tiff: return "tiff";
    case PictureFormat::Webp: return "webp";
    default: return "png";
  }
}

Options ParseArguments(int argc, char** argv, bool& done) {
  Options options;
  bool onlyNames = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::optional<std::string> inlineValue;
    // --name=value; "--=value" names no option, and is refused as one.
    if (!onlyNames && arg.rfind("--", 0) == 0 && arg.size() > 2 && arg[2] != '=' &&
        arg.find('=') != std::string::npos) {
      inlineValue = arg.substr(arg.find('=') + 1);
      arg = arg.substr(0, arg.find('='));
    }
    auto value = [&]() -> const char* {
      if (inlineValue) return inlineValue->c_str();
      return i + 1 < argc ? argv[++i] : nullptr;
    };
    // A flag given a value (--force=no) is a mistake, not the flag.
    auto flag = [&] {
      if (inlineValue) throw UsageError{"option " + arg + " takes no value"};
      return true;
    };
    auto ranged = [&](int64_t low, int64_t high) {
      const int64_t n = NumberArgument(arg, value());
      if (n < low || n > high) {
        throw UsageError{arg + " must be between " + std::to_string(low) + " and " + std::to_string(high)};
      }
      return n;
    };
    if (onlyNames || arg == "-" || arg.empty() || arg[0] != '-') {
      options.names.push_back(argv[i]);
    } else if (arg == "--") {
      onlyNames = true;
    } else if (arg == "-b" || arg == "--brush") {
      const char* text = value();
      options.brush = Clamped32(NumberArgument(arg, text));
      options.brushText = text;
    } else if (arg == "-s" || arg == "--smooth") {
      const char* text = value();
      options.smooth = Clamped32(NumberArgument(arg, text));
      options.smoothText = text;
    } else if (arg == "--quality") {
      options.quality = static_cast<int>(ranged(1, 100));
    } else if (arg == "-t" || arg == "--threads") {
      options.threads = static_cast<int32_t>(ranged(1, 256));
    } else if (arg == "-j" || arg == "--jobs") {
      options.jobs = static_cast<int32_t>(ranged(1, 256));
    } else if (arg == "--max-pixels") {
      options.maxPixels = ranged(1, int64_t{1} << 62);
    } else if (arg == "-o" || arg == "--output-dir") {
      const char* dir = value();
      if (dir == nullptr || *dir == '\0') throw UsageError{"option " + arg + " needs a folder"};
      options.outputDir = dir;
    } else if (arg == "--format") {
      options.format = FormatArgument(value());
    } else if (arg == "--suffix") {
      const char* text = value();
      if (text == nullptr) throw UsageError{"option --suffix needs a text"};
#if defined(_WIN32)
      if (std::strpbrk(text, "/\\:") != nullptr) throw UsageError{"--suffix cannot hold '/', '\\' or ':'"};
#else
      if (std::strchr(text, '/') != nullptr) throw UsageError{"--suffix cannot hold '/'"};
#endif
      options.suffix = text;
    } else if (arg == "--force") {
      options.force = flag();
    } else if (arg == "--time") {
      options.time = flag();
    } else if (arg == "-q" || arg == "--quiet") {
      options.quiet = flag();
    } else if (arg == "-h" || arg == "--help") {
      flag();
      std::fputs(kUsage, stdout);
      done = true;
      return options;
    } else if (arg == "--version") {
      flag();
      std::printf("%s %s\n", kProgram, QUORVEL_VERSION);
      done = true;
      return options;
    } else {
      throw UsageError{"unknown option " + QuotedName(arg)};
    }
  }
#if defined(_WIN32)
  // No shell expands wildcards here: the tool does, in the pictures read
  // (never in OUTPUT, nor in an option's value).
  std::vector<std::string> names;
  for (size_t i = 0; i < options.names.size(); ++i) {
    if (options.outputDir || i == 0) {
      for (std::string& name : win32::ExpandWildcards(options.names[i])) names.push_back(std::move(name));
    } else {
      names.push_back(options.names[i]);
    }
  }
  options.names = std::move(names);
#endif
  if (options.outputDir) {
    if (options.names.empty()) throw UsageError{"missing INPUT"};
    for (const std::string& name : options.names) {
      if (name == "-") throw UsageError{"'-' (standard input) cannot be painted into a folder"};
    }
  } else {
    if (options.names.size() < 2) throw UsageError{options.names.empty() ? "missing INPUT and OUTPUT" : "missing OUTPUT"};
    if (options.names.size() > 2) throw UsageError{"too many arguments (use -o DIR to paint several files)"};
    if (options.jobs != 0 || !options.suffix.empty()) throw UsageError{"--jobs and --suffix go with -o DIR"};
  }
  return options;
}

// stderr is shared by the jobs and the progress bar: one line at a time.
std::mutex printing;

void Say(const std::string& line) {
  std::lock_guard lock(printing);
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

std::string Failure(const std::string& file, const std::string& reason) {
  return std::string(kProgram) + ": " + QuotedName(file) + ": " + reason;
}

// A failure's line; a picture over the pixel limit says how to let it in.
std::string Failure(const RuntimeError& e, const std::string& fallback) {
  std::string reason = e.Text();
  if (const auto* large = dynamic_cast<const codec::PictureTooLarge*>(&e); large != nullptr && !large->HardLimit()) {
    reason += " (--max-pixels N raises the limit)";
  }
  return Failure(e.File().empty() ? fallback : e.File(), reason);
}

// A one-line progress bar on a terminal for one picture's rows, redrawn only
// when it changes. It needs only a count of rows done, so the effect's
// threads copy their rows out themselves.
class RowBar {
 public:
  void SetRows(int32_t rows) { rows_ = rows; }
  void Finished(int32_t done) {
    if (rows_ <= 0) return;
    const int percent = static_cast<int>(int64_t{done} * 100 / rows_);
    if (percent == shown_) return;
    shown_ = percent;
    constexpr int kCells = 40;
    const int full = percent * kCells / 100;
    std::fprintf(stderr, "\r[%.*s%*s] %3d%%", full, "########################################", kCells - full, "", percent);
    if (done == rows_) std::fputs("\n", stderr);
    std::fflush(stderr);
  }

 private:
  int32_t rows_ = 0;
  int shown_ = -1;
};

PaintFileOptions FileOptions(const Options& options) {
  PaintFileOptions f;
  f.brush = options.brush;
  f.smooth = options.smooth;
  f.threads = options.threads;
  f.quality = options.quality;
  f.limits.maxPixels = options.maxPixels;
  f.force = options.force;
  f.forceHint = "--force replaces it";
  if (options.format) f.format = *options.format;
  return f;
}

int RunOne(const Options& options) {
  const std::string& input = options.names[0];
  const std::string& output = options.names[1];
  PaintFileOptions f = FileOptions(options);
  if (!options.format) {
    f.format = output == "-" ? PictureFormat::Png : OutputFormatOf(output);
    if (f.format == PictureFormat::Unknown || f.format == PictureFormat::Gif) {
      std::fprintf(stderr, "%s: %s: unsupported output format (use %s)\n%s", kProgram, QuotedName(output).c_str(),
                   kWrittenExtensions, kUsage);
      return 2;
    }
    if (!codec::Writes(f.format)) {
      std::fprintf(stderr, "%s: %s: %s is not written by this build (use %s)\n%s", kProgram,
                   QuotedName(output).c_str(), codec::FormatName(f.format), kWrittenExtensions, kUsage);
      return 2;
    }
  }
  // The effect's helper threads come up while the picture is read.
  if (options.threads != 1) oil::StartHelperThreads();
  RowBar bar;
  if (!options.quiet && isatty(STDERR_FILENO) != 0) {
    f.rowsFinished = [&bar](int32_t rows) { bar.Finished(rows); };
    f.started = [&bar](int32_t, int32_t height) { bar.SetRows(height); };
  }
  try {
    const PaintFileResult result = PaintFile(input, output, f);
    if (options.time) std::fprintf(stderr, "%s: effect took %.1fms\n", kProgram, result.effectMilliseconds);
  } catch (const RuntimeError& e) {
    Say(Failure(e, input));
    return 1;
  } catch (const std::bad_alloc&) {
    Say(Failure(input, "Out of memory"));
    return 1;
  }
  return 0;
}

#if defined(_WIN32)
constexpr char kNameStarts[] = "\\/:";  // "C:photo.jpg" is photo.jpg on drive C
#else
constexpr char kNameStarts[] = "/";
#endif

std::string Basename(const std::string& path) {
  size_t end = path.size();
  while (end > 1 && std::strchr(kPathSeparators, path[end - 1]) != nullptr) --end;
  const size_t slash = path.find_last_of(kNameStarts, end - 1);
  return path.substr(slash == std::string::npos ? 0 : slash + 1, end - (slash == std::string::npos ? 0 : slash + 1));
}

// The name's last extension taken off; a name that is all extension (".hidden") keeps it.
std::string Stem(const std::string& name) {
  const size_t dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

std::string Clock(double seconds) {
  const long s = std::lround(std::max(0.0, seconds));
  char text[32];
  std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  return text;
}

// The whole batch's bar: files done of all, and the time still to go.
class BatchBar {
 public:
  BatchBar(size_t files, bool shown) : files_(files), shown_(shown), start_(std::chrono::steady_clock::now()) {
    Draw(0);
  }
  // Called with the printing lock held.
  void Draw(size_t done) {
    if (!shown_) return;
    constexpr size_t kCells = 30;
    const size_t full = files_ == 0 ? kCells : done * kCells / files_;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    const std::string eta = done == 0 ? "--:--" : Clock(elapsed / static_cast<double>(done) * static_cast<double>(files_ - done));
    std::fprintf(stderr, "\r\033[K[%.*s%*s] %zu/%zu files, ETA %s", static_cast<int>(full),
                 "##############################", static_cast<int>(kCells - full), "", done, files_, eta.c_str());
    if (done == files_) std::fputs("\n", stderr);
    std::fflush(stderr);
  }
  // A line of its own above the bar.
  void Print(const std::string& line, size_t done) {
    std::lock_guard lock(printing);
    if (shown_) std::fputs("\r\033[K", stderr);
    std::fprintf(stderr, "%s\n", line.c_str());
    Draw(done);
  }
  void Finished(size_t done) {
    std::lock_guard lock(printing);
    Draw(done);
  }

 private:
  size_t files_;
  bool shown_;
  std::chrono::steady_clock::time_point start_;
};

// The file that writing `out` replaces or makes, as one spelling: its links
// followed, then its folders' links and dots resolved.
std::string WrittenFile(const std::string& out) {
  int error = 0;
  const std::string target = FollowLinks(out, error);
  if (target.empty()) return out;
#if defined(_WIN32)
  // The whole path as the system resolves it (slashes, dots, trailing dots
  // and spaces), in capitals: names differing in case are one file here.
  std::wstring full = win32::FullPath(win32::Wide(target));
  if (full.empty()) return target;
  CharUpperBuffW(full.data(), static_cast<DWORD>(full.size()));
  return win32::Utf8(full);
#else
  std::error_code failed;
  const std::filesystem::path canonical = std::filesystem::weakly_canonical(target, failed);
  return failed ? target : canonical.string();
#endif
}

#if defined(_WIN32)
// The folder as the system makes it: each part of the name loses its
// trailing dots and spaces ("out. " is made as "out"), so that the files are
// written where it is. A name in the long form (\\?\) is taken as it is.
std::string FolderAsMade(const std::string& dir) {
  if (dir.rfind("\\\\?\\", 0) == 0) return dir;
  std::string made;
  size_t start = 0;
  for (;;) {
    const size_t end = std::min(dir.find_first_of("/\\", start), dir.size());
    std::string part = dir.substr(start, end - start);
    if (part != "." && part != "..") {
      const size_t keep = part.find_last_not_of(". ");
      if (keep != std::string::npos) part.resize(keep + 1);
    }
    made += part;
    if (end == dir.size()) return made;
    made += dir[end];
    start = end + 1;
  }
}
#endif

int RunBatch(const Options& options) {
  const PictureFormat format = options.format.value_or(PictureFormat::Png);
#if defined(_WIN32)
  const std::string dir = FolderAsMade(*options.outputDir);
#else
  const std::string& dir = *options.outputDir;
#endif
  const std::vector<std::string>& inputs = options.names;

  // Every output name is settled, and checked against the inputs and each
  // other, before anything is painted.
  std::vector<std::string> outputs;
  std::map<std::string, size_t> taken;  // by the file each name leads to, links followed
  for (size_t i = 0; i < inputs.size(); ++i) {
    std::string out = InFolder(dir, Stem(Basename(inputs[i])) + options.suffix + "." + Extension(format));
    if (auto [it, fresh] = taken.emplace(WrittenFile(out), i); !fresh) {
      std::fprintf(stderr, "%s: %s and %s would both be written to %s; nothing was painted\n", kProgram,
                   QuotedName(inputs[it->second]).c_str(), QuotedName(inputs[i]).c_str(), QuotedName(out).c_str());
      return 2;
    }
    outputs.push_back(std::move(out));
  }
  // Each input's file is asked for once and each output's looked up, so a
  // batch of many thousands is checked in a moment.
  std::map<std::string, size_t> named;
  std::map<FileKey, size_t> files;
  for (size_t i = 0; i < inputs.size(); ++i) {
    named.emplace(inputs[i], i);
    if (const std::optional<FileKey> key = KeyOfFile(inputs[i])) files.emplace(*key, i);
  }
  for (const std::string& out : outputs) {
    auto in = named.find(out);
    if (in == named.end()) {
      const std::optional<FileKey> key = KeyOfFile(out);
      if (const auto file = key ? files.find(*key) : files.end(); file != files.end()) in = named.find(inputs[file->second]);
    }
    if (in != named.end()) {
      std::fprintf(stderr, "%s: %s would overwrite the input %s; nothing was painted\n", kProgram,
                   QuotedName(out).c_str(), QuotedName(in->first).c_str());
      return 2;
    }
  }
  try {
    MakeFolders(dir);
  } catch (const RuntimeError& e) {
    Say(Failure(e.File(), e.Text()));
    return 1;
  }

  const int32_t cores = oil::DefaultThreadCount();
  const int32_t jobs = static_cast<int32_t>(std::min<size_t>(inputs.size(), options.jobs > 0 ? options.jobs : cores));
  PaintFileOptions common = FileOptions(options);
  common.format = format;
  // The cores are shared among the jobs unless the effect's threads were asked for.
  if (options.threads == 0) common.threads = std::max(1, cores / jobs);

  BatchBar bar(inputs.size(), !options.quiet && isatty(STDERR_FILENO) != 0);
  std::atomic<size_t> done{0}, failed{0};
  // Which file a job takes next: one handed back first, then the next new
  // one. A job whose file runs out of memory while other jobs run hands the
  // file back and ends, so that the files go on with fewer at once; only the
  // last job left reports out of memory as a failure.
  std::mutex queue;
  size_t next = 0;
  std::vector<size_t> handedBack;
  int32_t running = 0;
  auto work = [&] {
    {
      std::lock_guard lock(queue);
      ++running;
    }
    for (;;) {
      size_t i = 0;
      {
        std::lock_guard lock(queue);
        if (!handedBack.empty()) {
          i = handedBack.back();
          handedBack.pop_back();
        } else if ((i = next++) >= inputs.size()) {
          --running;
          return;
        }
      }
      auto handBack = [&] {
        std::lock_guard lock(queue);
        if (running == 1) return false;
        handedBack.push_back(i);
        --running;
        return true;
      };
      std::string line;
      try {
        const PaintFileResult result = PaintFile(inputs[i], outputs[i], common);
        if (options.time) {
          char ms[64];
          std::snprintf(ms, sizeof ms, "effect took %.1fms", result.effectMilliseconds);
          line = std::string(kProgram) + ": " + QuotedName(inputs[i]) + ": " + ms;
        }
      } catch (const RuntimeError& e) {
        if (e.Number() == kErrOutOfMemory && handBack()) return;
        failed.fetch_add(1);
        line = Failure(e, inputs[i]);
      } catch (const std::bad_alloc&) {
        if (handBack()) return;
        failed.fetch_add(1);
        line = Failure(inputs[i], "Out of memory");
      }
      const size_t finished = done.fetch_add(1) + 1;
      if (!line.empty()) {
        bar.Print(line, finished);
      } else {
        bar.Finished(finished);
      }
    }
  };
  std::vector<std::thread> workers;
  try {
    workers.reserve(static_cast<size_t>(jobs));
    for (int32_t j = 1; j < jobs; ++j) workers.emplace_back(work);
  } catch (const std::exception&) {
    // No more threads (or memory for them) to be had: the jobs started share the files.
  }
  work();
  for (auto& w : workers) w.join();
  if (failed.load() > 0) {
    Say(std::string(kProgram) + ": " + std::to_string(failed.load()) + " of " + std::to_string(inputs.size()) +
        (inputs.size() == 1 ? " file" : " files") + " failed");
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
      std::fprintf(stderr, "%s: brush %s is out of range, using %d\n", kProgram, options.brushText.c_str(),
                   oil::ClampBrush(options.brush));
    }
    if (oil::ClampSmooth(options.smooth) != options.smooth) {
      std::fprintf(stderr, "%s: smoothness %s is out of range, using %d\n", kProgram, options.smoothText.c_str(),
                   oil::ClampSmooth(options.smooth));
    }
  }
  return options.outputDir ? RunBatch(options) : RunOne(options);
}

}  // namespace quorvel
