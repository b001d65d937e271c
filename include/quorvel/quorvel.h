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

/* Called on the calling thread, in order, after each row is final
 * (rows_done rows of rows). Returning nonzero stops the call between chunks of
 * rows: the output then holds finished rows painted and the rest as input. */
typedef int (*quorvel_progress_fn)(void* user, int32_t rows_done, int32_t rows);

typedef struct quorvel_paint_options {
  int32_t threads; /* 0: one per processor core */
  quorvel_progress_fn progress; /* may be null */
  void* user;                   /* passed to progress */
} quorvel_paint_options;

/* Paints `input` into `output`, which has the same width, height and layout
 * and is either the same memory as input (painted in place) or memory that
 * does not overlap it. `options` may be null. Returns QUORVEL_OK,
 * QUORVEL_STOPPED, QUORVEL_INVALID_ARGUMENT or QUORVEL_OUT_OF_MEMORY (output
 * untouched). */
QUORVEL_API int quorvel_paint(const quorvel_pixels* input, const quorvel_pixels* output, int32_t brush,
                              int32_t smoothness, const quorvel_paint_options* options);

/* The message of the last failure on this thread, or "". */
QUORVEL_API const char* quorvel_last_error(void);

/* "1.0.0" */
QUORVEL_API const char* quorvel_version(void);

#ifdef __cplusplus
}
#endif

#endif /* QUORVEL_QUORVEL_H */
