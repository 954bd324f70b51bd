// Links in the editor window: hand links of a tour without depth data, the
// link table, deleting and selecting links, automatic linking's progress
// and stage, and link views that never keep a deleted link.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>

#include <cmath>

#include "apps/quillane/HotSpotWidget.h"
#include "apps/quillane/tests/editor/EditorHarness.h"
#include "apps/shared/PanoFileReader.h"
#include "libs/tessaro/Tessaro.h"
#include "tests/gui/GuiTestSupport.h"

namespace {

using namespace editortest;
// Compared without tolerance against the stored link defaults, so it has to be the same double as
// the editor's own value of pi.
constexpr double kPi = 3.141592653589793;

// Three panoramas without depth data whose list order is not their
// identifier order: "m", "b", "x" by identifier.
struct ThreePanoramas {
  // With perTileFirst the first panorama gets a separate colour for each tile instead of one flat
  // colour, so a painted view of it can be told from a view of the others.
  explicit ThreePanoramas(bool perTileFirst = false) {
    editor.Add(QStringList{editor.Pano("one.pno", "mmmmmmmmmmmmmm", false, perTileFirst ? Tiles::kPerTile : Tiles::kFlat),
                           editor.Pano("two.pno", "bbbbbbbbbbbbbb"), editor.Pano("six.pno", "xxxxxxxxxxxxxx")});
  }
  // Goes through the two combo boxes and AddLink as a user would; a and b are positions in the
  // panorama list, not identifiers.
  void Link(int a, int b) {
    editor.form().comboSelPano0->setCurrentIndex(a);
    editor.form().comboSelPano1->setCurrentIndex(b);
    editor.window->AddLink();
  }
  QString Cell(int row, int column) {
    const QTableWidgetItem* item = editor.form().tableLink->item(row, column);
    return item ? item->text() : QString("<none>");
  }
  Editor editor;
};

// Removes the files from disk while the panoramas stay in the document. A failed ASSERT leaves
// this helper, not the test that called it.
void RemovePanoramaFiles(Editor& editor) {
  for (const auto& item : editor.doc().panoItems()) ASSERT_TRUE(QFile::remove(item->path));
}

TEST(HandLinks, StoreTheDefaultsLowerIdentifierFirstAndRefuseRepeats) {
  ThreePanoramas t;
  TourDocument& doc = t.editor.doc();
  ASSERT_EQ(doc.panoItems().size(), 3u);
  struct Case {
    int a, b;
    const char* warning;  // or null when the link is made
    const char* first;    // pano_id_0 of the new link
  };
  // The cases share one tour and depend on their order: the first two make the links that the last
  // three repeat. List positions 0 and 1 are "m" and "b", so "b" is stored first; positions 2 and
  // 0 are "x" and "m", so "m" is. A repeat is refused in either order of the two panoramas.
  const Case cases[] = {
      {0, 1, nullptr, "bbbbbbbbbbbbbb"},
      {2, 0, nullptr, "mmmmmmmmmmmmmm"},
      {1, 1, "The selected panoramas cannot be the same!", nullptr},
      {1, 0, "Have a panoramic link with the same name!", nullptr},
      {0, 1, "Have a panoramic link with the same name!", nullptr},
      {0, 2, "Have a panoramic link with the same name!", nullptr},
  };
  size_t links = 0;
  for (const Case& c : cases) {
    const int shown = t.editor.dialogs.shown.size();
    // Cleared for each case, so the flag tells what this one attempt did.
    doc.hasChanged = false;
    t.Link(c.a, c.b);
    if (c.warning) {
      ASSERT_EQ(t.editor.dialogs.shown.size(), shown + 1) << c.a << c.b;
      EXPECT_EQ(t.editor.dialogs.shown.back().kind, "warning");
      EXPECT_EQ(t.editor.dialogs.shown.back().title, "Add Panorama Link");
      EXPECT_EQ(t.editor.dialogs.shown.back().text, c.warning);
      EXPECT_FALSE(doc.hasChanged);
      EXPECT_EQ(doc.panoLinks().size(), links);
      continue;
    }
    ASSERT_EQ(doc.panoLinks().size(), ++links) << c.a << c.b;
    const TagPanoLink& link = *doc.panoLinks().back();
    EXPECT_STREQ(link.pano_id_0, c.first);
    // id0 is the numeric form of the identifier text, and both have to lead to the same panorama
    // in the list.
    EXPECT_EQ(doc.FindPanorama(link.id0), doc.FindPanorama(PanoFileReader::DigiFromBase26(c.first)));
    EXPECT_EQ(link.rot_0, kPi / 2);
    EXPECT_EQ(link.rot_1, kPi / 2);
    EXPECT_EQ(link.tilt_x0 + link.tilt_x1 + link.tilt_y0, 0.0);
    EXPECT_EQ(link.icon_y0, 3 * kPi / 4);
    EXPECT_EQ(link.icon_y1, 3 * kPi / 4);
    EXPECT_EQ(link.spacing, 2.0);
    EXPECT_EQ(link.mode, 1);
    EXPECT_EQ(link.reliability, 0.0);
    EXPECT_TRUE(link.modelPath0.isEmpty() && link.modelPath1.isEmpty());
    EXPECT_TRUE(doc.hasChanged);
    // A new link goes to the end of the table and becomes its current row.
    EXPECT_EQ(t.editor.form().tableLink->currentRow(), static_cast<int>(links) - 1);
  }
  // The library is not told.
  EXPECT_EQ(TessaroGetPanoMatchNum(), 0);
  // The table: "No" for hand links, "Yes" otherwise, the base names.
  doc.Link(1)->mode = 2;
  // The mode was changed directly in the record, which the table does not notice; it has to be
  // rebuilt before its cells are read.
  Access::UpdateLinkList(*t.editor.window);
  ASSERT_EQ(t.editor.form().tableLink->rowCount(), 2);
  EXPECT_EQ(t.Cell(0, 0), "No");
  EXPECT_EQ(t.Cell(0, 1), "two");
  EXPECT_EQ(t.Cell(0, 2), "one");
  EXPECT_EQ(t.Cell(1, 0), "Yes");
  EXPECT_EQ(t.Cell(1, 1), "one");
  EXPECT_EQ(t.Cell(1, 2), "six");
}

TEST(HandLinks, DeleteRemovesTheCurrentRecordAndClearsTheViewsShowingIt) {
  ThreePanoramas t;
  t.Link(0, 1);
  t.Link(0, 2);
  TourDocument& doc = t.editor.doc();
  auto& form = t.editor.form();
  // Puts link 0 into the two views. DelLink works on the table's current row instead, so the shown
  // link and the deleted one can differ, as they do next.
  t.editor.window->SelLink(0, 0);
  ASSERT_EQ(form.widgetLink0->panoLink(), doc.Link(0));
  // Deleting another link keeps the views.
  form.tableLink->setCurrentCell(1, 0);
  doc.hasChanged = false;
  t.editor.window->DelLink();
  ASSERT_EQ(doc.panoLinks().size(), 1u);
  EXPECT_STREQ(doc.panoLinks()[0]->pano_id_1, "mmmmmmmmmmmmmm");
  // The views hold a plain pointer to the record, which has to stay valid while another record is
  // removed.
  EXPECT_EQ(form.widgetLink0->panoLink(), doc.Link(0));
  EXPECT_TRUE(doc.hasChanged);
  EXPECT_EQ(form.tableLink->rowCount(), 1);
  // The current row was 1, which no longer exists with one link left, so it moves to 0 and the
  // delete button stays usable.
  EXPECT_EQ(form.tableLink->currentRow(), 0);
  EXPECT_TRUE(form.buttonDelLink->isEnabled());
  EXPECT_TRUE(t.editor.window->isEnabled());

  t.editor.window->DelLink();
  EXPECT_TRUE(doc.panoLinks().empty());
  // The record the views pointed to is gone now, so both have to let go of it.
  EXPECT_EQ(form.widgetLink0->panoLink(), nullptr);
  EXPECT_EQ(form.widgetLink1->panoLink(), nullptr);
  EXPECT_EQ(form.tableLink->currentRow(), -1);
  EXPECT_FALSE(form.buttonDelLink->isEnabled());
  t.editor.window->DelLink();  // no row: nothing
  EXPECT_TRUE(t.editor.window->isEnabled());
}

TEST(HandLinks, SelectingPaintsBothPanoramasAndPointsTheViewsAtTheIcon) {
  ThreePanoramas t(true);
  t.Link(0, 1);  // "two" first, then "one"
  TagPanoLink* link = t.editor.doc().Link(0);
  link->rot_0 = 0.7;
  link->rot_1 = -0.4;
  auto& form = t.editor.form();
  // QImage equality also compares the size, so these have to be as large as the editor's link
  // images. They start white because painting need not be what sets every pixel.
  QImage expected[2] = {QImage(4096, 2048, QImage::Format_RGB888), QImage(4096, 2048, QImage::Format_RGB888)};
  for (int side = 0; side < 2; ++side) {
    expected[side].fill(Qt::white);
    // Side 0 is list item 1: "two" has the lower identifier and is therefore the link's first
    // panorama.
    QString path = t.editor.doc().panoItems()[side == 0 ? 1 : 0]->path;
    ASSERT_TRUE(t.editor.window->UpdateFullImage(expected[side], path));
  }
  // If both pictures were equal, swapped sides would pass the comparisons below unnoticed.
  ASSERT_NE(expected[0], expected[1]);

  t.editor.window->SelLink(0, 2);
  EXPECT_EQ(Access::LinkImage(*t.editor.window, 0), expected[0]);
  EXPECT_EQ(Access::LinkImage(*t.editor.window, 1), expected[1]);
  EXPECT_EQ(form.widgetLink0->panoLink(), link);
  EXPECT_EQ(form.widgetLink1->panoLink(), link);
  // The first view turns to -rot_0, here -0.7. The second turns to -pi - rot_1, and with rot_1 =
  // -0.4 that is -pi + 0.4.
  EXPECT_DOUBLE_EQ(form.widgetLink0->shownYaw(), -0.7);
  EXPECT_DOUBLE_EQ(form.widgetLink1->shownYaw(), -kPi + 0.4);

  // Row 0 is the one valid row; -1 and 1 lie just outside it on either side, and both have to
  // empty the views and whiten their images.
  for (int row : {-1, 1}) {
    t.editor.window->SelLink(row, 0);
    EXPECT_EQ(form.widgetLink0->panoLink(), nullptr) << row;
    EXPECT_EQ(form.widgetLink1->panoLink(), nullptr) << row;
    EXPECT_EQ(Access::LinkImage(*t.editor.window, 0).pixelColor(100, 100), QColor(Qt::white));
    EXPECT_EQ(Access::LinkImage(*t.editor.window, 1).pixelColor(3000, 1000), QColor(Qt::white));
  }
}

TEST(AutoLinks, ProgressStageAndControlsAndARunDiscardsHandLinks) {
  QList<int> progress;  // outlives the window, whose end sets the bar
  ThreePanoramas t;
  auto& form = t.editor.form();
  t.Link(0, 1);
  // The views show the hand link when the run starts, so the run discards a record that is on
  // display.
  t.editor.window->SelLink(0, 0);
  t.editor.window->resize(1600, 1000);
  // Qt ignores repaint() on a hidden widget, so the window has to be visible for the repaints at
  // the end to paint anything.
  t.editor.window->show();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return t.editor.window->isVisible(); }, 5000));
  QApplication::processEvents();
  // Files the library cannot read: it refuses each node at once.
  RemovePanoramaFiles(t.editor);

  QObject::connect(form.progressAuto, &QProgressBar::valueChanged, [&](int v) { progress << v; });
  t.editor.doc().hasChanged = false;
  t.editor.window->AutoGenLink();
  // The bar takes all its steps although each node is refused: progress follows the panoramas
  // handled, not the links found.
  EXPECT_EQ(progress, (QList<int>{30, 60, 90, 100}));
  EXPECT_EQ(t.editor.doc().linkStage, 1);
  EXPECT_TRUE(t.editor.doc().hasChanged);
  EXPECT_FALSE(form.buttonAddPano->isEnabled());
  EXPECT_FALSE(form.buttonDelPano->isEnabled());
  EXPECT_TRUE(form.groupAddLink->isEnabled());
  // This tour has no depth data, so the map controls stay off even after linking.
  EXPECT_FALSE(form.groupGenMap->isEnabled());
  EXPECT_TRUE(t.editor.window->isEnabled());
  // The library linked nothing: the hand link is gone, the views hold none.
  EXPECT_EQ(static_cast<int>(t.editor.doc().panoLinks().size()), TessaroGetPanoMatchNum());
  EXPECT_TRUE(t.editor.doc().panoLinks().empty());
  EXPECT_EQ(form.widgetLink0->panoLink(), nullptr);
  EXPECT_EQ(form.tableLink->rowCount(), 0);
  // Painting after the links went (AddressSanitizer watches the views).
  form.widgetLink0->repaint();
  form.widgetLink1->repaint();
  QApplication::processEvents();

  // With fewer than two panoramas nothing happens.
  t.editor.doc().linkStage = 0;
  // Two deletions leave one of the three panoramas. The stage was set back to 0 beforehand, so a
  // run that wrongly went ahead would show as stage 1.
  t.editor.window->DelPano();
  t.editor.window->DelPano();
  // Drops the values of the first run, so that whatever appears afterwards comes from the second.
  progress.clear();
  t.editor.window->AutoGenLink();
  EXPECT_TRUE(progress.isEmpty());
  EXPECT_EQ(t.editor.doc().linkStage, 0);
}

TEST(AutoLinks, ProgressStepsOfSevenPanoramas) {
  QList<int> progress;
  Editor editor;
  QStringList files;
  // Thirteen 'c's followed by 'a' to 'g' give seven different identifiers in list order.
  for (int i = 0; i < 7; ++i) files << editor.Pano(QString("p%1.pno").arg(i), std::string(13, 'c') + char('a' + i));
  editor.Add(files);
  ASSERT_EQ(editor.doc().panoItems().size(), 7u);
  RemovePanoramaFiles(editor);
  QObject::connect(editor.form().progressAuto, &QProgressBar::valueChanged, [&](int v) { progress << v; });
  editor.window->AutoGenLink();
  // The k-th of seven steps is 90 * k / 7 rounded down: 12.86 gives 12, 25.71 gives 25, and the
  // seventh gives exactly 90 before the final 100.
  EXPECT_EQ(progress, (QList<int>{12, 25, 38, 51, 64, 77, 90, 100}));
}

}  // namespace
