# The Windows build's tests, run under Wine on the build machine (the
# toolchain file sets wine as the emulator). GoogleTest is cross-built from
# Debian's sources.
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

add_library(quorvel_test_support INTERFACE)
target_include_directories(quorvel_test_support INTERFACE ${CMAKE_CURRENT_SOURCE_DIR})
# Paths as Wine sees them: Z: is the root of the build machine.
target_compile_definitions(quorvel_test_support INTERFACE
  QUORVEL_TEST_DATA="Z:${CMAKE_CURRENT_SOURCE_DIR}/data"
  QUORVEL_ASSETS="Z:${CMAKE_SOURCE_DIR}/assets"
  QUORVEL_FUZZ_REGRESSIONS="Z:${CMAKE_SOURCE_DIR}/fuzz/regressions"
  QUORVEL_PAINT_EXE="Z:$<TARGET_FILE:quorvel-paint>"
  QUORVEL_WINDOW_EXE="Z:$<TARGET_FILE:quorvel>")

# The engine and every kernel against the plain one, the image, the drawing calls.
add_executable(quorvel_tests
  gdi_test.cpp
  cimage_test.cpp
  oil_painting_test.cpp
  oil_fast_test.cpp
  loading_test.cpp
  codec_test.cpp
  fuzz_regressions_test.cpp
  windows/system_codecs_test.cpp)
target_include_directories(quorvel_tests PRIVATE ${QUORVEL_HWY_INCLUDE})
target_link_libraries(quorvel_tests PRIVATE quorvel_image quorvel_picture quorvel_test_support gtest_main)
# Left out here, each for what the Windows build does not do:
# - WebP is not written, and read only where the system has a WebP decoder
#   (Wine has none; windows/system_codecs_test.cpp checks both ways);
# - colour profiles are not embedded by the system's encoders;
# - BMP and JPEG load as the system's picture objects, not BitmapPicture
#   (windows/system_codecs_test.cpp checks their size and pixels instead);
# - Wine's GIF decoder refuses a GIF whose later frame is larger than its
#   logical screen (the limit check on that frame passes before it).
# - TIFF is read by the system's decoder, not libtiff: these check how the
#   libtiff reader handles TIFF's own tags and damaged tables.
# - PNG is read by the system's decoder too, not libspng: its handling of
#   many text chunks and of EXIF in PNG is not checked there.
set(QUORVEL_WINDOWS_LEFT_OUT
  Writer.LosslessFormatsGiveBackEveryByte
  Writer.StreamsToSinksThatCannotSeekAndPassesOnTheirFailures
  Writer.ChecksWhatAFormatCanHoldBeforeAnyWork
  Writer.EmbedsProfileAndExifWithTheOrientationReset
  Reader.GifFramesAreEachHeldToThePixelLimit
  Reader.ATurnedTiffIsHeldToTheLimitsAtItsUprightSize
  Reader.GreyAndAlphaTiffReadsAsTheSamePixelsInPng
  Reader.TiffWithAPieceAtOffsetZeroIsRefused
  Reader.PngWithThousandsOfTextAndPaletteChunksReads
  LoadPicture.DefaultPictureMeasures27093By20320HiMetric)
list(JOIN QUORVEL_WINDOWS_LEFT_OUT ":" QUORVEL_WINDOWS_FILTER)
add_test(NAME quorvel_tests COMMAND quorvel_tests --gtest_filter=-${QUORVEL_WINDOWS_FILTER})

# quorvel.dll's C interface, from a program linked against its import library.
add_executable(quorvel_capi_tests capi_test.cpp windows/capi_files_test.cpp)
target_include_directories(quorvel_capi_tests PRIVATE ${QUORVEL_HWY_INCLUDE})
target_link_libraries(quorvel_capi_tests PRIVATE quorvel_library quorvel_image quorvel_test_support gtest_main psapi)
# A program that ends right after a paint on helper threads, run by the tests above.
add_executable(quorvel_paint_then_exit windows/paint_then_exit.cpp)
target_link_libraries(quorvel_paint_then_exit PRIVATE quorvel_library)
add_dependencies(quorvel_capi_tests quorvel_paint_then_exit)
target_compile_definitions(quorvel_capi_tests PRIVATE
  QUORVEL_PAINT_THEN_EXIT_EXE="Z:$<TARGET_FILE:quorvel_paint_then_exit>")
add_test(NAME quorvel_capi_tests COMMAND quorvel_capi_tests)

# quorvel-paint.exe run as a user runs it.
add_executable(quorvel_cli_tests windows/cli_windows_test.cpp)
target_link_libraries(quorvel_cli_tests PRIVATE quorvel_picture quorvel_test_support gtest_main)
add_dependencies(quorvel_cli_tests quorvel-paint)
add_test(NAME quorvel_cli_tests COMMAND quorvel_cli_tests)

# The window on the system's controls; it needs a display (test-windows.sh
# runs the tests under Xvfb).
# The program's resources too: the built-in picture, the manifest.
add_executable(quorvel_window_tests windows/window_test.cpp windows/window_extras_test.cpp ${CMAKE_BINARY_DIR}/quorvel.rc)
target_link_libraries(quorvel_window_tests PRIVATE quorvel_ui quorvel_test_support gtest_main version)
add_test(NAME quorvel_window_tests COMMAND quorvel_window_tests)
# quorvel.exe driven with xdotool as a person would.
add_test(NAME quorvel_window_xdotool COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/windows/window_xdotool_test.sh
  $<TARGET_FILE:quorvel> ${CMAKE_CURRENT_SOURCE_DIR}/data)

# The installer, installed and uninstalled silently.
find_program(MAKENSIS makensis)
if(MAKENSIS)
  add_test(NAME quorvel_installer COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/windows/installer_test.sh
    ${CMAKE_BINARY_DIR}/quorvel-${QUORVEL_VERSION}-setup.exe)
endif()
