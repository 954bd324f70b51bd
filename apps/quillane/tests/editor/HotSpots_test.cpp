// Photo and text hot spots of the selected panorama: where they are added,
// the table cells, what marks the tour changed, and the stored pictures.
#define QTEST_QPA_MOUSE_HANDLING  // mouse moves as events, with the pressed button
#include <gtest/gtest.h>

#include <QBuffer>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>

#include <cmath>

#include "apps/quillane/HotSpotPicture.h"
#include "apps/quillane/HotSpotWidget.h"
#include "apps/quillane/SphereViewMath.h"
#include "apps/quillane/tests/editor/EditorHarness.h"
#include "tests/gui/GuiTestSupport.h"

namespace {

using namespace editortest;

// An editor showing one panorama on its hot-spot page.
struct HotSpotEditor : Editor {
  // Leaves one panorama in the tour, so pano() has an item 0, and brings up page 1 of the main
  // tabs. The result of the wait is not checked: after two seconds the constructor returns either
  // way.
  HotSpotEditor() {
    Add({Pano("hall.pno", "bcdefghijklmno")});
    form().tabMain->setCurrentIndex(1);
    window->show();
    testsupport::WaitUntil([&] { return form().widgetPhoto->isVisible(); }, 2000);
  }
  // Looked up anew on each call, because a reference kept across a change of the panorama list
  // could dangle. It needs a panorama at index 0.
  TagPanoItem& pano() { return *doc().Panorama(0); }
};

// The first value of the luminance quantisation table of a JPEG stream.
int FirstLumaQuant(const QByteArray& jpeg) {
  // Starts at 2 to step over the two-byte start-of-image marker and looks for FF DB, the marker of
  // a quantisation table. The bound i + 5 < size keeps the last read inside the array. The casts
  // matter where char is signed: a plain 0xFF byte would compare as -1.
  for (int i = 2; i + 5 < jpeg.size(); ++i)
    if (static_cast<uint8_t>(jpeg[i]) == 0xFF && static_cast<uint8_t>(jpeg[i + 1]) == 0xDB)
      return static_cast<uint8_t>(jpeg[i + 5]);  // length (2), precision and table 0 (1), then the values
  // No table value can be -1, since they are read as unsigned bytes, so a stream without a table
  // fails the caller's comparison.
  return -1;
}

// A file that cannot be opened gives the same empty array as an empty file.
QByteArray FileBytes(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

TEST(HotSpots, AreAddedAtTheCentreOfTheTurnedView) {
  HotSpotEditor editor;
  HotSpotWidget& view = *editor.form().widgetPhoto;
  // Turn the view by dragging the panorama.
  const QPoint start(view.width() / 2, view.height() / 2);
  QTest::mousePress(&view, Qt::LeftButton, Qt::NoModifier, start);
  // The drag is diagonal, so that the centre differs from the starting view in both directions and
  // not only in longitude.
  QTest::mouseMove(&view, start + QPoint(120, 60));
  QTest::mouseRelease(&view, Qt::LeftButton, Qt::NoModifier, start + QPoint(120, 60));
  // Polls until the view has really turned; with the yaw still at 0, a hot spot stored at a fixed
  // 0 would pass the comparisons below.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return std::abs(view.shownYaw()) > 0.05; }, 3000));

  editor.window->AddPhoto();
  editor.window->AddInfo();
  ASSERT_EQ(editor.pano().photos.size(), 1u);
  ASSERT_EQ(editor.pano().infos.size(), 1u);
  // Exact equality on purpose: the stored longitude has to be the very yaw the view shows.
  for (double lon : {editor.pano().photos[0].sphere_x, editor.pano().infos[0].sphere_x}) EXPECT_EQ(lon, view.shownYaw());
  const TagLinkPhoto& photo = editor.pano().photos[0];
  double cx = 0, cy = 0;
  // Projects the stored direction back through the same view. Landing within a pixel of the middle
  // checks the latitude too, without a second formula for it here.
  ProjectToPixel(cx, cy, photo.sphere_x, photo.sphere_y, view.ShownView());
  EXPECT_NEAR(cx, view.width() / 2.0, 1.0);
  EXPECT_NEAR(cy, view.height() / 2.0, 1.0);
  // A new photo spot has no picture yet: zero size and an empty path, which the table shows as
  // "0x0".
  EXPECT_EQ(photo.width, 0);
  EXPECT_TRUE(photo.src.isEmpty());
  EXPECT_EQ(editor.form().tablePhoto->item(0, 0)->text(), "0x0");
  EXPECT_EQ(editor.form().tablePhoto->currentRow(), 0);
  EXPECT_TRUE(editor.doc().hasChanged);
}

TEST(HotSpots, CaptionCellsFollowEachKey) {
  HotSpotEditor editor;
  Ui_QuillanePCClass& ui = editor.form();
  editor.window->AddPhoto();
  editor.window->AddInfo();
  struct Case {
    QLineEdit* line;
    QTableWidget* table;
    int page;
  };
  for (const Case& c : {Case{ui.linePhotoCaption, ui.tablePhoto, 0}, Case{ui.lineInfoCaption, ui.tableInfo, 1}}) {
    ui.tabHotspot->setCurrentIndex(c.page);
    QString typed;
    // The cell is compared after each key, so it has to read "H", "Ha", "Hal" and "Hall" in turn;
    // an update only at the end of editing would fail at the first letter.
    for (const char key : QByteArray("Hall")) {
      QTest::keyClick(c.line, key);
      typed += key;
      EXPECT_EQ(c.table->item(0, 1)->text(), typed);
    }
  }
  EXPECT_EQ(editor.pano().photos[0].caption, "Hall");
  EXPECT_EQ(editor.pano().infos[0].caption, "Hall");
}

TEST(HotSpots, TheLengthCountsLineBreaksAndSelectingChangesNothing) {
  HotSpotEditor editor;
  Ui_QuillanePCClass& ui = editor.form();
  for (int i = 0; i < 2; ++i) {
    editor.window->AddPhoto();
    editor.window->AddInfo();
  }
  // With two texts in the table, the selected row decides which one the typed text is stored in.
  ui.tableInfo->setCurrentCell(0, 0);
  ui.plainInfo->setPlainText("0123456789\n0123456789\n0123456789");
  // Three lines of 10 digits and two line breaks: 3 * 10 + 2 = 32.
  EXPECT_EQ(ui.tableInfo->item(0, 0)->text(), "32");
  EXPECT_EQ(editor.pano().infos[0].text.size(), 32);

  // Cleared so that the check after the selections sees only what they did. Filling the text box
  // from the stored text must not count as an edit.
  editor.doc().hasChanged = false;
  // Row 1 has no text, so the box is emptied. That emptying must not reach row 0, whose 32
  // characters come back with the next selection.
  editor.window->SelCurrentInfo(1);
  EXPECT_EQ(ui.tabHotspot->currentIndex(), 1);
  EXPECT_TRUE(ui.plainInfo->toPlainText().isEmpty());
  editor.window->SelCurrentInfo(0);  // fills plainInfo with the stored text
  EXPECT_EQ(ui.plainInfo->toPlainText().size(), 32);
  editor.window->SelCurrentPhoto(0);
  EXPECT_EQ(ui.tabHotspot->currentIndex(), 0);
  EXPECT_EQ(ui.widgetPhoto->selPhoto(), 0);
  editor.window->SelCurrentPhoto(5);  // beyond the table: nothing
  EXPECT_EQ(ui.tablePhoto->currentRow(), 0);
  EXPECT_FALSE(editor.doc().hasChanged);

  // Removes one of the two texts; unlike selecting, this marks the tour changed.
  editor.window->DelInfo();
  EXPECT_EQ(editor.pano().infos.size(), 1u);
  EXPECT_TRUE(editor.doc().hasChanged);
}

TEST(HotSpots, PicturesAreStoredScaledOrCopiedUnderA27CharacterName) {
  struct Case {
    QSize size;
    QSize stored;
    bool copied;
  };
  // The longer side is held to 4096: 3000 * 4096 / 5000 = 2457.6, stored as 2457, so the fraction
  // is dropped. A picture of exactly 4096 by 4096 still fits and is copied.
  for (const Case& c : {Case{QSize(5000, 3000), QSize(4096, 2457), false},
                        Case{QSize(4096, 4096), QSize(4096, 4096), true}}) {
    SCOPED_TRACE(c.size.width());
    HotSpotEditor editor;
    editor.window->AddPhoto();
    QImage picture(c.size, QImage::Format_RGB32);
    picture.fill(QColor(40, 120, 200));
    const QString source = editor.root.path() + "/pick.jpg";
    // Quality 75 differs from the 90 of a scaled picture: here the first table value is (16 * 50 +
    // 50) / 100 = 8, so reading 3 later proves a new encoding.
    ASSERT_TRUE(picture.save(source, "JPG", 75));
    editor.dialogs.files.push_back({source});
    // AddPhoto has already set the flag; clearing it makes the later check speak for the picture
    // alone.
    editor.doc().hasChanged = false;
    editor.window->EditPhotoSrc();

    const TagLinkPhoto& photo = editor.pano().photos[0];
    ASSERT_FALSE(photo.src.isEmpty());
    const QString name = QFileInfo(photo.src).fileName();
    EXPECT_TRUE(QRegularExpression("^bcdefghijklmno-[0-9]{8}\\.jpg$").match(name).hasMatch()) << name.toStdString();
    // 14 letters of the identifier, a dash, 8 digits and ".jpg": 14 + 1 + 8 + 4 = 27.
    EXPECT_EQ(name.size(), 27);
    EXPECT_EQ(QFileInfo(photo.src).path() + "/", editor.workDir);
    EXPECT_EQ(QSize(photo.width, photo.height), c.stored);
    // Reads the stored file back, so the recorded size is checked against the real picture.
    EXPECT_EQ(QImage(photo.src).size(), c.stored);
    const QByteArray stored = FileBytes(photo.src);
    if (c.copied)
      EXPECT_EQ(stored, FileBytes(source));
    else
      EXPECT_EQ(FirstLumaQuant(stored), 3);  // quality 90 scales the first value 16 to 3
    EXPECT_EQ(editor.form().tablePhoto->item(0, 0)->text(),
              QString("%1x%2").arg(c.stored.width()).arg(c.stored.height()));
    EXPECT_TRUE(editor.doc().hasChanged);
    EXPECT_EQ(editor.dialogs.shown.back().title, "Select jpg File");
    // No temporary file is left beside it.
    EXPECT_EQ(QDir(editor.workDir).entryList({"*.tmp"}, QDir::Files).size(), 0);
  }
}

TEST(HotSpots, TheControlsReachTheirSlots) {
  HotSpotEditor editor;
  Ui_QuillanePCClass& ui = editor.form();
  ui.buttonAddPhoto->click();
  ui.buttonAddPhoto->click();
  ui.buttonAddInfo->click();
  EXPECT_EQ(editor.pano().photos.size(), 2u);
  EXPECT_EQ(editor.pano().infos.size(), 1u);
  // Written straight into the document, so the line edit can learn the caption only through the
  // selection.
  editor.pano().photos[0].caption = "first";
  ui.tablePhoto->setCurrentCell(0, 0);  // SelPhoto shows the caption
  EXPECT_EQ(ui.linePhotoCaption->text(), "first");
  ui.buttonDelPhoto->click();
  EXPECT_EQ(editor.pano().photos.size(), 1u);
  ui.buttonDelInfo->click();
  EXPECT_TRUE(editor.pano().infos.empty());
  // Adding the panorama in the constructor has already shown a dialog, so the new ones are counted
  // from here. No files are queued for the two clicks, and the tour must still hold one panorama
  // afterwards.
  const int before = editor.dialogs.shown.size();
  ui.buttonSelPhoto->click();
  ui.buttonAddPano->click();
  ASSERT_EQ(editor.dialogs.shown.size(), before + 2);
  EXPECT_EQ(editor.dialogs.shown[before].title, "Select jpg File");
  EXPECT_EQ(editor.dialogs.shown[before + 1].title, "Select the pno file (multiple selection is supported)");
  // A new current row of the list paints that panorama (or white for none).
  QImage& pano = Access::PanoImage(*editor.window);
  // Black first, so that white can only come from the repaint for row -1.
  pano.fill(Qt::black);
  ui.listPano->setCurrentRow(-1);
  EXPECT_EQ(pano.pixelColor(10, 10), QColor(Qt::white));
  ui.buttonDelPano->click();  // nothing selected: nothing removed
  EXPECT_EQ(editor.doc().panoItems().size(), 1u);
  ui.listPano->setCurrentRow(0);
  ui.buttonDelPano->click();
  EXPECT_TRUE(editor.doc().panoItems().empty());
}

TEST(HotSpotPicture, ATakenNameDrawsNewDigitsAndReplacesNothing) {
  QTemporaryDir dir;
  const QString work = dir.path() + "/";
  const QString first = FreeHotSpotPicturePath(work, "bcdefghijklmno", 4321);
  // The same arguments give the same path while the name is free; asking for a path does not take
  // it.
  EXPECT_EQ(FreeHotSpotPicturePath(work, "bcdefghijklmno", 4321), first);
  QFile taken(first);
  ASSERT_TRUE(taken.open(QIODevice::WriteOnly));
  taken.write("earlier pick");
  taken.close();
  const QString second = FreeHotSpotPicturePath(work, "bcdefghijklmno", 4321);
  EXPECT_NE(second, first);
  EXPECT_EQ(QFileInfo(second).fileName().size(), 27);

  QImage picture(8, 8, QImage::Format_RGB32);
  picture.fill(Qt::red);
  const QString source = work + "source.jpg";
  ASSERT_TRUE(picture.save(source, "JPG"));
  // An existing target is refused and its bytes stay. The same source then goes to the free second
  // path, so the refusal came from the target and not from the picture.
  EXPECT_FALSE(StoreHotSpotPicture(source, picture, first));
  EXPECT_EQ(FileBytes(first), QByteArray("earlier pick"));
  EXPECT_TRUE(StoreHotSpotPicture(source, picture, second));
}

TEST(HotSpots, WindowShowsAPanoramaWithTwoMarkers) {
  Editor editor;
  editor.Add({editor.Pano("hall.pno", "bcdefghijklmno", false, Tiles::kPerTile)});
  Ui_QuillanePCClass& ui = editor.form();
  ui.tabMain->setCurrentIndex(1);
  editor.window->resize(1600, 900);
  editor.window->show();
  TagPanoItem& pano = *editor.doc().Panorama(0);
  TagLinkPhoto photo;
  // The two spots lie on opposite sides of longitude 0, at different heights, so their markers are
  // apart in the frame.
  photo.sphere_x = 0.4;
  photo.sphere_y = 1.4;
  TagLinkInfo info;
  info.sphere_x = -0.4;
  info.sphere_y = 1.8;
  pano.photos.push_back(photo);
  pano.infos.push_back(info);
  // The spots were pushed into the document directly, past AddPhoto and AddInfo, so the tables
  // have to be refreshed by hand.
  editor.window->UpdateTablePhoto();
  editor.window->UpdateTableInfo();
  HotSpotWidget& view = *ui.widgetPhoto;
  view.update();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return view.isVisible() && !view.grabFramebuffer().isNull(); }, 3000));
  QCoreApplication::processEvents();
  const QImage frame = view.grabFramebuffer();
  // The panorama's tile colours away from the markers, marker colours at them.
  int level = -1, row = -1, column = -1;
  // A pixel near the top left corner, away from both markers. With a colour per tile it can be
  // read back as level, row and column.
  const QColor corner = frame.pixelColor(20, 20);
  const uint8_t rgb[3] = {static_cast<uint8_t>(corner.red()), static_cast<uint8_t>(corner.green()),
                          static_cast<uint8_t>(corner.blue())};
  EXPECT_TRUE(testsupport::ReadPanoTileColour(rgb, &level, &row, &column));
  EXPECT_EQ(level, 10);
  for (const auto& direction : {std::make_pair(photo.sphere_x, photo.sphere_y),
                                std::make_pair(info.sphere_x, info.sphere_y)}) {
    double cx = 0, cy = 0;
    ProjectToPixel(cx, cy, direction.first, direction.second, view.ShownView());
    // One pixel above the projected point. If a marker were not drawn, the panorama's own tile
    // colour would be found here and read successfully, which fails the check.
    const QColor c = frame.pixelColor(static_cast<int>(cx), static_cast<int>(cy) - 1);
    const uint8_t at[3] = {static_cast<uint8_t>(c.red()), static_cast<uint8_t>(c.green()),
                           static_cast<uint8_t>(c.blue())};
    EXPECT_FALSE(testsupport::ReadPanoTileColour(at, &level, &row, &column)) << cx << "," << cy;
  }
  const QString saved = testsupport::SaveScreenshot(*editor.window, "quillane_editor_hotspots");
  // A saved file is demanded only when a screenshot folder is set.
  if (!testsupport::ScreenshotDir().isEmpty()) {
    EXPECT_FALSE(saved.isEmpty());
  }
}

}  // namespace
