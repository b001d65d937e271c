/*
 * Covers the open-file dialog from both sides. OpenFileDialogTest swaps the platform call for a
 * recorder, then checks the request record API::ShowOpenFileDialog builds and how the dialog's
 * answer becomes the returned path. QtOpenFileDialogTest removes that swap so the program's real
 * QFileDialog appears when the open button is clicked, and drives it from a zero-delay timer as a
 * user would.
 */
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QTemporaryDir>
#include <QTimer>

#include "ui/api.h"
#include "ui_test_support.h"

namespace quorvel::testing {
namespace {

using namespace std::string_literals;

// Pipe-separated description and pattern pairs, which the call turns into the NUL-separated list
// checked in BuildsTheRequestRecord.
const std::u16string kFilter =
    u"All Suppported Images |*.bmp;*.jpg;*.gif;|BMP Images|*.bmp|JPG Images|*.jpg|Gif Images|*.gif";
// Only checked to arrive unchanged in hwndOwner.
constexpr HWND kOwner = 0x1234;

// What the dialog was asked, copied out of the record during the call.
struct Request {
  // The record is copied, but its pointers refer to buffers that live only during the call, so
  // their strings are copied into the fields below while it runs.
  OPENFILENAMEA record;
  std::string filter;  // up to and including the list's closing double NUL
  std::string file, fileTitle, title, initialDir;
};

class OpenFileDialogTest : public ::testing::Test {
 protected:
  void TearDown() override { SetGetOpenFileNameA({}); }

  // Replaces the dialog with one that records the request and answers `chosen`
  // (written as the platform writes it: the path and a NUL over the spaces), or cancels.
  std::u16string Call(std::optional<std::string> chosen, int32_t result = 1) {
    // chosen and result are copied into the lambda because the replacement stays installed after
    // Call returns, until the next Call or TearDown; request is reached through the captured this.
    SetGetOpenFileNameA([&, chosen, result](OPENFILENAMEA* ofn) {
      request.record = *ofn;
      const char* f = ofn->lpstrFilter;
      size_t n = 0;
      while (!(f[n] == '\0' && f[n + 1] == '\0')) ++n;
      request.filter.assign(f, n + 2);
      // All nMaxFile bytes are copied, so the blank fill and closing NUL can be checked.
      request.file.assign(ofn->lpstrFile, ofn->nMaxFile);
      request.fileTitle.assign(ofn->lpstrFileTitle, ofn->nMaxFileTitle);
      request.title = ofn->lpstrTitle;
      request.initialDir = ofn->lpstrInitialDir == nullptr ? "<null>" : ofn->lpstrInitialDir;
      // No choice cancels with 0 before anything is written.
      if (!chosen) return 0;
      // The path and its NUL must fit in nMaxFile (4096), or the call cancels instead of writing
      // past the buffer.
      if (chosen->size() + 1 > ofn->nMaxFile) return 0;
      std::memcpy(ofn->lpstrFile, chosen->c_str(), chosen->size() + 1);
      return result;
    });
    // The empty initial directory argument arrives as an empty string, not null.
    return API::ShowOpenFileDialog(kOwner, kFilter, u"选择图像", u"");
  }

  Request request;
};

TEST_F(OpenFileDialogTest, BuildsTheRequestRecord) {
  Call(std::nullopt);
  const OPENFILENAMEA& r = request.record;
  EXPECT_EQ(r.lStructSize, 76u);
  EXPECT_EQ(r.hwndOwner, kOwner);
  EXPECT_EQ(r.hInstance, forms::App().hInstance);
  EXPECT_NE(r.hInstance, 0u);
  EXPECT_EQ(request.filter,
            "All Suppported Images \0*.bmp;*.jpg;*.gif;\0BMP Images\0*.bmp\0JPG Images\0*.jpg\0Gif Images\0*.gif\0\0"s);
  EXPECT_EQ(r.lpstrCustomFilter, nullptr);
  EXPECT_EQ(r.nMaxCustFilter, 0u);
  EXPECT_EQ(r.nFilterIndex, 0u);
  // Blank buffers: spaces and a closing NUL, room for the longest path and name.
  EXPECT_EQ(r.nMaxFile, 4096u);
  EXPECT_EQ(request.file, std::string(4095, ' ') + '\0');
  EXPECT_EQ(r.nMaxFileTitle, 256u);
  EXPECT_EQ(request.fileTitle, std::string(255, ' ') + '\0');
  EXPECT_EQ(request.title, "选择图像");  // UTF-8 bytes
  EXPECT_EQ(request.initialDir, "");
  EXPECT_EQ(r.Flags, 0u);
  EXPECT_EQ(r.lpstrDefExt, nullptr);
  EXPECT_EQ(r.lCustData, 0);
  EXPECT_EQ(r.lpfnHook, nullptr);
  EXPECT_EQ(r.lpTemplateName, nullptr);
}

TEST_F(OpenFileDialogTest, ReturnsTheChosenPathAsItIsOrNothing) {
  // Lengths are 1 + 249 + 4 = 254 and 1 + 100 + 1 + 190 + 4 = 296, both checked after the loop.
  const std::string long254 = "/" + std::string(249, 'a') + ".bmp";
  const std::string long300 = "/" + std::string(100, 'b') + "/" + std::string(190, 'c') + ".jpg";
  const std::string unicode = "/图片/油画.jpg";
  const struct {
    const char* name;
    std::optional<std::string> chosen;
    int32_t result;
    std::u16string expected;
  } cases[] = {
      {"plain path", "/tmp/picture.jpg", 1, u"/tmp/picture.jpg"},
      {"a name ending in spaces is another file, and kept", "/tmp/a b.jpg  ", 1, u"/tmp/a b.jpg  "},
      {"UTF-8 path", unicode, 1, u"/图片/油画.jpg"},
      {"cancel", std::nullopt, 0, u""},
      {"dialog says no despite a path", "/tmp/picture.jpg", 0, u""},
      {"254 characters", long254, 1, U16(long254)},
      {"300 characters, once lost for want of room", long300, 1, U16(long300)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::u16string got = Call(c.chosen, c.result);
    EXPECT_EQ(got, c.expected);
    // The result ends at the NUL the dialog wrote, so none of the blank fill leaks in, while
    // spaces inside the chosen name are kept.
    EXPECT_EQ(got.find(u'\0'), std::u16string::npos);
  }
  EXPECT_EQ(long254.size(), 254u);
  EXPECT_EQ(long300.size(), 296u);
}

// The platform's own dialog behind the stand-in, driven as a user would.
class QtOpenFileDialogTest : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    SetGetOpenFileNameA({});
  }

  // Runs `user` against the dialog once it is up.
  void WhenShown(std::function<void(QFileDialog*)> user) {
    // The zero-delay timer fires once the modal dialog's own event loop is running inside
    // ClickOpen; the dialog's state is recorded before `user` can close it.
    QTimer::singleShot(0, [this, user] {
      for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* d = qobject_cast<QFileDialog*>(w); d != nullptr && d->isVisible()) {
          seen = true;
          owner = d->parentWidget();
          title = d->windowTitle();
          filters = d->nameFilters();
          selectedFilter = d->selectedNameFilter();
          modal = d->isModal();
          user(d);
          return;
        }
      }
    });
  }

  bool seen = false, modal = false;
  QWidget* owner = nullptr;
  QString title, selectedFilter;
  QStringList filters;
};

TEST_F(QtOpenFileDialogTest, ShowsTheFourTypesFirstSelectedOverTheWindowAndReturnsTheChoice) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  // A path well beyond 255 characters, with a Chinese folder name on the way.
  QString folder = dir.path() + "/图片";
  // Three 90-character folders of 'd', 'e' and 'f' under the Chinese folder push the UTF-8 path
  // past 300 bytes.
  for (int i = 0; i < 3; ++i) folder += "/" + QString(90, QChar(u'd' + i));
  ASSERT_TRUE(QDir().mkpath(folder));
  const QString path = folder + "/small.jpg";
  ASSERT_TRUE(QFile::copy(QString::fromStdString(DataFile("jpeg_progressive_61x45.jpg")), path));
  ASSERT_GT(path.toUtf8().size(), 300);

  WhenShown([&](QFileDialog* d) {
    d->selectFile(path);
    QMetaObject::invokeMethod(d, "accept");
  });
  // Returns only after the dialog has closed and the chosen file has been opened.
  ClickOpen();
  ASSERT_TRUE(seen);
  EXPECT_EQ(title, "选择图像");
  EXPECT_EQ(owner, frm->Me.Widget());
  EXPECT_TRUE(modal);
  EXPECT_EQ(filters, QStringList({"All Suppported Images (*.bmp *.jpg *.gif)", "BMP Images (*.bmp)",
                                  "JPG Images (*.jpg)", "Gif Images (*.gif)"}));
  EXPECT_EQ(selectedFilter, "All Suppported Images") << "shown by its description";
  ASSERT_TRUE(errors.empty()) << errors[0].text;
  // The 61-px picture is 915 twips wide; 7065 is (15045 - 915) / 2, centring it in the container's
  // inner width.
  EXPECT_EQ(frm->Pic.ScaleWidth(), 61 * 15);
  EXPECT_EQ(frm->Pic.Left(), 7065);
}

TEST_F(QtOpenFileDialogTest, CancellingTheDialogLeavesEverythingAsItWas) {
  const StdPictureRef before = frm->Pic.Picture();
  WhenShown([](QFileDialog* d) { d->reject(); });
  ClickOpen();
  ASSERT_TRUE(seen);
  EXPECT_EQ(frm->Pic.Picture(), before);
  // -240 is Pic's left from the initial layout, unchanged.
  EXPECT_EQ(frm->Pic.Left(), -240);
  EXPECT_TRUE(errors.empty());
}

}  // namespace
}  // namespace quorvel::testing
