// A whole tour with depth data, from three rendered views of a box room:
// automatic linking through the library, then the navigation map and its
// outputs. One test: the library's matching makes it the editor's dearest.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QGroupBox>
#include <QProgressBar>
#include <QRadioButton>
#include <QTableWidget>

#include "apps/quillane/PntCloudWidget.h"
#include "apps/quillane/tests/editor/EditorHarness.h"
#include "libs/tessaro/Tessaro.h"
#include "libs/tessaro/tests/MatchFixtures.h"
#include "tests/gui/GuiTestSupport.h"

namespace {

using namespace editortest;

// Each view's identifier is thirteen 'e's and then 't' minus the index, so views 0, 1 and 2 end in
// 't', 's' and 'r'. The list order is therefore the reverse of the identifier order, and a mix-up
// of list position and library position shows.
QString RoomView(int index, double x, double y, double z, double yaw) {
  match_test::RoomShot shot;
  shot.pose = match_test::Pose(x, y, z, yaw);
  shot.depth = true;
  shot.identifier = std::string(13, 'e') + static_cast<char>('t' - index);  // later views sort first
  return QString::fromStdString(match_test::RoomShotFile("editor-room-" + std::to_string(index) + "-d", shot));
}

// Gives bare file names in name order, so the lists of two folders can be compared directly.
QStringList Matching(const QString& folder, const QString& pattern) {
  return QDir(folder).entryList({pattern}, QDir::Files, QDir::Name);
}

TEST(LidarTourMap, AutomaticLinksThenTheMapAndItsOutputs) {
  // Declared before the editor and so destroyed after it: the slot connected below writes here by
  // reference.
  QList<int> progress;
  Editor editor;
  auto& form = editor.form();
  editor.Add({RoomView(0, -0.6, -0.4, 0.0, 0.4), RoomView(1, 0.8, 0.14, 0.1, -1.9), RoomView(2, 1.6, -1.5, -0.05, 2.8)});
  ASSERT_EQ(editor.doc().panoItems().size(), 3u);
  ASSERT_TRUE(editor.doc().lidarMode);
  editor.window->resize(1800, 1000);
  editor.window->show();
  QObject::connect(form.progressAuto, &QProgressBar::valueChanged, [&](int v) { progress << v; });

  editor.window->AutoGenLink();
  // The steps are 90 * k / 3 for the k-th of three panoramas, then 100 at the end.
  EXPECT_EQ(progress, (QList<int>{30, 60, 90, 100}));
  EXPECT_EQ(editor.doc().linkStage, 1);
  EXPECT_TRUE(form.groupGenMap->isEnabled());
  // The link table is the library's.
  const int links = TessaroGetPanoMatchNum();
  // Two links are the fewest that can connect three panoramas; the matching may find a third.
  EXPECT_GE(links, 2);
  ASSERT_EQ(form.tableLink->rowCount(), links);
  for (int i = 0; i < links; ++i) {
    char a[16], b[16];
    // The 16-byte buffers hold a 14-character identifier and its terminator. The values not needed
    // here are passed as null.
    ASSERT_EQ(TessaroGetPanoMatchParasB(a, b, nullptr, nullptr, nullptr, nullptr, i), 0);
    const TagPanoLink& link = *editor.doc().panoLinks()[i];
    EXPECT_STREQ(link.pano_id_0, a);
    EXPECT_STREQ(link.pano_id_1, b);
    EXPECT_EQ(form.tableLink->item(i, 1)->text(), editor.doc().Panorama(editor.doc().FindPanorama(link.id0))->base_name);
    EXPECT_EQ(form.tableLink->item(i, 0)->text(), link.mode == 1 ? "No" : "Yes");
  }
  editor.window->SelLink(0, 0);
  form.tableLink->setCurrentCell(0, 0);
  QApplication::processEvents();
  testsupport::SaveScreenshot(*editor.window, "tour-editor-links");

  form.radioIndoor->setChecked(true);
  form.checkFullCloud->setChecked(true);
  form.checkBinCloud->setChecked(true);
  // Adding the panoramas has already recorded a dialog, so the check compares with this count and
  // not with zero.
  const int shown = editor.dialogs.shown.size();
  editor.window->GenMap();
  EXPECT_EQ(editor.dialogs.shown.size(), shown);  // connected: no question
  EXPECT_EQ(editor.doc().linkStage, 2);
  EXPECT_TRUE(editor.window->isEnabled());
  EXPECT_TRUE(form.widgetPntCloud->loaded());
  const QString out = editor.outDir, work = editor.workDir;
  // Moved outputs must be gone from the work folder, while the copied pictures below must be in
  // both folders.
  for (const char* moved : {"*-group.pts", "*-concise.pts", "*-group.bin"}) {
    EXPECT_FALSE(Matching(out, moved).isEmpty()) << moved;
    EXPECT_TRUE(Matching(work, moved).isEmpty()) << moved;
  }
  for (const char* copied : {"*-color.png", "*-gray.png"}) {
    // Checked first, because two empty lists would also compare equal.
    EXPECT_FALSE(Matching(out, copied).isEmpty()) << copied;
    EXPECT_EQ(Matching(out, copied), Matching(work, copied)) << copied;
  }
  // The table's file name is built from the first and last nodes as the library orders them, so
  // both identifiers are asked from it instead of being taken from the list.
  char first[16], last[16];
  ASSERT_EQ(TessaroGetPanoNodeParasB(first, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0), 0);
  ASSERT_EQ(TessaroGetPanoNodeParasB(last, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 2), 0);
  EXPECT_TRUE(QFile::exists(out + first + "_" + last + "_3.csv"));
  testsupport::SaveScreenshot(*editor.window, "tour-editor-map");
}

}  // namespace
