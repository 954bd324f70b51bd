// Adding panorama files to the tour: what is added, what is skipped, and
// the boxes shown.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QListWidget>
#include <QPushButton>
#include <QTextCodec>

#include "apps/quillane/tests/editor/EditorHarness.h"

namespace {

using namespace editortest;

// Expected when the tour has radar data and a file without it is dropped. The tests compare the
// whole text, so it must match the window's wording to the letter.
const QString kWithoutLidarDropped =
    "All panoramas must either all contain radar data or none of them. Panoramas without radar data are "
    "automatically deleted!";
// The opposite case: the tour has no radar data and the dropped file does.
const QString kWithLidarDropped =
    "All panoramas must either all contain radar data or none of them. Panoramas with radar data are "
    "automatically deleted!";

// Reads the names from the list widget in row order, so the tests see what the window shows and
// not just what the document holds.
QStringList ListNames(Editor& editor) {
  QStringList names;
  for (int i = 0; i < editor.form().listPano->count(); ++i) names << editor.form().listPano->item(i)->text();
  return names;
}

// The first four files fail at different points: opening, the check of the file as a whole, and
// twice the top tiles, once missing and once garbage. The good file comes last, so it is added
// only if the loop goes on after each failure.
TEST(AddPano, SkipsUnusableFilesSilentlyAndAddsTheRestUnderTheirBaseNames) {
  Editor editor;
  QFile text(editor.root.path() + "/notes.pno");
  ASSERT_TRUE(text.open(QIODevice::WriteOnly));
  text.write("not a panorama at all, just some text long enough to be read");
  // Closed before the window reads it, so that the buffered text is on disk and the file fails for
  // its content, not for being empty.
  text.close();
  const QStringList files = {
      editor.root.path() + "/missing.pno",
      editor.root.path() + "/notes.pno",
      editor.Pano("a/nolevel0.pno", "cdefghijklmnop", false, Tiles::kLevel0Missing),
      editor.Pano("b/garbage.pno", "defghijklmnopq", false, Tiles::kLevel0Garbage),
      editor.Pano("c/hall.pno", "efghijklmnopqr"),
  };
  ::testing::internal::CaptureStderr();
  // The capture covers just this call; GetCapturedStderr ends it and returns what was written.
  editor.Add(files);
  const std::string log = ::testing::internal::GetCapturedStderr();
  // Each file left out is named on standard error with why.
  const std::string program = program_invocation_short_name;
  // In step with the first four entries of files. Missing and garbage tiles give the same reason.
  const std::string whys[] = {"the file cannot be opened for reading",
                              "not a whole panorama file (cut short, or its length is out of range)",
                              "its top tiles cannot be read as a picture", "its top tiles cannot be read as a picture"};
  for (int i = 0; i < 5; ++i) {
    const std::string line = program + ": leaving out " + files[i].toStdString() + ": ";
    // The line break after the reason proves that nothing follows it. The fifth file was added, so
    // no line may name it.
    if (i < 4)
      EXPECT_NE(log.find(line + whys[i] + "\n"), std::string::npos) << line << whys[i] << "\n" << log;
    else
      EXPECT_EQ(log.find(line), std::string::npos) << log;
  }
  EXPECT_EQ(ListNames(editor), QStringList{"hall"});
  EXPECT_EQ(editor.form().comboSelEntryPano->itemText(0), "hall");
  EXPECT_EQ(editor.form().comboSelPano1->count(), 1);
  ASSERT_EQ(editor.doc().panoItems().size(), 1u);
  const TagPanoItem& item = *editor.doc().panoItems()[0];
  EXPECT_EQ(item.path, files.back());
  EXPECT_EQ(PanoIdText(item), "efghijklmnopqr");
  EXPECT_EQ(item.thumbnail.size(), QSize(256, 96));
  // The messages count leaves out the open dialog, which is recorded in dialogs.shown and checked
  // below.
  EXPECT_EQ(editor.messages(), 0);
  EXPECT_TRUE(editor.doc().hasChanged);
  // The open dialog: its caption, the program folder and the filter.
  ASSERT_EQ(editor.dialogs.shown.size(), 1);
  EXPECT_EQ(editor.dialogs.shown[0].title, "Select the pno file (multiple selection is supported)");
  // The recorded text joins the start folder and the filter with a bar.
  EXPECT_EQ(editor.dialogs.shown[0].text, editor.appDir + "|pno File(*.pno)");
}

// The same path is skipped both within one selection and in a later one. No box appears, unlike
// for a different file that has the same name.
TEST(AddPano, OneFileTwiceIsAddedOnceWithoutAMessage) {
  Editor editor;
  const QString hall = editor.Pano("hall.pno", "bcdefghijklmno");
  editor.Add({hall, hall});
  editor.Add({hall});
  EXPECT_EQ(ListNames(editor), QStringList{"hall"});
  EXPECT_EQ(editor.messages(), 0);
}

// The first file added sets the tour's flag, and later files are measured against it. Each round
// starts with a new editor, because the flag stays as long as the tour has panoramas.
TEST(AddPano, ALidarMismatchDropsOnlyThatFileWithOneBox) {
  struct Case {
    bool tourLidar;
    const QString& text;  // the kind of file dropped
  };
  for (const Case& c : {Case{true, kWithoutLidarDropped}, Case{false, kWithLidarDropped}}) {
    SCOPED_TRACE(c.tourLidar);
    Editor editor;
    editor.Add({editor.Pano("first.pno", "bcdefghijklmno", c.tourLidar)});
    // The matching file stands between two that do not match: it must still be added after the
    // first drop, and the second drop must not bring up another box.
    editor.Add({editor.Pano("odd1.pno", "cdefghijklmnop", !c.tourLidar),
                editor.Pano("same.pno", "defghijklmnopq", c.tourLidar),
                editor.Pano("odd2.pno", "efghijklmnopqr", !c.tourLidar)});
    EXPECT_EQ(ListNames(editor), (QStringList{"first", "same"}));
    EXPECT_EQ(editor.doc().lidarMode, c.tourLidar);
    ASSERT_EQ(editor.messages(), 1);
    // The box is the last entry because the open dialog is recorded before it.
    const auto& box = editor.dialogs.shown.back();
    EXPECT_EQ(box.kind, "information");
    EXPECT_EQ(box.title, "Add Panorama File");
    EXPECT_EQ(box.text, c.text);
    EXPECT_EQ(box.buttons, QMessageBox::Ok);
  }
}

TEST(AddPano, AnEmptiedListTakesTheNextFilesLidarFlag) {
  Editor editor;
  editor.Add({editor.Pano("lidar.pno", "bcdefghijklmno", true)});
  ASSERT_TRUE(editor.doc().lidarMode);
  // The stage is set directly in the document, so the window has to be updated before its button
  // follows.
  editor.doc().linkStage = 1;
  editor.window->UpdatePanoList();
  ASSERT_FALSE(editor.form().buttonAddPano->isEnabled());
  // Deleting the last panorama ends the linking stage.
  editor.window->DelPano();
  EXPECT_TRUE(editor.doc().panoItems().empty());
  EXPECT_EQ(editor.doc().linkStage, 0);
  EXPECT_TRUE(editor.form().buttonAddPano->isEnabled());
  // The tour had lidar data before it was emptied. If the old flag still applied, this file would
  // be dropped with a box.
  editor.Add({editor.Pano("plain.pno", "cdefghijklmnop", false)});
  EXPECT_EQ(ListNames(editor), QStringList{"plain"});
  EXPECT_FALSE(editor.doc().lidarMode);
  EXPECT_EQ(editor.messages(), 0);
}

TEST(AddPano, AFileNameAlreadyInTheTourIsSkippedWithOneBox) {
  Editor editor;
  editor.Add({editor.Pano("a/hall.pno", "bcdefghijklmno")});
  editor.Add({editor.Pano("b/hall.pno", "cdefghijklmnop"), editor.Pano("b/lobby.pno", "defghijklmnopq")});
  EXPECT_EQ(ListNames(editor), (QStringList{"hall", "lobby"}));
  EXPECT_EQ(PanoIdText(*editor.doc().panoItems()[0]), "bcdefghijklmno");
  ASSERT_EQ(editor.messages(), 1);
  EXPECT_EQ(editor.dialogs.shown.back().title, "Add Panorama File");
  EXPECT_TRUE(editor.dialogs.shown.back().text.contains("hall.pno"));
}

TEST(AddPano, AFolderWithNonAsciiLettersAddsAndPaints) {
  // Under a UTF-8 locale file names are UTF-8 bytes.
  QTextCodec* previous = QTextCodec::codecForLocale();
  // The codec is process-wide and decides how Qt turns file names into bytes, so it is set before
  // the editor creates files. The inner block destroys the editor before the old codec returns.
  QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));
  {
    Editor editor;
    const QString path = editor.Pano(QString::fromUtf8("全景 Übersicht/hall.pno"), "bcdefghijklmno");
    ASSERT_FALSE(path.isEmpty());
    ASSERT_TRUE(QFile::exists(path));
    editor.Add({path});
    EXPECT_EQ(ListNames(editor), QStringList{"hall"});
    const QImage& pano = Access::PanoImage(*editor.window);
    // A pixel that is not white shows that the picture was drawn from the file in this folder,
    // which the name in the list alone would not prove.
    EXPECT_NE(pano.pixelColor(100, 100), QColor(Qt::white));
  }
  QTextCodec::setCodecForLocale(previous);
}

}  // namespace
