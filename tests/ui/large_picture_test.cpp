// A picture over the usual pixel limit: the window asks before it opens it.
#include <filesystem>
#include <fstream>

#include "codec/picture_reader.h"
#include "hostile_files.h"
#include "platform/errors.h"
#include "ui/picture_open.h"
#include "ui_test_support.h"

namespace quorvel::testing {
namespace {

// Replaces the question dialog with `answer`, recording each question asked.
class LargePictureTest : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    forms::SetQuestionAnswerer([this](const std::u16string& q) {
      questions.push_back(q);
      return answer;
    });
  }
  void TearDown() override {
    // Clears the answerer so no later test calls a lambda bound to this destroyed fixture.
    forms::SetQuestionAnswerer({});
    UiTest::TearDown();
  }
  std::vector<std::u16string> questions;
  bool answer = false;
};

TEST_F(LargePictureTest, TheQuestionTellsTheSizeAndTheMemory) {
  EXPECT_EQ(LargePictureQuestion(13400, 13400), u"图像为 13400 × 13400，约需 1.8 GB 内存。仍要打开吗？");
  EXPECT_EQ(LargePictureQuestion(20000, 15000), u"图像为 20000 × 15000，约需 3.0 GB 内存。仍要打开吗？");
}

// "No" keeps the refusal and the window as it was; the question came first.
TEST_F(LargePictureTest, OpeningAPictureOverTheLimitAsksAndNoChangesNothing) {
  // A 13400 by 13400 GIF is over the usual limit, so opening it asks first.
  const std::filesystem::path file = std::filesystem::temp_directory_path() / "quorvel-large-screen.gif";
  { std::ofstream(file, std::ios::binary) << TinyGif(13400, 13400); }
  const StdPictureRef before = frm->Pic.Picture();
  Open(file.string());
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_EQ(questions[0], LargePictureQuestion(13400, 13400));
  // With the answer still false, the refusal is reported as one error naming the size.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].text.find("too large: 13400 x 13400"), std::string::npos) << errors[0].text;
  EXPECT_EQ(frm->Pic.Picture(), before);
  std::filesystem::remove(file);
}

// "Yes" reads the picture with the limit raised; the hard limit is never asked about.
TEST_F(LargePictureTest, YesOpensWithTheLimitRaisedAndTheHardLimitIsNotOffered) {
  // A limit of 100 pixels puts the 61 by 45 test picture (2745 pixels) over it, so each call below
  // asks once.
  codec::ReadLimits small;
  small.maxPixels = 100;
  const std::string picture = DataFile("jpeg_progressive_61x45.jpg");
  answer = false;
  EXPECT_THROW(LoadPictureAsking(picture, small), codec::PictureTooLarge);
  answer = true;
  const StdPictureRef opened = LoadPictureAsking(picture, small);
  ASSERT_NE(opened, nullptr);
  // Width is reported in HiMetric, converted from the 61 pixels.
  EXPECT_EQ(opened->Width(), PixelsToHiMetric(61));
  EXPECT_EQ(questions.size(), 2u);

  const std::filesystem::path huge = std::filesystem::temp_directory_path() / "quorvel-huge-screen.bmp";
  { std::ofstream(huge, std::ios::binary) << FlatRle8Bmp(30000, 30000); }
  // 30000 by 30000 is beyond the hard limit: it fails outright with a RuntimeError, and the
  // question count stays at 2.
  EXPECT_THROW(LoadPictureAsking(huge.string()), RuntimeError);
  EXPECT_EQ(questions.size(), 2u) << "asked about a picture the program cannot hold";
  std::filesystem::remove(huge);
}

}  // namespace
}  // namespace quorvel::testing
