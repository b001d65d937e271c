#include <sys/stat.h>
#include <unistd.h>

#include <QColorSpace>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTimer>
#include <cstdlib>
#include <fstream>

#include "codec/picture_writer.h"
#include "extras_test_support.h"
#include "ui/extras_common.h"
#include "ui/picture_saver.h"

namespace quorvel::testing {
namespace {

using SaveTest = ExtrasTest;

std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every format with every kind of picture: an opaque photo, a picture with
// transparent pixels, and a pasted one whose rows need padding. Lossless
// formats give back exactly the viewport's pixels.
TEST_F(SaveTest, SavedFilesHoldWhatTheViewportShows) {
  struct Picture {
    const char* name;
    std::function<void()> open;
  };
  const Picture pictures[] = {
      {"photo", [&] { OpenData("jpeg_progressive_61x45.jpg"); }},
      {"transparent", [&] { OpenData("gif_transparent_16x16.gif"); }},
      {"pasted",
       [&] {
         QImage image(7, 5, QImage::Format_RGB32);
         for (int y = 0; y < 5; ++y)
           for (int x = 0; x < 7; ++x) image.setPixel(x, y, qRgb(30 * x, 40 * y, 255 - 20 * x - 10 * y));
         QGuiApplication::clipboard()->setImage(image);
         extras->Paste();
       }},
  };
  struct Format {
    const char* extension;
    bool lossless;
  };
  const Format formats[] = {{"png", true}, {"bmp", true}, {"tif", true}, {"webp", true}, {"jpg", false}};
  QTemporaryDir out;
  ASSERT_TRUE(out.isValid());
  for (const Picture& picture : pictures) {
    picture.open();
    frm->Radius.SetValue(2);
    ClickBlur();
    ASSERT_TRUE(extras->SaveAction()->isEnabled()) << picture.name;
    const Surface shown = GetDCSurface(frm->Pic.hDC());
    const std::vector<uint8_t> expected = PixelRows(shown);
    for (const Format& format : formats) {
      SCOPED_TRACE(std::string(picture.name) + "." + format.extension);
      const std::string path = out.filePath(QString("%1.%2").arg(picture.name, format.extension)).toStdString();
      SaveAs(path);
      ASSERT_TRUE(errors.empty()) << errors[0].text;
      int width = 0, height = 0;
      const std::vector<uint8_t> saved = ReadBack(path, width, height);
      ASSERT_EQ(width, shown.width);
      ASSERT_EQ(height, shown.height);
      if (format.lossless) {
        EXPECT_TRUE(saved == expected);
      } else {
        double difference = 0;
        for (size_t i = 0; i < saved.size(); ++i) difference += std::abs(int(saved[i]) - int(expected[i]));
        // Small pictures with hard colour edges lose most to JPEG's colour
        // subsampling; swapped channels or shifted rows would be far off.
        EXPECT_LT(difference / double(saved.size()), 24.0) << "JPEG at quality 95 stays close";
      }
    }
  }
}

TEST_F(SaveTest, TheDialogProposesTheOpenedNameWithOilAsPngInItsFolder) {
  ClickBlur();
  extras->SaveAction()->trigger();
  ASSERT_EQ(saveDialogCalls, 1);
  EXPECT_EQ(proposedType, 1u) << "PNG first";
  EXPECT_EQ(proposed,
            QStandardPaths::writableLocation(QStandardPaths::PicturesLocation).toStdString() + "/quorvel-oil.png");

  QTemporaryDir dir;
  const std::string photo = dir.filePath("holiday photo.jpg").toStdString();
  ASSERT_TRUE(
      QFile::copy(QString::fromStdString(DataFile("jpeg_progressive_61x45.jpg")), QString::fromStdString(photo)));
  Open(photo);
  ClickBlur();
  extras->SaveAction()->trigger();
  EXPECT_EQ(proposed, dir.filePath("holiday photo-oil.png").toStdString());

  QGuiApplication::clipboard()->setImage(QImage(4, 4, QImage::Format_RGB32));
  extras->Paste();
  ClickBlur();
  extras->SaveAction()->trigger();
  EXPECT_EQ(QFileInfo(QString::fromStdString(proposed)).fileName(), "pasted-oil.png");
  EXPECT_EQ(saveDialogCalls, 3);
  EXPECT_TRUE(errors.empty());

  // A folder that ends in its separator (the root) gets no second one.
  EXPECT_EQ(extras::ProposedSaveName({.opened = true, .path = "/photo.jpg"}, 1, "/pics", ""), "/photo-oil.png");
  EXPECT_EQ(extras::ProposedSaveName({.opened = true, .path = "", .pasted = true}, 2, "/pics", "/"), "/pasted-oil.jpg");
}

TEST_F(SaveTest, SaveIsOnlyOfferedWhileAResultOfThePictureNowOpenIsShown) {
  EXPECT_FALSE(extras->SaveAction()->isEnabled()) << "at start";
  QTest::keyClick(frm->Me.Widget(), Qt::Key_S, Qt::ControlModifier);
  EXPECT_EQ(saveDialogCalls, 0);

  ClickBlur();
  EXPECT_TRUE(extras->SaveAction()->isEnabled());
  QTest::keyClick(frm->Me.Widget(), Qt::Key_S, Qt::ControlModifier);
  EXPECT_EQ(saveDialogCalls, 1) << "Ctrl+S opens the dialog";

  OpenData("bmp24_5x2.bmp");
  EXPECT_FALSE(extras->SaveAction()->isEnabled()) << "after opening another picture";
  extras->Save();
  EXPECT_EQ(saveDialogCalls, 1);

  ClickBlur();
  QGuiApplication::clipboard()->setImage(QImage(4, 4, QImage::Format_RGB32));
  extras->Paste();
  EXPECT_FALSE(extras->SaveAction()->isEnabled()) << "after pasting";

  // A file that cannot be read changes nothing, Save included.
  ClickBlur();
  Open(DataFile("text_as_jpg.jpg"));
  EXPECT_EQ(errors.size(), 1u);
  EXPECT_TRUE(extras->SaveAction()->isEnabled());
}

// A press whose image cannot be made is an error, not a run: the caption
// keeps the earlier run's time, Pic keeps what it showed and Save stays off.
TEST_F(SaveTest, APressThatCannotMakeItsImageIsAnErrorAndOffersNoSave) {
  ClickBlur();
  ASSERT_TRUE(extras->SaveAction()->isEnabled());
  OpenData("bmp24_5x2.bmp");
  const QString caption = frm->Me.Widget()->windowTitle();
  const std::vector<uint8_t> shown = ImageBytes(frm->Pic.hDC());
  gdi_testing::FailNextCreateDIBSection();
  ClickBlur();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].number, kErrOutOfMemory);
  EXPECT_EQ(frm->Me.Widget()->windowTitle(), caption);
  EXPECT_TRUE(ImageBytes(frm->Pic.hDC()) == shown);
  EXPECT_FALSE(extras->SaveAction()->isEnabled());

  ClickBlur();  // memory to be had again: an ordinary run
  EXPECT_EQ(errors.size(), 1u);
  EXPECT_TRUE(extras->SaveAction()->isEnabled());
}

// A save that cannot be done is a message naming the file and the reason;
// the file already there and the window's picture stay as they were.
TEST_F(SaveTest, AFailedSaveIsReportedAndLosesNothing) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::string folder = dir.path().toStdString();
  const std::string existing = folder + "/kept.png";
  { std::ofstream(existing) << "what was there"; }
  const std::string fifo = folder + "/pipe.png";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string readOnly = folder + "/locked";
  ASSERT_EQ(mkdir(readOnly.c_str(), 0500), 0);
  const std::string readOnlyFile = folder + "/locked.png";
  { std::ofstream(readOnlyFile) << "read only"; }
  ASSERT_EQ(chmod(readOnlyFile.c_str(), 0444), 0);

  struct Case {
    std::string path;
    std::string reason;  // part of the message
  };
  std::vector<Case> cases = {
      {folder + "/kept.png/inside.png", ""},        // a path through a file
      {folder + "/missing/out.png", ""},            // a folder that is not there
      {fifo, "FIFO"},                               // nothing is written into a pipe
      {folder + "/kept.xyz", "unknown file type"},  // no format by that name
      {folder + "/noextension", "unknown file type"},
      {readOnlyFile, "the file is read-only"},      // kept, as the tool keeps it without --force
  };
  if (geteuid() != 0) cases.push_back({readOnly + "/out.png", ""});  // root writes anywhere

  ClickBlur();
  const std::vector<uint8_t> shown = ImageBytes(frm->Pic.hDC());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    errors.clear();
    SaveAs(c.path);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].file, c.path);
    EXPECT_FALSE(errors[0].text.empty());
    if (!c.reason.empty()) {
      EXPECT_NE(errors[0].text.find(c.reason), std::string::npos) << errors[0].text;
    }
    EXPECT_EQ(errors[0].text.find("--force"), std::string::npos) << "the window has no such option";
    EXPECT_EQ(FileText(existing), "what was there");
    EXPECT_EQ(FileText(readOnlyFile), "read only");
    EXPECT_TRUE(ImageBytes(frm->Pic.hDC()) == shown);
    EXPECT_TRUE(extras->SaveAction()->isEnabled());
  }
  // Nothing but what the test made is left in the folder.
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System),
            QStringList({"kept.png", "locked", "locked.png", "pipe.png"}));
}

// The colour profile and EXIF of the opened file go into every saved format
// that holds them; EXIF says upright, since the pixels already are.
TEST_F(SaveTest, TheOpenedFilesProfileAndExifTravelIntoTheSavedFile) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  // A photo with a profile: the rotated EXIF fixture's pixels and EXIF with sRGB's profile.
  const codec::DecodedPicture rotated = codec::ReadPictureFile(DataFile("jpeg_exif_rotated_32x24.jpg"));
  ASSERT_FALSE(rotated.exif.empty());
  const QByteArray srgb = QColorSpace(QColorSpace::SRgb).iccProfile();
  codec::EncodeOptions options;
  options.format = codec::PictureFormat::Jpeg;
  options.icc.assign(srgb.begin(), srgb.end());
  options.exif = rotated.exif;
  codec::MemorySink sink;
  codec::EncodePicture({rotated.memory.get(), rotated.width, rotated.height, rotated.stride, 4}, options, sink);
  const std::string photo = dir.filePath("photo.jpg").toStdString();
  std::ofstream(photo, std::ios::binary)
      .write(reinterpret_cast<const char*>(sink.Bytes().data()), static_cast<std::streamsize>(sink.Bytes().size()));
  Open(photo);
  ASSERT_TRUE(errors.empty()) << errors[0].text;
  ClickBlur();

  struct Case {
    const char* extension;
    bool icc, exif;
  };
  for (const Case& c : {Case{"png", true, true}, Case{"jpg", true, true}, Case{"webp", true, true},
                        Case{"tif", true, false}, Case{"bmp", false, false}}) {
    SCOPED_TRACE(c.extension);
    const std::string path = dir.filePath(QString("out.%1").arg(c.extension)).toStdString();
    SaveAs(path);
    ASSERT_TRUE(errors.empty()) << errors[0].text;
    const codec::DecodedPicture saved = codec::ReadPictureFile(path);
    EXPECT_EQ(saved.width, 24) << "read upright, not turned again";
    EXPECT_EQ(saved.height, 32);
    if (c.icc) {
      EXPECT_EQ(saved.icc, options.icc);
    }
    if (c.exif) {
      ASSERT_FALSE(saved.exif.empty());
      EXPECT_EQ(saved.exif.size(), rotated.exif.size());
    }
  }
}

TEST_F(SaveTest, ReplacingAFileIsAllOrNothing) {
  QTemporaryDir dir;
  const std::string path = dir.filePath("out.png").toStdString();
  { std::ofstream(path) << "old"; }
  ClickBlur();
  SaveAs(path);
  ASSERT_TRUE(errors.empty()) << errors[0].text;
  int width = 0, height = 0;
  EXPECT_TRUE(ReadBack(path, width, height) == PixelRows(GetDCSurface(frm->Pic.hDC())));
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList({"out.png"}));
}

}  // namespace
}  // namespace quorvel::testing

namespace quorvel::testing {
namespace {

// The platform's own save dialog behind the stand-in, driven as a user would.
class QtSaveDialogTest : public ExtrasTest {
 protected:
  void SetUp() override {
    ExtrasTest::SetUp();
    SetGetSaveFileNameA({});
  }
};

TEST_F(QtSaveDialogTest, ProposesTheNameInItsFolderAndAddsTheChosenTypesExtension) {
  QTemporaryDir dir;
  const QString photo = dir.filePath("photo.jpg");
  ASSERT_TRUE(QFile::copy(QString::fromStdString(DataFile("jpeg_progressive_61x45.jpg")), photo));
  Open(photo.toStdString());
  ClickBlur();

  QString folder, name, title;
  QStringList filters;
  bool saving = false;
  QTimer::singleShot(0, [&] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* d = qobject_cast<QFileDialog*>(w);
      if (d == nullptr || !d->isVisible()) continue;
      title = d->windowTitle();
      folder = d->directory().absolutePath();
      filters = d->nameFilters();
      saving = d->acceptMode() == QFileDialog::AcceptSave;
      const QStringList chosen = d->selectedFiles();
      name = chosen.isEmpty() ? QString() : QFileInfo(chosen.front()).fileName();
      // The user picks JPEG and types a bare name.
      d->selectNameFilter(filters.value(1));
      emit d->filterSelected(filters.value(1));
      d->selectFile("bare");
      QMetaObject::invokeMethod(d, "accept");
      return;
    }
  });
  extras->SaveAction()->trigger();
  ASSERT_TRUE(errors.empty()) << errors[0].text;
  EXPECT_EQ(title, "另存为");
  EXPECT_TRUE(saving);
  EXPECT_EQ(folder, QFileInfo(dir.path()).absoluteFilePath());
  EXPECT_EQ(name, "photo-oil.png");
  EXPECT_EQ(filters, QStringList({"PNG Images (*.png)", "JPEG Images (*.jpg *.jpeg)", "BMP Images (*.bmp)",
                                  "TIFF Images (*.tif *.tiff)", "WebP Images (*.webp)"}));
  const std::string saved = dir.filePath("bare.jpg").toStdString();
  ASSERT_TRUE(QFileInfo::exists(QString::fromStdString(saved)));
  EXPECT_EQ(codec::ReadPictureFile(saved).format, codec::PictureFormat::Jpeg);
  // The type chosen is proposed next time.
  EXPECT_EQ(QFileInfo(QString::fromStdString(extras->ProposedSaveName())).fileName(), "photo-oil.jpg");
}

}  // namespace
}  // namespace quorvel::testing
