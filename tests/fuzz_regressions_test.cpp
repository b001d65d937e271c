// Every input the fuzzer ever stopped on, run through its path again: each
// must load and paint or be refused with an error, nothing else.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "image/cimage.h"
#include "platform/errors.h"
#include "platform/picture_loader.h"

namespace quorvel {
namespace {

TEST(FuzzRegressions, EachKeptInputLoadsAndPaintsOrIsRefused) {
  int inputs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(QUORVEL_FUZZ_REGRESSIONS)) {
    SCOPED_TRACE(entry.path().filename().string());
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string data = ss.str();
    ASSERT_GE(data.size(), 3u);
    // The fuzzer's layout: brush byte, smoothness byte, kernel byte, then the file.
    int32_t brush = 1 + static_cast<uint8_t>(data[0]) % 100;
    int32_t smoothness = static_cast<uint8_t>(data[1]);
    try {
      Cimage image;
      if (image.LoadPictureFromStdPicture(LoadPictureFromBytes(data.substr(3), "input"))) {
        EXPECT_TRUE(image.OilPainting(brush, smoothness));
      }
    } catch (const RuntimeError& e) {
      EXPECT_EQ(e.Number(), kErrInvalidPicture) << e.what();
    }
    ++inputs;
  }
  EXPECT_GT(inputs, 0);
}

}  // namespace
}  // namespace quorvel
