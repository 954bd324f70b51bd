// Selecting and painting a panorama, the panorama list's enabling of the
// editing controls, and emptying the tour with its work files.
#include <gtest/gtest.h>

#include <QDirIterator>
#include <QGroupBox>
#include <QListWidget>
#include <QPushButton>
#include <QTableWidget>

#include "apps/quillane/tests/editor/EditorHarness.h"

namespace {

using namespace editortest;

// The tile a pixel of a full image shows, read back from its flat colour.
bool TileAt(const QImage& image, int x, int y, int* level, int* row, int* column) {
  const QColor c = image.pixelColor(x, y);
  const uint8_t rgb[3] = {static_cast<uint8_t>(c.red()), static_cast<uint8_t>(c.green()),
                          static_cast<uint8_t>(c.blue())};
  return testsupport::ReadPanoTileColour(rgb, level, row, column);
}

// Every tile of the image's grid shows (level, row, column), column 0 at
// the right edge.
void ExpectMirroredTiles(const QImage& image, int expectedLevel, int columns, int rows) {
  // Mismatches are counted, so a wrong picture gives one failure instead of one for each tile.
  int wrong = 0;
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < columns; ++c) {
      int level = -1, row = -1, column = -1;
      // Samples the centre of each 256-pixel tile, away from its edges. In an image 8192 wide,
      // column 0 is read at 8192 - 256 + 128 = 8064 and column 31 at 128.
      const bool read = TileAt(image, image.width() - 256 * (c + 1) + 128, 256 * r + 128, &level, &row, &column);
      // A colour that is no tile's counts as wrong too, whatever the three numbers hold.
      wrong += !read || level != expectedLevel || row != r || column != c;
    }
  EXPECT_EQ(wrong, 0);
}

TEST(PanoramaImage, SelPanoPaintsLevel10MirroredAndOtherWidthsAsStated) {
  Editor editor;
  QString path = editor.Pano("tiles.pno", "bcdefghijklmno", false, Tiles::kPerTile);
  editor.Add({path});
  // Adding the panorama has selected it, and that selection is what painted the image read below.
  ASSERT_EQ(editor.form().listPano->currentRow(), 0);
  // A reference to the editor's image, so the check after SelPano(-1) sees the repainted one.
  const QImage& pano = Access::PanoImage(*editor.window);
  int level = -1, row = -1, column = -1;
  // 7936 is 8192 - 256, the left edge of the rightmost tile, which has to be column 0 of the file.
  ASSERT_TRUE(TileAt(pano, 7936 + 10, 10, &level, &row, &column));
  EXPECT_EQ(column, 0);
  // 32 by 16 tiles of 256 pixels fill 8192 by 4096.
  ExpectMirroredTiles(pano, 10, 32, 16);

  QImage half(4096, 2048, QImage::Format_RGB888);
  half.fill(Qt::black);
  EXPECT_TRUE(editor.window->UpdateFullImage(half, path));
  // An image 4096 wide is painted from level 8, where 16 by 8 tiles fill it.
  ExpectMirroredTiles(half, 8, 16, 8);

  QImage small(2048, 1024, QImage::Format_RGB888);
  small.fill(Qt::black);
  const QImage before = small;
  // For this width the call succeeds but paints nothing, so the image has to equal its copy.
  EXPECT_TRUE(editor.window->UpdateFullImage(small, path));
  EXPECT_EQ(small, before);

  QString missing = editor.root.path() + "/missing.pno";
  // A file that cannot be opened makes the call return false, unlike a width it does not paint.
  EXPECT_FALSE(editor.window->UpdateFullImage(half, missing));

  // No panorama selected: white.
  editor.window->SelPano(-1);
  EXPECT_EQ(pano.pixelColor(4000, 2000), QColor(Qt::white));
}

TEST(PanoramaList, EnablesTheEditingControlsByCountRowStageAndLidar) {
  struct Case {
    int count;
    int linkStage;
    bool lidar;
    // buttonAddPano, buttonDelPano, groupSetEntryPano, groupAddPhoto,
    // groupAddInfo, groupAutoLink, groupAddLink, groupGenMap
    const char* enabled;
  };
  // Each digit is one control in the order given above. For example, "00101111" for two linked
  // panoramas with depth data turns off adding and deleting panoramas and adding photos, and
  // leaves the other five on. Without depth data the last digit, the map group, is 0 as well.
  const Case cases[] = {
      {0, 0, false, "10000000"}, {0, 1, true, "10000000"},  {1, 0, false, "11111000"},
      {1, 1, true, "00101000"},  {2, 0, true, "11111100"},  {2, 1, false, "00101110"},
      {2, 1, true, "00101111"},  {3, 2, true, "00101111"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.count << " " << c.linkStage << " " << c.lidar);
    Editor editor;
    for (int i = 0; i < c.count; ++i) {
      // The panoramas go straight into the document without files, so the count and the depth flag
      // are set freely.
      auto item = std::make_unique<TagPanoItem>();
      item->id = 100 + i;
      item->lidar = c.lidar;
      item->base_name = QString("p%1").arg(i);
      editor.doc().AddPanorama(std::move(item));
    }
    editor.doc().linkStage = c.linkStage;
    // The document does not refresh the window by itself; this call reads its count and stage and
    // sets the controls.
    editor.window->UpdatePanoList();
    Ui_QuillanePCClass& ui = editor.form();
    EXPECT_EQ(ui.listPano->currentRow(), c.count > 0 ? 0 : -1);
    // An empty tour falls back to stage 0, which is why the second case still allows adding a
    // panorama.
    EXPECT_EQ(editor.doc().linkStage, c.count > 0 ? c.linkStage : 0);
    const QWidget* controls[] = {ui.buttonAddPano, ui.buttonDelPano, ui.groupSetEntryPano, ui.groupAddPhoto,
                                 ui.groupAddInfo,  ui.groupAutoLink, ui.groupAddLink,      ui.groupGenMap};
    QString seen;
    for (const QWidget* control : controls) seen += control->isEnabled() ? '1' : '0';
    EXPECT_EQ(seen, c.enabled);
    if (c.count == 0) {
      // Without a panorama the hot-spot tables stay empty and adding does nothing.
      editor.doc().hasChanged = false;
      editor.window->AddPhoto();
      editor.window->AddInfo();
      EXPECT_EQ(ui.tablePhoto->rowCount() + ui.tableInfo->rowCount(), 0);
      EXPECT_FALSE(editor.doc().hasChanged);
    }
  }
}

TEST(PanoramaList, KeepsTheRowWithinTheListAfterADeletion) {
  Editor editor;
  editor.Add({editor.Pano("a.pno", "bcdefghijklmno"), editor.Pano("b.pno", "cdefghijklmnop")});
  // Selects the last row, whose index is out of range once it is deleted.
  editor.form().listPano->setCurrentRow(1);
  editor.doc().hasChanged = false;
  editor.window->DelPano();
  EXPECT_EQ(editor.form().listPano->currentRow(), 0);
  ASSERT_EQ(editor.doc().panoItems().size(), 1u);
  EXPECT_EQ(editor.doc().panoItems()[0]->base_name, "a");
  EXPECT_TRUE(editor.doc().hasChanged);
}

TEST(TourClear, DeletesOnlyTheWorkFilesAndThePreviewTour) {
  Editor editor;
  // One file for each ending that is removed, and the preview tour in its subfolder.
  const QStringList removed = {"a.jpg", "b.pno", "c.dat", "d.png", "e.cld", "f.pts", "g.tmp", "h.bin",
                               "Preview/tmp.roa"};
  // Near misses that have to stay: endings in other letter case, a name without a dot, other
  // tours, and a file inside a folder whose own name ends in .jpg.
  const QStringList kept = {"A.JPG", "b.Pno", "notes.txt", "jpg", "tour.roa", "sub.jpg/inner.jpg",
                            "Preview/other.roa"};
  for (const QString& name : removed + kept) {
    // Makes the parent folder first, because opening a file for writing does not create "Preview"
    // or "sub.jpg".
    QDir().mkpath(QFileInfo(editor.workDir + name).path());
    QFile file(editor.workDir + name);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << name.toStdString();
  }
  // A panorama with depth data and a stage of 1 give Clear something to reset in the document as
  // well as on disk.
  editor.Add({editor.Pano("hall.pno", "bcdefghijklmno", true)});
  editor.doc().linkStage = 1;
  editor.window->Clear();

  QStringList left;
  QDirIterator it(editor.workDir, QDir::Files, QDirIterator::Subdirectories);
  while (it.hasNext()) left << it.next().mid(editor.workDir.size());
  // The iterator promises no order, so both lists are sorted before they are compared.
  left.sort();
  QStringList expected = kept;
  expected.sort();
  EXPECT_EQ(left, expected);
  EXPECT_TRUE(editor.doc().panoItems().empty());
  EXPECT_FALSE(editor.doc().hasChanged);
  EXPECT_FALSE(editor.doc().lidarMode);
  EXPECT_EQ(editor.doc().linkStage, 0);
}

}  // namespace

namespace {

TEST(TourFileBoxes, FailedOpensAndWritesCloseTheFileWarnAndAWriteLeavesNoFile) {
  Editor editor;
  struct Case {
    bool write;
    const char* title;
    const char* text;
  };
  for (const Case& c : {Case{false, "Open File", "File hall.roa open failed!"},
                        Case{true, "Save File", "File hall.roa save failed!"}}) {
    SCOPED_TRACE(c.title);
    QFile file(editor.root.path() + "/hall.roa");
    // Opening for writing creates the file, so its existence afterwards tells whether the call
    // removed it.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    QString name = "hall.roa";
    const bool result = c.write ? editor.window->WriteFileFailed(file, name) : editor.window->OpenFileFailed(file, name);
    EXPECT_FALSE(result);
    EXPECT_FALSE(file.isOpen());
    // A failed save removes the partly written file, while a failed open leaves the file it was
    // given.
    EXPECT_EQ(file.exists(), !c.write);
    const auto& box = editor.dialogs.shown.back();
    EXPECT_EQ(box.kind, "warning");
    EXPECT_EQ(box.title, c.title);
    EXPECT_EQ(box.text, c.text);
    EXPECT_EQ(box.buttons, QMessageBox::Ok);
  }
}

TEST(TourFileBoxes, GetMainNameIsTheTextAfterTheLastSlash) {
  // A name without a slash gives an empty text, not the name itself, and so does a path that ends
  // in a slash.
  const std::pair<const char*, const char*> cases[] = {
      {"/data/site/hall.pno", "hall.pno"}, {"hall.pno", ""}, {"/data/site/", ""}, {"a/b", "b"}};
  for (const auto& c : cases) EXPECT_EQ(QuillanePC::GetMainName(c.first), c.second) << c.first;
}

}  // namespace
