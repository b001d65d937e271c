#include <QClipboard>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QMenu>
#include <QMimeData>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "extras_test_support.h"
#include "hostile_files.h"

namespace quorvel::testing {
namespace {

using ExtrasWindowTest = ExtrasTest;

TEST_F(ExtrasWindowTest, TheContextMenuHoldsTheNewEntriesAndTheFormKeepsItsTenControls) {
  QStringList texts;
  for (QAction* a : extras->Menu()->actions())
    if (!a->isSeparator()) texts << a->text();
  EXPECT_EQ(texts, QStringList({"另存为…", "复制", "粘贴", "与原图对比", "实时预览"}));
  EXPECT_EQ(extras->SaveAction()->shortcut(), QKeySequence(QKeySequence::Save));
  EXPECT_EQ(frm->Pic.Client()->contextMenuPolicy(), Qt::CustomContextMenu);
  EXPECT_TRUE(extras->CompareAction()->isCheckable());
  EXPECT_TRUE(extras->LivePreviewAction()->isCheckable());
  // No new control on the form: its children are the ten controls (Pic
  // inside Container).
  const std::vector<QWidget*> controls = {frm->Smooth.Widget(), frm->CmdOpen.Widget(),   frm->Container.Widget(),
                                          frm->Radius.Widget(), frm->CmdBlur.Widget(),   frm->Label3.Widget(),
                                          frm->Label2.Widget(), frm->LblRadius.Widget(), frm->Label1.Widget()};
  for (QObject* child : frm->Me.Widget()->children()) {
    if (auto* w = qobject_cast<QWidget*>(child); w != nullptr && !w->isWindow()) {
      EXPECT_NE(std::find(controls.begin(), controls.end(), w), controls.end()) << w->metaObject()->className();
    }
  }
  EXPECT_EQ(frm->Pic.Widget()->parentWidget(), frm->Container.Client());
}

TEST_F(ExtrasWindowTest, CopyPutsTheShownPictureOnTheClipboard) {
  ClickBlur();
  QTest::keyClick(frm->Me.Widget(), Qt::Key_C, Qt::ControlModifier);
  const QImage copied = QGuiApplication::clipboard()->image().convertToFormat(QImage::Format_BGR888);
  const Surface shown = GetDCSurface(frm->Pic.hDC());
  ASSERT_EQ(copied.size(), QSize(shown.width, shown.height));
  for (int y : {0, 300, 767})
    EXPECT_EQ(std::memcmp(copied.constScanLine(y), shown.bits + y * shown.stride, size_t(shown.width) * 3), 0) << y;
}

TEST_F(ExtrasWindowTest, PasteOpensTheClipboardPictureCentredAsAFileWould) {
  QImage image(40, 30, QImage::Format_ARGB32);
  image.fill(qRgba(10, 200, 30, 255));
  image.setPixel(0, 0, qRgba(255, 0, 0, 255));
  QGuiApplication::clipboard()->setImage(image);
  QTest::keyClick(frm->Me.Widget(), Qt::Key_V, Qt::ControlModifier);
  ASSERT_TRUE(errors.empty()) << errors[0].text;
  const auto* picture = dynamic_cast<const BitmapPicture*>(frm->Pic.Picture().get());
  ASSERT_NE(picture, nullptr);
  EXPECT_EQ(picture->PixelWidth(), 40);
  EXPECT_EQ(picture->PixelHeight(), 30);
  EXPECT_FLOAT_EQ(frm->Pic.Left(), (frm->Container.ScaleWidth() - 40 * 15) / 2);
  EXPECT_FLOAT_EQ(frm->Pic.Top(), (frm->Container.ScaleHeight() - 30 * 15) / 2);
  const Surface shown = GetDCSurface(frm->Pic.hDC());
  EXPECT_EQ(shown.bits[0], 0);
  EXPECT_EQ(shown.bits[2], 255) << "the top-left pixel is red";
  EXPECT_EQ(shown.bits[shown.stride + 1], 200);
}

TEST_F(ExtrasWindowTest, APastedPictureOverTheSizeLimitIsRefusedAndChangesNothing) {
  const StdPictureRef before = frm->Pic.Picture();
  SetPictureByteLimit(64 * 64 * 3);
  QGuiApplication::clipboard()->setImage(QImage(200, 100, QImage::Format_RGB32));
  extras->Paste();
  SetPictureByteLimit(INT32_MAX);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].text.find("too large"), std::string::npos) << errors[0].text;
  EXPECT_EQ(frm->Pic.Picture(), before);

  errors.clear();
  QGuiApplication::clipboard()->setText("not a picture");
  extras->Paste();
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(frm->Pic.Picture(), before);
}

TEST_F(ExtrasWindowTest, AFileCopiedInAFileManagerPastesAsItsPicture) {
  auto* mime = new QMimeData;
  mime->setData("text/uri-list", QUrl::fromLocalFile(QString::fromStdString(DataFile("bmp24_5x2.bmp"))).toEncoded());
  QGuiApplication::clipboard()->setMimeData(mime);
  extras->Paste();
  ASSERT_TRUE(errors.empty()) << errors[0].text;
  EXPECT_EQ(frm->Pic.ScaleWidth(), 5 * 15);
  EXPECT_FALSE(extras->SaveAction()->isEnabled());
}

// Drops a text/uri-list on the window as a file manager would, and lets the
// window open what it took. `taken`: whether the window takes the drag.
void DropUris(QWidget* window, const QByteArray& uris, bool taken = true) {
  QMimeData mime;
  mime.setData("text/uri-list", uris);
  const QPoint at(100, 100);
  QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  enter.ignore();
  QApplication::sendEvent(window, &enter);
  EXPECT_EQ(enter.isAccepted(), taken);
  QDropEvent drop(QPointF(at), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  drop.ignore();
  QApplication::sendEvent(window, &drop);
  EXPECT_EQ(drop.isAccepted(), taken);
  QCoreApplication::processEvents();
}

TEST_F(ExtrasWindowTest, ADroppedFileOpensWithItsNameAsBytes) {
  QTemporaryDir dir;
  const QString name = dir.filePath("油画 #1.jpg");
  ASSERT_TRUE(QFile::copy(QString::fromStdString(DataFile("jpeg_progressive_61x45.jpg")), name));
  // Opened once the drop has returned, not inside it.
  {
    QMimeData mime;
    mime.setData("text/uri-list", QUrl::fromLocalFile(name).toEncoded());
    QDragEnterEvent enter(QPoint(100, 100), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(frm->Me.Widget(), &enter);
    QDropEvent drop(QPointF(100, 100), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    const int before = frm->Pic.ScaleWidth();
    QApplication::sendEvent(frm->Me.Widget(), &drop);
    EXPECT_EQ(frm->Pic.ScaleWidth(), before);
    QCoreApplication::processEvents();
    EXPECT_EQ(frm->Pic.ScaleWidth(), 61 * 15);
  }
  DropUris(frm->Me.Widget(), "# from a file manager\r\n" + QUrl::fromLocalFile(name).toEncoded() + "\r\n");
  ASSERT_TRUE(errors.empty()) << errors[0].text;
  EXPECT_EQ(frm->Pic.ScaleWidth(), 61 * 15);
  EXPECT_EQ(frm->Pic.Left(), 7065);

  // A name that is not UTF-8 reaches the loader byte for byte.
  const std::string odd = dir.path().toStdString() + "/caf\xe9.bmp";
  {
    std::ifstream in(DataFile("bmp24_5x2.bmp"), std::ios::binary);
    std::ofstream(odd, std::ios::binary) << in.rdbuf();
  }
  DropUris(frm->Me.Widget(), "file://" + QByteArray::fromStdString(odd).toPercentEncoding("/") + "\r\n");
  ASSERT_TRUE(errors.empty()) << errors[0].text;
  EXPECT_EQ(frm->Pic.ScaleWidth(), 5 * 15);
  std::remove(odd.c_str());

  // One that is not there is reported by that name, and the picture stays.
  const std::string missing = dir.path().toStdString() + "/gone\xff.jpg";
  DropUris(frm->Me.Widget(), "file://localhost" + QByteArray::fromStdString(missing).toPercentEncoding("/") + "\n");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].file, missing);
  EXPECT_EQ(frm->Pic.ScaleWidth(), 5 * 15);

  // A file of another machine is not this one's file of that name, and a
  // name cut short by an escaped NUL is not the name before it: neither opens.
  const std::string here = dir.path().toStdString() + "/here.jpg";
  ASSERT_TRUE(QFile::copy(QString::fromStdString(DataFile("jpeg_progressive_61x45.jpg")), QString::fromStdString(here)));
  errors.clear();
  DropUris(frm->Me.Widget(), "file://fileserver.example" + QByteArray::fromStdString(here) + "\n", false);
  EXPECT_TRUE(errors.empty());
  DropUris(frm->Me.Widget(), "https://example.com/picture.jpg\n", false);
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(frm->Pic.ScaleWidth(), 5 * 15);
  DropUris(frm->Me.Widget(), "file://" + QByteArray::fromStdString(here) + "%00.bmp\n");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].file, here + std::string(1, '\0') + ".bmp");
  EXPECT_EQ(frm->Pic.ScaleWidth(), 5 * 15);
  // This machine's own name is this machine.
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  DropUris(frm->Me.Widget(), "file://" + QByteArray(host) + QByteArray::fromStdString(here) + "\n");
  EXPECT_EQ(errors.size(), 1u);
  EXPECT_EQ(frm->Pic.ScaleWidth(), 61 * 15);
}

// A dropped picture over the usual pixel limit is asked about as an opened
// one is; the question shows no busy cursor, and none is left behind.
TEST_F(ExtrasWindowTest, ADroppedPictureOverThePixelLimitIsAskedAbout) {
  QTemporaryDir dir;
  const std::string file = dir.filePath("large.gif").toStdString();
  { std::ofstream(file, std::ios::binary) << TinyGif(13400, 13400); }
  std::vector<const QCursor*> cursors;
  forms::SetQuestionAnswerer([&](const std::u16string&) {
    cursors.push_back(QGuiApplication::overrideCursor());
    return false;
  });
  const StdPictureRef before = frm->Pic.Picture();
  DropUris(frm->Me.Widget(), QUrl::fromLocalFile(QString::fromStdString(file)).toEncoded());
  forms::SetQuestionAnswerer({});
  ASSERT_EQ(cursors.size(), 1u);
  EXPECT_EQ(cursors[0], nullptr);
  EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(frm->Pic.Picture(), before);
}

TEST_F(ExtrasWindowTest, AFileOnTheCommandLineOpensAtStartAndABadOneIsReported) {
  const StdPictureRef builtIn = frm->Pic.Picture();
  std::string program = "quorvel", bad = DataFile("text_as_jpg.jpg");
  char* badArgs[] = {program.data(), bad.data()};
  extras->OpenArguments(2, badArgs);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].file, bad);
  EXPECT_EQ(frm->Pic.Picture(), builtIn) << "the built-in picture stays";

  char* none[] = {program.data()};
  extras->OpenArguments(1, none);
  EXPECT_EQ(frm->Pic.Picture(), builtIn);

  std::string good = DataFile("bmp24_5x2.bmp");
  char* goodArgs[] = {program.data(), good.data()};
  extras->OpenArguments(2, goodArgs);
  EXPECT_EQ(errors.size(), 1u);
  EXPECT_EQ(frm->Pic.ScaleWidth(), 5 * 15);
  EXPECT_GT(frm->Pic.Left(), 0) << "centred";

  // A name that is not UTF-8 opens that file, byte for byte.
  QTemporaryDir dir;
  std::string odd = dir.path().toStdString() + "/caf\xe9.gif";
  {
    std::ifstream in(DataFile("gif_transparent_16x16.gif"), std::ios::binary);
    std::ofstream(odd, std::ios::binary) << in.rdbuf();
  }
  char* oddArgs[] = {program.data(), odd.data()};
  extras->OpenArguments(2, oddArgs);
  EXPECT_EQ(errors.size(), 1u);
  EXPECT_EQ(frm->Pic.ScaleWidth(), 16 * 15);
}

TEST_F(ExtrasWindowTest, TheOpenDialogOffersOneMoreTypeAndStartsInTheLastFolder) {
  std::string filter, initialDir;
  SetGetOpenFileNameA([&](OPENFILENAMEA* ofn) {
    filter.clear();
    for (const char* p = ofn->lpstrFilter; *p != '\0'; p += std::strlen(p) + 1) filter += std::string(p) + "|";
    initialDir = ofn->lpstrInitialDir;
    if (!choice) return 0;
    std::memcpy(ofn->lpstrFile, choice->c_str(), choice->size() + 1);
    return 1;
  });
  QTest::keyClick(frm->Me.Widget(), Qt::Key_O, Qt::ControlModifier);
  EXPECT_EQ(filter,
            "All Suppported Images |*.bmp;*.jpg;*.gif;|BMP Images|*.bmp|JPG Images|*.jpg|Gif Images|*.gif|"
            "More Images|*.jpeg;*.jpe;*.jfif;*.png;*.tif;*.tiff;*.webp|");
  EXPECT_EQ(initialDir, "") << "nothing remembered yet";

  choice = DataFile("bmp24_5x2.bmp");
  QTest::keyClick(frm->Me.Widget(), Qt::Key_O, Qt::ControlModifier);
  EXPECT_EQ(frm->Pic.ScaleWidth(), 5 * 15);
  choice.reset();
  ClickOpen();
  EXPECT_EQ(initialDir, std::string(QUORVEL_TEST_DATA));

  // Remembered between runs, as bytes; a folder that is not UTF-8 (or gone)
  // leaves the choice to the dialog.
  extras.reset();
  extras = std::make_unique<WindowExtras>(*frm, *settings);
  ClickOpen();
  EXPECT_EQ(initialDir, std::string(QUORVEL_TEST_DATA));
  QTemporaryDir dir;
  // Bytes that are no UTF-8, and those that stand for an unpaired surrogate
  // (a Windows name's; here no name the dialog can show).
  for (const char* name : {"/\xff\xfe", "/\xed\xa0\x80"}) {
    SCOPED_TRACE(name);
    const std::string odd = dir.path().toStdString() + name;
    ASSERT_EQ(mkdir(odd.c_str(), 0700), 0);
    settings->setValue("open/lastFolder", QByteArray::fromStdString(odd));
    EXPECT_EQ(extras->LastFolder(), odd);
    ClickOpen();
    EXPECT_EQ(initialDir, "");
    rmdir(odd.c_str());
  }

  // A file named relative to the working folder leaves that folder's whole path.
  const std::string here = QDir::currentPath().toStdString();
  ASSERT_EQ(chdir(QUORVEL_TEST_DATA), 0);
  std::string program = "quorvel", relative = "bmp24_5x2.bmp";
  char* args[] = {program.data(), relative.data()};
  extras->OpenArguments(2, args);
  ASSERT_EQ(chdir(here.c_str()), 0);
  ASSERT_TRUE(errors.empty()) << errors[0].text;
  EXPECT_EQ(extras->LastFolder(), std::filesystem::canonical(QUORVEL_TEST_DATA).string());  // getcwd's real path
}

// What the viewport shows at a point, as the screen would.
QRgb ShownAt(FrmTest& frm, QPoint at) { return frm.Pic.Client()->grab().toImage().pixel(at); }

TEST_F(ExtrasWindowTest, HoldingBackslashShowsThePictureAsOpenedUntilLetGo) {
  OpenData("jpeg_progressive_61x45.jpg");
  QWidget* focus = frm->CmdBlur.Button();
  const QImage opened = frm->Pic.Client()->grab().toImage();
  QTest::keyPress(focus, Qt::Key_Backslash);
  EXPECT_FALSE(extras->Comparing()) << "no result shown yet: nothing changes";
  QTest::keyRelease(focus, Qt::Key_Backslash);

  frm->Radius.SetValue(6);
  ClickBlur();
  const QImage result = frm->Pic.Client()->grab().toImage();
  ASSERT_NE(result, opened);
  QTest::keyPress(focus, Qt::Key_Backslash);
  EXPECT_TRUE(extras->Comparing());
  EXPECT_EQ(frm->Pic.Client()->grab().toImage(), opened);
  QTest::keyRelease(focus, Qt::Key_Backslash);
  EXPECT_FALSE(extras->Comparing());
  EXPECT_EQ(frm->Pic.Client()->grab().toImage(), result);
  EXPECT_TRUE(extras->SaveAction()->isEnabled()) << "the result is still what Save writes";

  // The menu entry toggles.
  extras->CompareAction()->trigger();
  EXPECT_TRUE(extras->Comparing());
  EXPECT_EQ(ShownAt(*frm, {30, 20}), opened.pixel(30, 20));
  extras->CompareAction()->trigger();
  EXPECT_FALSE(extras->Comparing());
  EXPECT_EQ(frm->Pic.Client()->grab().toImage(), result);
}

}  // namespace
}  // namespace quorvel::testing
