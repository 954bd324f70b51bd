// The manual-link dialog of a tour with depth data: opened by AddLink with
// the lower identifier first, its point pairs, and the link it has the
// linking library make from three or more of them.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QPushButton>
#include <QTableWidget>

#include <vector>

#include "apps/quillane/HotSpotWidget.h"
#include "apps/quillane/PanoMatchEditor.h"
#include "apps/quillane/tests/editor/EditorHarness.h"
#include "libs/tessaro/Tessaro.h"
#include "tests/gui/GuiTestSupport.h"

struct PanoMatchEditorTestAccess {
  static Ui_PanoMatchEditor& Form(PanoMatchEditor& d) { return d.ui; }
  static std::vector<TagLinkPair>& Pairs(PanoMatchEditor& d) { return d.pairs; }
  static const char* IdA(const PanoMatchEditor& d) { return d.panoIdA; }
  static const char* IdB(const PanoMatchEditor& d) { return d.panoIdB; }
};

namespace {

using namespace editortest;
using DialogAccess = PanoMatchEditorTestAccess;

// Three panoramas with depth data ("p", "c", "k" by identifier in list
// order), restored into the library at the origin without links.
struct LidarTour {
  LidarTour() {
    editor.Add(QStringList{editor.Pano("p.pno", "pppppppppppppp", true, Tiles::kPerTile),
                           editor.Pano("c.pno", "cccccccccccccc", true),
                           editor.Pano("k.pno", "kkkkkkkkkkkkkk", true)});
    Restore();
  }
  void Restore() {
    TessaroReset();
    for (const auto& item : editor.doc().panoItems())
      EXPECT_EQ(TessaroLoadPanoNode(QFile::encodeName(item->path).constData(), 0, 0, 0, 0, 0, 0, -1, -1, ""), 0);
  }
  PanoMatchEditor* Open(int a, int b) {
    editor.form().comboSelPano0->setCurrentIndex(a);
    editor.form().comboSelPano1->setCurrentIndex(b);
    editor.window->AddLink();
    return Access::MatchEditor(*editor.window);
  }
  Editor editor;
};

// The pairs a test enters: directions that differ from pair to pair.
TagLinkPair PairAt(int k) {
  TagLinkPair p;
  p.lon0 = -2.5 + 1.7 * k, p.polar0 = 1.2 + 0.3 * k;
  p.lon1 = -2.0 + 1.6 * k, p.polar1 = 1.3 + 0.25 * k;
  return p;
}

struct LibraryLink {
  double values[9] = {};
  int mode = -1;
  double positions[3][3] = {};
};

LibraryLink ReadLibrary() {
  LibraryLink l;
  char a[16], b[16];
  double* v = l.values;
  if (TessaroGetPanoMatchParas(a, b, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &l.mode, &v[8], 0) != 0)
    l.mode = -1;
  for (int i = 0; i < 3; ++i) {
    double* p = l.positions[i];
    TessaroGetPanoNodeParas(nullptr, &p[0], &p[1], &p[2], nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, i);
  }
  return l;
}

TEST(ManualLinkDialog, OpensLowerFirstAndEditsItsPairs) {
  LidarTour t;
  PanoMatchEditor* dialog = t.Open(0, 1);
  ASSERT_NE(dialog, nullptr);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return dialog->isVisible(); }, 5000));
  EXPECT_TRUE(dialog->isMaximized());
  EXPECT_STREQ(DialogAccess::IdA(*dialog), "cccccccccccccc");
  EXPECT_STREQ(DialogAccess::IdB(*dialog), "pppppppppppppp");
  // Panorama c painted into the first image, p into the second.
  EXPECT_EQ(dialog->GetPanoImage(7), dialog->GetPanoImage(1));
  QImage expected(8192, 4096, QImage::Format_RGB888);
  QColor colours[2];
  for (int side = 0; side < 2; ++side) {
    ASSERT_TRUE(t.editor.window->UpdateFullImage(expected, t.editor.doc().Panorama(1 - side)->path));
    colours[side] = expected.pixelColor(100, 100);
    EXPECT_EQ(dialog->GetPanoImage(side)->pixelColor(100, 100), colours[side]) << side;
  }
  EXPECT_NE(colours[0], colours[1]);

  Ui_PanoMatchEditor& form = DialogAccess::Form(*dialog);
  std::vector<TagLinkPair>& pairs = DialogAccess::Pairs(*dialog);
  form.buttonAddPair->click();
  form.buttonAddPair->click();
  // Painted: both pairs' markers sit at the centre of both views.
  for (HotSpotWidget* view : {form.widgetAddLink0, form.widgetAddLink1}) view->repaint();
  QApplication::processEvents();
  ASSERT_EQ(pairs.size(), 2u);
  for (const TagLinkPair& pair : pairs) {
    EXPECT_EQ(pair.lon0, form.widgetAddLink0->shownYaw());
    EXPECT_EQ(pair.polar0, form.widgetAddLink0->shownPolar());
    EXPECT_EQ(pair.lon1, form.widgetAddLink1->shownYaw());
    // The cross marker around each view's centre pixel.
    double x0, y0, x1, y1;
    form.widgetAddLink0->OrgFromRela(x0, y0, 0, 0);
    form.widgetAddLink1->OrgFromRela(x1, y1, 0, 0);
    EXPECT_EQ(pair.markRect0, SquareMarkerRect(x0, y0, 42));
    EXPECT_EQ(pair.markRect1, SquareMarkerRect(x1, y1, 42));
  }
  pairs[0] = PairAt(0);
  pairs[1] = PairAt(1);
  for (HotSpotWidget* view : {form.widgetAddLink0, form.widgetAddLink1}) view->repaint();
  testsupport::SaveScreenshot(*dialog, "manual-link-dialog-pairs");

  // Two pairs: a warning, the dialog stays, the library has no link.
  form.buttonAddLink->click();
  ASSERT_EQ(t.editor.dialogs.shown.size(), 2);  // the file dialog and the warning
  EXPECT_EQ(t.editor.dialogs.shown.back().kind, "warning");
  EXPECT_EQ(t.editor.dialogs.shown.back().title, "Add Panorama Link");
  EXPECT_EQ(t.editor.dialogs.shown.back().text, "The number of feature points cannot be less than 3!");
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_EQ(TessaroGetPanoMatchNum(), 0);
  EXPECT_EQ(pairs.size(), 2u);

  // Deleting without a current pair removes nothing; deleting pair 1 of
  // three moves the last down.
  form.buttonAddPair->click();
  pairs[2] = PairAt(2);
  form.buttonDelPair->click();
  EXPECT_EQ(pairs.size(), 3u);
  dialog->SelCurrentLinkPair(3);
  EXPECT_EQ(dialog->CurrentLinkPairIndex(), -1);
  dialog->SelCurrentLinkPair(1);
  EXPECT_EQ(dialog->CurrentLinkPairIndex(), 1);
  form.buttonDelPair->click();
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].lon0, PairAt(0).lon0);
  EXPECT_EQ(pairs[1].lon0, PairAt(2).lon0);
  EXPECT_EQ(pairs[1].polar1, PairAt(2).polar1);
  EXPECT_EQ(dialog->CurrentLinkPairIndex(), -1);

  // Cancel hides it with its pairs; the next link starts empty.
  form.buttonCancel->click();
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_EQ(pairs.size(), 2u);
  dialog->SelCurrentLinkPair(0);
  EXPECT_EQ(t.Open(2, 0), dialog);
  EXPECT_TRUE(pairs.empty());
  EXPECT_EQ(dialog->CurrentLinkPairIndex(), -1);
  EXPECT_STREQ(DialogAccess::IdA(*dialog), "kkkkkkkkkkkkkk");

  // The upload's end gives the dialog back too.
  dialog->setEnabled(false);
  t.editor.window->EnableUI();
  EXPECT_TRUE(dialog->isEnabled());
}

TEST(ManualLinkDialog, ThreePairsMakeTheLibrarysLinkAndTheListsReload) {
  LidarTour t;
  // The library's link and placement from the same calls made directly.
  const char* lo = "cccccccccccccc";
  const char* hi = "pppppppppppppp";
  ASSERT_EQ(TessaroAddPanoMatch(lo, hi), 0);
  for (int k = 0; k < 3; ++k) {
    const TagLinkPair p = PairAt(k);
    ASSERT_EQ(TessaroAddPanoLinkPair(lo, hi, p.lon0, p.polar0, p.lon1, p.polar1), 0);
  }
  ASSERT_EQ(TessaroAnalyzePanoMatchParas(lo, hi), 0);
  ASSERT_EQ(TessaroRelocateAll(), 0);
  const LibraryLink direct = ReadLibrary();
  ASSERT_EQ(direct.values[8], 256.0);
  t.Restore();

  PanoMatchEditor* dialog = t.Open(0, 1);
  ASSERT_NE(dialog, nullptr);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return dialog->isVisible(); }, 5000));
  std::vector<TagLinkPair>& pairs = DialogAccess::Pairs(*dialog);
  for (int k = 0; k < 3; ++k) {
    DialogAccess::Form(*dialog).buttonAddPair->click();
    pairs[k] = PairAt(k);
  }
  t.editor.doc().hasChanged = false;
  DialogAccess::Form(*dialog).buttonAddLink->click();

  EXPECT_FALSE(dialog->isVisible());
  EXPECT_TRUE(dialog->isEnabled());
  ASSERT_EQ(TessaroGetPanoMatchNum(), 1);
  const LibraryLink made = ReadLibrary();
  for (int k = 0; k < 9; ++k) EXPECT_EQ(made.values[k], direct.values[k]) << k;
  EXPECT_EQ(made.mode, direct.mode);
  for (int i = 0; i < 3; ++i)
    for (int k = 0; k < 3; ++k) EXPECT_EQ(made.positions[i][k], direct.positions[i][k]) << i << k;
  // The lists reloaded from the library, the tour marked changed.
  TourDocument& doc = t.editor.doc();
  ASSERT_EQ(doc.panoLinks().size(), 1u);
  EXPECT_EQ(doc.panoLinks()[0]->reliability, 256.0);
  EXPECT_EQ(doc.panoLinks()[0]->rot_0, direct.values[0]);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(doc.Panorama(i)->position_x, direct.positions[i][0]) << i;
    EXPECT_EQ(doc.Panorama(i)->position_y, direct.positions[i][1]) << i;
  }
  EXPECT_EQ(t.editor.form().tableLink->rowCount(), 1);
  EXPECT_TRUE(doc.hasChanged);
}

}  // namespace
