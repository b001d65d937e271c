// The Python face of the library: numpy arrays in and out, painted through
// the C interface with the GIL released.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <cxxabi.h>
#include <memory>
#include <string>

#include "quorvel/quorvel.h"

namespace py = pybind11;

namespace {

// Whether the interpreter is shutting down: a thread other than the one
// shutting it down can no longer take the GIL, and Python ends such a thread
// (a daemon thread still painting) as it tries.
bool Finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

// The GIL released for the library's call and taken back after it. Python
// ends a thread that takes the GIL back while the interpreter shuts down (any
// but the thread shutting it down) by unwinding its stack, which a destructor
// cannot let through (the process would abort): such a thread instead waits
// here for the process to end.
class GilReleased {
 public:
  GilReleased() : state_(PyEval_SaveThread()) {}
  ~GilReleased() {
    try {
      PyEval_RestoreThread(state_);
    } catch (abi::__forced_unwind&) {
      WaitForTheEnd();
    }
  }
  GilReleased(const GilReleased&) = delete;
  GilReleased& operator=(const GilReleased&) = delete;

 private:
  [[noreturn]] static void WaitForTheEnd() {
    for (;;) pause();
  }
  PyThreadState* state_;
};

// What the progress callback needs while the GIL is released: the Python
// callable, and a pending exception (KeyboardInterrupt, or the callable's own).
struct ProgressState {
  py::object callback;
  // The call began while the interpreter was shutting down: only the thread
  // shutting it down runs Python code then (a finalizer painting, say), and
  // its paint goes on to the end.
  bool shuttingDownThread = Finalizing();
  bool failed = false;
  std::chrono::steady_clock::time_point lastCheck = std::chrono::steady_clock::now();
};

int OnProgress(void* user, int32_t done, int32_t rows) {
  auto* state = static_cast<ProgressState*>(user);
  if (state->failed) return 1;  // an exception is pending: Python is not called again
  // Nobody will see the result of a daemon thread's paint: it stops between
  // chunks once the interpreter shuts down.
  if (!state->shuttingDownThread && Finalizing()) return 1;
  const auto now = std::chrono::steady_clock::now();
  // Signals are looked at every 20 ms or so; the callable sees every row.
  const bool checkSignals = now - state->lastCheck >= std::chrono::milliseconds(20) || done == rows;
  if (!checkSignals && state->callback.is_none()) return 0;
  py::gil_scoped_acquire gil;
  if (checkSignals) {
    state->lastCheck = now;
    if (PyErr_CheckSignals() != 0) {
      state->failed = true;
      return 1;
    }
  }
  if (!state->callback.is_none()) {
    PyObject* result = PyObject_CallFunction(state->callback.ptr(), "d", static_cast<double>(done) / rows);
    if (result == nullptr) {
      state->failed = true;
      return 1;
    }
    Py_DECREF(result);
  }
  return 0;
}

// A whole number argument as an int32_t within [low, high]: clamped, however
// large, as brush and smoothness are everywhere else; anything that is not a
// whole number is a TypeError.
int32_t ClampedInt(const py::handle& value, const char* name, int32_t low, int32_t high) {
  PyObject* index = PyNumber_Index(value.ptr());
  if (index == nullptr) {
    // Only "not a whole number" is said so: any other failure of the value's
    // own __index__ (KeyboardInterrupt, MemoryError) goes on as it is.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    throw py::type_error(std::string(name) + " must be a whole number, not " +
                         std::string(py::str(py::type::handle_of(value).attr("__name__"))));
  }
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(index, &overflow);
  Py_DECREF(index);
  if (overflow != 0) return overflow > 0 ? high : low;
  return static_cast<int32_t>(std::clamp<long long>(n, low, high));
}

// A path as the C interface takes it: a NUL would cut it short into another
// file's name, so it is refused as Python's own open() refuses it.
std::string PathBytes(const py::bytes& path, const char* name) {
  std::string bytes = path;
  if (bytes.find('\0') != std::string::npos) throw py::value_error(std::string(name) + " holds a NUL byte");
  return bytes;
}

// Checks the array's type and shape, with the words a user needs.
void CheckPicture(const py::handle& object, const char* name) {
  if (!py::isinstance<py::array>(object)) {
    throw py::type_error(std::string(name) + " must be a numpy array of dtype uint8, not " +
                         std::string(py::str(py::type::handle_of(object).attr("__name__"))));
  }
  const auto array = py::reinterpret_borrow<py::array>(object);
  // Equal, not the same object: an unpickled array's dtype is a copy of uint8's.
  if (array.dtype().kind() != 'u' || array.dtype().itemsize() != 1) {
    throw py::type_error(std::string(name) + " must have dtype uint8, not " + std::string(py::str(array.dtype())));
  }
  if (array.ndim() != 3 || (array.shape(2) != 3 && array.shape(2) != 4)) {
    std::string shape = "(";
    for (py::ssize_t i = 0; i < array.ndim(); ++i) shape += (i ? ", " : "") + std::to_string(array.shape(i));
    throw py::value_error(std::string(name) + " must have shape (height, width, 3) or (height, width, 4), not " +
                          shape + (array.ndim() == 1 ? ",)" : ")"));
  }
  if (array.shape(0) < 1 || array.shape(1) < 1) throw py::value_error(std::string(name) + " has no pixels");
  if (array.shape(0) > INT32_MAX || array.shape(1) > INT32_MAX) throw py::value_error(std::string(name) + " is too large");
}

// Rows may lie anywhere (any row stride, either direction) as long as they do
// not overlap; a pixel's bytes must follow each other, as the library reads
// them. Anything else (a broadcast row, say) goes through a packed copy.
bool LibraryCanRead(const py::array& a) {
  const py::ssize_t row = a.shape(1) * a.shape(2);
  // A single row's stride says nothing (numpy leaves it as it may be, 0 too).
  return a.strides(2) == 1 && a.strides(1) == a.shape(2) &&
         (a.shape(0) == 1 || a.strides(0) >= row || a.strides(0) <= -row);
}

quorvel_pixels View(py::array& a, bool writable) {
  auto* data = static_cast<uint8_t*>(writable ? a.mutable_data() : const_cast<void*>(a.data()));
  const ptrdiff_t stride = a.shape(0) == 1 ? static_cast<ptrdiff_t>(a.shape(1) * a.shape(2)) : a.strides(0);
  return quorvel_pixels{data, static_cast<int32_t>(a.shape(1)), static_cast<int32_t>(a.shape(0)), stride,
                        a.shape(2) == 4 ? QUORVEL_RGBA : QUORVEL_RGB};
}

// Threads asked for: 0 (one per core) or more, a count past int32_t as many
// as can be (the engine never uses more than the cores).
int32_t ThreadCount(const py::handle& threads) {
  const int32_t n = ClampedInt(threads, "threads", -1, INT32_MAX);
  if (n < 0) throw py::value_error("threads must be 0 (one per core) or more");
  return n;
}

py::array OilPaint(const py::object& image, const py::object& brushArg, const py::object& smoothnessArg,
                   const py::object& threadsArg, const py::object& out, const py::object& progress) {
  CheckPicture(image, "image");
  py::array input = py::reinterpret_borrow<py::array>(image);
  const int32_t brush = ClampedInt(brushArg, "brush", INT32_MIN, INT32_MAX);
  const int32_t smoothness = ClampedInt(smoothnessArg, "smoothness", INT32_MIN, INT32_MAX);
  const int32_t threads = ThreadCount(threadsArg);
  if (!progress.is_none() && !PyCallable_Check(progress.ptr())) throw py::type_error("progress must be callable");

  py::array result;
  if (out.is_none()) {
    result = py::array_t<uint8_t>({input.shape(0), input.shape(1), input.shape(2)});
  } else {
    CheckPicture(out, "out");
    result = py::reinterpret_borrow<py::array>(out);
    for (int i = 0; i < 3; ++i) {
      if (result.shape(i) != input.shape(i)) throw py::value_error("out must have the shape of image");
    }
    if (!result.writeable()) throw py::value_error("out is read-only");
  }
  // The same pixels: the same start and the same stride along every axis
  // longer than one (the stride of an axis of length 1 leads nowhere).
  auto sameStride = [&](int axis) { return input.shape(axis) == 1 || result.strides(axis) == input.strides(axis); };
  const bool sameArray =
      !out.is_none() && result.data() == input.data() && sameStride(0) && sameStride(1) && sameStride(2);
  if (!sameArray && !out.is_none() && py::module_::import("numpy").attr("shares_memory")(input, result).cast<bool>()) {
    throw py::value_error("out overlaps image without being the same array");
  }

  // A view the library cannot take directly is painted through a packed copy.
  auto packed = [](const py::array& a) { return py::array(py::module_::import("numpy").attr("ascontiguousarray")(a)); };
  py::array source, target;
  bool copyBack = false;
  if (sameArray) {
    // Through `out`, which may be written where `image` is a read-only view.
    copyBack = !LibraryCanRead(result);
    source = target = copyBack ? packed(result) : result;
  } else {
    source = LibraryCanRead(input) ? input : packed(input);
    copyBack = !LibraryCanRead(result);
    target = copyBack ? py::array(py::array_t<uint8_t>({input.shape(0), input.shape(1), input.shape(2)})) : result;
  }
  const quorvel_pixels in = View(source, source.is(target));
  const quorvel_pixels to = View(target, true);
  ProgressState state{progress};
  quorvel_paint_options options{threads, OnProgress, &state};
  int status;
  {
    GilReleased released;
    status = quorvel_paint(&in, &to, brush, smoothness, &options);
  }
  if (state.failed) throw py::error_already_set();
  if (status == QUORVEL_OUT_OF_MEMORY) throw std::bad_alloc();
  if (status != QUORVEL_OK) throw py::value_error(quorvel_last_error());
  if (copyBack) result[py::ellipsis()] = target;
  return result;
}

// A library failure as the Python exception that fits it. A file's failure
// that the system reported is raised as Python's own open() raises it:
// OSError(errno, words, name), which Python makes FileNotFoundError,
// PermissionError, IsADirectoryError and so on from the errno, so that
// callers can catch those and test e.errno and e.filename.
[[noreturn]] void Raise(int status) {
  const std::string message = quorvel_last_error();
  switch (status) {
    case QUORVEL_OUT_OF_MEMORY: throw std::bad_alloc();
    case QUORVEL_FILE_ERROR: {
      const quorvel_error_detail detail = quorvel_last_error_detail();
      if (detail.system_error == 0) {
        PyErr_SetString(PyExc_OSError, message.c_str());
        throw py::error_already_set();
      }
      py::object name = py::none();
      if (detail.file[0] != '\0') {
        name = py::reinterpret_steal<py::object>(PyUnicode_DecodeFSDefault(detail.file));
        if (!name) throw py::error_already_set();
      }
      PyErr_SetObject(PyExc_OSError, py::make_tuple(detail.system_error, detail.text, name).ptr());
      throw py::error_already_set();
    }
    default: throw py::value_error(message);
  }
}

void PaintFile(const py::bytes& input, const py::bytes& output, const py::object& brushArg,
               const py::object& smoothnessArg, const py::object& threadsArg, int quality, int64_t maxPixels, bool force,
               const py::object& progress) {
  const int32_t brush = ClampedInt(brushArg, "brush", INT32_MIN, INT32_MAX);
  const int32_t smoothness = ClampedInt(smoothnessArg, "smoothness", INT32_MIN, INT32_MAX);
  const int32_t threads = ThreadCount(threadsArg);
  if (quality < 1 || quality > 100) throw py::value_error("quality must be between 1 and 100");
  if (maxPixels < 0) throw py::value_error("max_pixels must be positive");
  if (!progress.is_none() && !PyCallable_Check(progress.ptr())) throw py::type_error("progress must be callable");
  const std::string in = PathBytes(input, "input"), out = PathBytes(output, "output");
  ProgressState state{progress};
  quorvel_file_options options{threads, quality, maxPixels, force ? 1 : 0, OnProgress, &state};
  int status;
  {
    GilReleased released;
    status = quorvel_paint_file(in.c_str(), out.c_str(), brush, smoothness, &options);
  }
  if (state.failed) throw py::error_already_set();
  if (status != QUORVEL_OK) Raise(status);
}

py::array ReadPicture(const py::bytes& path, int64_t maxPixels) {
  if (maxPixels < 0) throw py::value_error("max_pixels must be positive");
  const std::string p = PathBytes(path, "path");
  quorvel_picture* picture = nullptr;
  int status;
  {
    GilReleased released;
    status = quorvel_read_file(p.c_str(), maxPixels, &picture);
  }
  if (status != QUORVEL_OK) Raise(status);
  // Freed however this ends: the array below may not be had.
  const std::unique_ptr<quorvel_picture, void (*)(quorvel_picture*)> held{picture, quorvel_picture_free};
  const quorvel_pixels& px = picture->pixels;
  const py::ssize_t channels = picture->has_alpha ? 4 : 3;
  py::array_t<uint8_t> result({static_cast<py::ssize_t>(px.height), static_cast<py::ssize_t>(px.width), channels});
  uint8_t* to = result.mutable_data();
  for (int32_t y = 0; y < px.height; ++y) {
    const uint8_t* from = px.data + y * px.stride;
    for (int32_t x = 0; x < px.width; ++x, to += channels) {
      to[0] = from[4 * x + 2];  // red, green, blue as Python programs expect
      to[1] = from[4 * x + 1];
      to[2] = from[4 * x + 0];
      if (channels == 4) to[3] = from[4 * x + 3];
    }
  }
  return result;
}

void WritePicture(const py::bytes& path, const py::object& image, int quality, bool force) {
  CheckPicture(image, "image");
  if (quality < 1 || quality > 100) throw py::value_error("quality must be between 1 and 100");
  py::array array = py::reinterpret_borrow<py::array>(image);
  if (!LibraryCanRead(array)) array = py::array(py::module_::import("numpy").attr("ascontiguousarray")(array));
  const quorvel_pixels pixels = View(array, false);
  const std::string p = PathBytes(path, "path");
  const quorvel_write_options options{quality, force ? 1 : 0};
  int status;
  {
    GilReleased released;
    status = quorvel_write_file(p.c_str(), &pixels, &options);
  }
  if (status != QUORVEL_OK) Raise(status);
}

}  // namespace

PYBIND11_MODULE(_quorvel, m) {
  m.doc() = "The oil-painting effect on numpy arrays and picture files.";
  m.def("oil_paint", &OilPaint, py::arg("image"), py::arg("brush") = 20, py::arg("smoothness") = 20, py::kw_only(),
        py::arg("threads") = 0, py::arg("out") = py::none(), py::arg("progress") = py::none(),
        R"doc(Paint a picture with the oil-painting effect and return the result.

image: a numpy array of dtype uint8 and shape (height, width, 3) or
    (height, width, 4); any strides (views, slices, negative steps). With 4
    channels the fourth (alpha) is copied unchanged. The colour order does not
    matter: the effect treats the first and third channels alike.
brush: 1-100, the window reaches brush pixels each way (clamped).
smoothness: 0-255, the number of brightness levels less one (clamped).
threads: 0 for one per processor core.
out: an array of the same shape to paint into; it may be image itself
    (painted in place) but must not otherwise overlap it. Without it a new
    array is returned and image is never changed.
progress: called with the fraction done (0 < f <= 1) as rows are finished.

The GIL is released while painting, so other Python threads run; Ctrl+C stops
a long call between chunks of rows with KeyboardInterrupt (as does an
exception raised in progress). An interrupted call returns nothing, and out
may then hold the finished rows at the top and image's rows below them
(painting in place: the rest of image as it was): paint into a new array to
keep the old one whole.
For an opaque
picture the result equals quorvel-paint's for the same pixels, byte for byte;
quorvel-paint, like the window, paints a translucent picture's colours as
drawn over black.)doc");
  m.def("_paint_file", &PaintFile, py::arg("input"), py::arg("output"), py::arg("brush"), py::arg("smoothness"),
        py::arg("threads"), py::arg("quality"), py::arg("max_pixels"), py::arg("force"), py::arg("progress"));
  m.def("_read_picture", &ReadPicture, py::arg("path"), py::arg("max_pixels"));
  m.def("_write_picture", &WritePicture, py::arg("path"), py::arg("image"), py::arg("quality"), py::arg("force"));
  m.attr("DEFAULT_MAX_PIXELS") = QUORVEL_DEFAULT_MAX_PIXELS;
  m.attr("__version__") = quorvel_version();
}
