/* Quorvel: the oil-painting effect as a C library.
 *
 * Every output pixel is the per-channel mean, rounded down, of those input
 * pixels of its (2 * brush + 1)-square window (cut at the picture's edges)
 * whose brightness level is the window's most common one, the lowest level
 * winning a tie; smoothness (0 .. 255) sets how many levels there are.
 *
 * The interface is plain C: structs of fixed layout, function pointers for
 * callbacks, status codes for errors. Functions are safe to call from several
 * threads at once on different pictures. */
#ifndef QUORVEL_QUORVEL_H
#define QUORVEL_QUORVEL_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#if defined(QUORVEL_BUILDING_LIBRARY)
#define QUORVEL_API __declspec(dllexport)
#else
#define QUORVEL_API __declspec(dllimport)
#endif
#else
#define QUORVEL_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define QUORVEL_VERSION_MAJOR 1
#define QUORVEL_VERSION_MINOR 0
#define QUORVEL_VERSION_PATCH 0

/* Brush and smoothness: values outside these ranges are clamped. */
#define QUORVEL_BRUSH_MIN 1
#define QUORVEL_BRUSH_MAX 100
#define QUORVEL_SMOOTHNESS_MIN 0
#define QUORVEL_SMOOTHNESS_MAX 255

typedef enum quorvel_status {
  QUORVEL_OK = 0,
  QUORVEL_STOPPED = 1,           /* the progress callback asked to stop */
  QUORVEL_INVALID_ARGUMENT = 2,  /* a null pointer, a size below 1, a stride too small, an unknown layout */
  QUORVEL_OUT_OF_MEMORY = 3,
  QUORVEL_FILE_ERROR = 4,        /* a file could not be read or written (quorvel_last_error says why) */
  QUORVEL_BAD_PICTURE = 5,       /* a file is not a picture this library reads, or is damaged */
  QUORVEL_TOO_LARGE = 6          /* a picture beyond the pixel limit */
} quorvel_status;

/* How the bytes of a pixel lie: 3 colour bytes in either order, or 4 with an
 * alpha byte last, which painting leaves unchanged. The effect treats blue and
 * red alike, so the colour order changes nothing in the result. */
typedef enum quorvel_layout {
  QUORVEL_BGR = 0,
  QUORVEL_RGB = 1,
  QUORVEL_BGRA = 2,
  QUORVEL_RGBA = 3
} quorvel_layout;

/* A picture in memory: `height` rows of `width` pixels, row y at
 * data + y * stride (stride may be negative, for bottom-up rows). */
typedef struct quorvel_pixels {
  uint8_t* data;
  int32_t width;
  int32_t height;
  ptrdiff_t stride;
  int32_t layout; /* a quorvel_layout */
} quorvel_pixels;

/* Called on the calling thread, in order from row 0 (whatever the direction
 * of the rows in memory), after each row is final (rows_done rows of rows).
 * Returning nonzero stops the call between chunks of rows: the output then
 * holds finished rows painted and the rest as input. It must not throw; from
 * C++, quorvel.hpp's Paint carries a callback's exception across. */
typedef int (*quorvel_progress_fn)(void* user, int32_t rows_done, int32_t rows);

typedef struct quorvel_paint_options {
  int32_t threads; /* 0: one per processor core */
  quorvel_progress_fn progress; /* may be null */
  void* user;                   /* passed to progress */
} quorvel_paint_options;

/* Paints `input` into `output`, which has the same width, height and layout
 * and is the input itself (painted in place), memory that does not overlap
 * it, or another view of its memory (upside down, say; the input is then
 * copied before anything is written). `options` may be null. Returns QUORVEL_OK,
 * QUORVEL_STOPPED, QUORVEL_INVALID_ARGUMENT or QUORVEL_OUT_OF_MEMORY (output
 * untouched). */
QUORVEL_API int quorvel_paint(const quorvel_pixels* input, const quorvel_pixels* output, int32_t brush,
                              int32_t smoothness, const quorvel_paint_options* options);

/* ---- Picture files, through the program's own reader and writer ----------
 * Paths are bytes, passed to the system unchanged. Reading tells the format
 * from the content (BMP, JPEG, GIF, PNG, TIFF, WebP), refuses what is not a
 * regular file, and refuses a picture over the pixel limit or the program's
 * hard limit (a 24-bit buffer under 2^31 bytes) with QUORVEL_TOO_LARGE before
 * decoding it. Writing picks the format from the name's extension (.png .jpg
 * .jpeg .bmp .tif .tiff .webp) and replaces the file atomically: a symbolic
 * link is followed, a device, FIFO or folder is refused, a read-only file is
 * refused unless forced. On Windows paths are UTF-8, a symbolic link is
 * replaced rather than followed, WebP is read only where the system has a
 * WebP decoder and is not written. */

#define QUORVEL_DEFAULT_MAX_PIXELS 178956970

/* A picture read from a file: 4 bytes a pixel, blue, green, red, alpha. */
typedef struct quorvel_picture {
  quorvel_pixels pixels; /* layout QUORVEL_BGRA, rows top-down */
  int32_t has_alpha;     /* 0: every alpha byte is 255 */
} quorvel_picture;

/* Reads `path` into a new picture, freed with quorvel_picture_free.
 * max_pixels: 0 for QUORVEL_DEFAULT_MAX_PIXELS. */
QUORVEL_API int quorvel_read_file(const char* path, int64_t max_pixels, quorvel_picture** picture);
QUORVEL_API void quorvel_picture_free(quorvel_picture* picture);

typedef struct quorvel_write_options {
  int32_t quality; /* JPEG, 1 .. 100; 0 for 95 */
  int32_t force;   /* nonzero: replace a read-only file */
} quorvel_write_options;

/* Writes `pixels` (any layout; alpha kept where the format holds it) to
 * `path`. `options` may be null. */
QUORVEL_API int quorvel_write_file(const char* path, const quorvel_pixels* pixels,
                                   const quorvel_write_options* options);

typedef struct quorvel_file_options {
  int32_t threads;    /* 0: one per processor core */
  int32_t quality;    /* JPEG output, 1 .. 100; 0 for 95 */
  int64_t max_pixels; /* 0 for QUORVEL_DEFAULT_MAX_PIXELS */
  int32_t force;      /* nonzero: replace a read-only output */
  quorvel_progress_fn progress; /* may be null; nonzero stops, and nothing is written */
  void* user;
} quorvel_file_options;

/* Paints the picture file `input` into `output` exactly as quorvel-paint
 * does: the same bytes for the same file and parameters. "-" is standard
 * input or output (PNG there). `options` may be null. */
QUORVEL_API int quorvel_paint_file(const char* input, const char* output, int32_t brush, int32_t smoothness,
                                   const quorvel_file_options* options);

/* The message of the last failure on this thread, or "". */
QUORVEL_API const char* quorvel_last_error(void);

/* The last failure on this thread in parts: the file it is about, as the
 * path was given ("" when none), its words without the file's name, and the
 * system's error number (an errno value such as ENOENT or EACCES; on Windows
 * the system's codes are turned into those) when the system refused, else 0.
 * The texts stay valid until the next call on this thread. */
typedef struct quorvel_error_detail {
  const char* file;
  const char* text;
  int32_t system_error;
} quorvel_error_detail;
QUORVEL_API quorvel_error_detail quorvel_last_error_detail(void);

/* "1.0.0" */
QUORVEL_API const char* quorvel_version(void);

#ifdef __cplusplus
}
#endif

#endif /* QUORVEL_QUORVEL_H */
