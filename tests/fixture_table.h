// What each picture fixture in tests/data should give: its size when it can
// be read, or nothing when it must be refused. Shared by every front end's tests.
#pragma once

namespace quorvel::testing {

struct FixtureSize {
  const char* file;
  int width, height;
};

inline constexpr FixtureSize kReadableFixtures[] = {
    {"bmp24_1x1.bmp", 1, 1},          {"bmp24_1x600.bmp", 1, 600},          {"bmp24_5x2.bmp", 5, 2},
    {"bmp24_5x2_topdown.bmp", 5, 2},  {"bmp8_7x3_pal16.bmp", 7, 3},         {"jpeg_data_named.bmp", 32, 24},
    {"jpeg_600x1.jpg", 600, 1},       {"jpeg_cmyk_32x24.jpg", 32, 24},      {"jpeg_exif_rotated_32x24.jpg", 24, 32},
    {"jpeg_gray_40x30.jpg", 40, 30},  {"jpeg_progressive_61x45.jpg", 61, 45}, {"jpeg_truncated.jpg", 128, 96},
    {"gif_anim3_16x16.gif", 16, 16},  {"gif_bogus_screen.gif", 8, 8},       {"gif_transparent_16x16.gif", 16, 16},
    {"png16_rgb_5x3.png", 5, 3},      {"tiff_rgb_7x5.tif", 7, 5},           {"webp_lossless_rgba_6x4.webp", 6, 4},
    {"png_rgba_6x4.png", 6, 4},
};

inline constexpr const char* kUnreadableFixtures[] = {
    "bmp_huge_100000x100000.bmp", "empty.bmp", "jpeg_bad_header.jpg", "text_as_jpg.jpg",
};

}  // namespace quorvel::testing
