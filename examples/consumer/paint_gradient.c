/* Paints a made-up RGBA picture with the installed library and prints a
 * checksum of the result, the rows reported and whether alpha stayed. */
#include <quorvel/quorvel.h>

#include <stdio.h>
#include <stdlib.h>

static int on_progress(void* user, int32_t done, int32_t rows) {
  (void)rows;
  *(int32_t*)user = done;
  return 0;
}

int main(void) {
  enum { W = 97, H = 61 };
  uint8_t* pixels = malloc((size_t)W * H * 4);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      uint8_t* p = pixels + 4 * ((size_t)y * W + x);
      p[0] = (uint8_t)(x * 255 / W);
      p[1] = (uint8_t)(y * 255 / H);
      p[2] = (uint8_t)((x * y) & 255);
      p[3] = (uint8_t)(x + y);
    }
  quorvel_pixels picture = {pixels, W, H, W * 4, QUORVEL_RGBA};
  int32_t rows = 0;
  quorvel_paint_options options = {0, on_progress, &rows};
  const int status = quorvel_paint(&picture, &picture, 5, 40, &options);
  if (status != QUORVEL_OK) {
    fprintf(stderr, "quorvel_paint: %s\n", quorvel_last_error());
    return 1;
  }
  unsigned long sum = 0;
  int alpha_kept = 1;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const uint8_t* p = pixels + 4 * ((size_t)y * W + x);
      sum = sum * 31 + p[0] + 7u * p[1] + 13u * p[2];
      alpha_kept &= p[3] == (uint8_t)(x + y);
    }
  printf("library %s, rows reported %d of %d, alpha kept %s, checksum %lu\n", quorvel_version(), rows, H,
         alpha_kept ? "yes" : "no", sum);
  free(pixels);
  return alpha_kept && rows == H ? 0 : 1;
}
