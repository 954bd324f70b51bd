// Links of a tour with depth data, over library state restored without
// matching: deleting through the library, the link diagram while the tour
// is linked automatically, and the navigation map's question and options.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>

#include "apps/quillane/HotSpotWidget.h"
#include "apps/quillane/tests/editor/EditorHarness.h"
#include "libs/tessaro/Tessaro.h"

namespace {

using namespace editortest;

// Three panoramas with depth data, restored at the origin; "k" and "c"
// linked in the library and the tour linked automatically.
struct LinkedLidarTour {
  // With linked false the three nodes are restored but no match. Checks in here are EXPECT,
  // because the ASSERT macros return from the function and cannot be used in a constructor.
  explicit LinkedLidarTour(bool linked = true) {
    editor.Add(QStringList{editor.Pano("k.pno", "kkkkkkkkkkkkkk", true), editor.Pano("c.pno", "cccccccccccccc", true),
                           editor.Pano("w.pno", "wwwwwwwwwwwwww", true)});
    // The library's state belongs to the process and not to the editor, so nodes and matches of an
    // earlier test have to go first.
    TessaroReset();
    for (const auto& item : editor.doc().panoItems())
      EXPECT_EQ(TessaroLoadPanoNode(QFile::encodeName(item->path).constData(), 0, 0, 0, 0, 0, 0, -1, -1, ""), 0);
    if (linked) {
      // The match names its panoramas by identifier, so both nodes are loaded before it.
      EXPECT_EQ(TessaroLoadPanoMatch("kkkkkkkkkkkkkk", "cccccccccccccc", 1, 2, 0, 0, 0, 2.5, 2.5, 1.5, 2, 0.5), 1);
    }
    // The stage is set before the list is updated, since the update decides from it whether the
    // delete button is enabled. LoadLinkList brings the library's match into the document.
    editor.doc().linkStage = 1;
    editor.window->LoadLinkList();
    Access::UpdateLinkList(*editor.window);
  }
  // Gives bare file names; callers put workDir in front.
  QStringList WorkPngs() const { return QDir(editor.workDir).entryList({"*.png"}, QDir::Files); }
  Editor editor;
};

TEST(LidarLinks, DeleteGoesThroughTheLibraryAndTheListIsRebuilt) {
  LinkedLidarTour t;
  auto& form = t.editor.form();
  ASSERT_EQ(t.editor.doc().panoLinks().size(), 1u);
  EXPECT_TRUE(form.buttonDelLink->isEnabled());
  t.editor.window->SelLink(0, 0);
  t.editor.doc().hasChanged = false;
  t.editor.window->DelLink();
  EXPECT_EQ(TessaroGetPanoMatchNum(), 0);
  EXPECT_TRUE(t.editor.doc().panoLinks().empty());
  // The link view points at a link owned by the document, so it has to let go when that link is
  // deleted.
  EXPECT_EQ(form.widgetLink0->panoLink(), nullptr);
  EXPECT_EQ(form.tableLink->rowCount(), 0);
  EXPECT_TRUE(t.editor.doc().hasChanged);
  EXPECT_TRUE(t.editor.window->isEnabled());
}

TEST(LidarLinks, DeletingStaysOffUntilTheTourIsLinkedAutomatically) {
  LinkedLidarTour t;
  t.editor.doc().linkStage = 0;
  Access::UpdateLinkList(*t.editor.window);
  // A link is selected even at stage 0, so only the stage keeps the button off.
  EXPECT_EQ(t.editor.form().tableLink->currentRow(), 0);
  EXPECT_FALSE(t.editor.form().buttonDelLink->isEnabled());
}

TEST(LidarLinks, SelectingDrawsTheLinkDiagramOnlyWhileLinkedAutomatically) {
  LinkedLidarTour t;
  // Building the fixture draws no picture, so one found after SelLink was written by it.
  ASSERT_TRUE(t.WorkPngs().isEmpty());
  t.editor.window->SelLink(0, 0);
  EXPECT_FALSE(t.WorkPngs().isEmpty());
  EXPECT_FALSE(Access::PlanImage(*t.editor.window).isNull());

  // The first diagram is removed, so that an empty folder after the second selection means nothing
  // was drawn. At stage 2 the link views still receive the link.
  for (const QString& name : t.WorkPngs()) QFile::remove(t.editor.workDir + name);
  t.editor.doc().linkStage = 2;
  t.editor.window->SelLink(0, 0);
  EXPECT_TRUE(t.WorkPngs().isEmpty());
  EXPECT_EQ(t.editor.form().widgetLink0->panoLink(), t.editor.doc().Link(0));
}

TEST(LidarLinks, MapOptionsGiveTheFiveMergeArguments) {
  Editor editor;
  auto& form = editor.form();
  struct Case {
    QRadioButton* place;
    bool full, bin;
    QRadioButton *density, *map;
    QuillanePC::MergeArguments expected;
  };
  // The second argument adds 1 for the full cloud and 2 for the binary one; density counts 0, 1, 2
  // from low to high. The third row has both clouds, high density and a 3D map: 1 + 2 = 3, giving
  // {1, 3, 1, 2, 1}. The middle argument is 1 in each row.
  const Case cases[] = {
      {form.radioIndoor, true, false, form.radioDensityLow, form.radioMap2D, {1, 1, 1, 0, 0}},
      {form.radioOutdoor, false, true, form.radioDensityMid, form.radioMap3D, {0, 2, 1, 1, 1}},
      {form.radioIndoor, true, true, form.radioDensityHigh, form.radioMap3D, {1, 3, 1, 2, 1}},
      {form.radioOutdoor, false, false, form.radioDensityHigh, form.radioMap2D, {0, 0, 1, 2, 0}},
  };
  for (const Case& c : cases) {
    c.place->setChecked(true);
    // Both boxes are set either way in each round, since a tick left from the row before would
    // change the sum.
    form.checkFullCloud->setChecked(c.full);
    form.checkBinCloud->setChecked(c.bin);
    c.density->setChecked(true);
    c.map->setChecked(true);
    const QuillanePC::MergeArguments a = Access::MergeArguments(*editor.window);
    // Copied into arrays so that a failure can name the row and the argument.
    const int got[5] = {a.indoor, a.cloudFiles, a.writeConcise, a.density, a.cloud3D};
    const int want[5] = {c.expected.indoor, c.expected.cloudFiles, c.expected.writeConcise, c.expected.density,
                         c.expected.cloud3D};
    for (int k = 0; k < 5; ++k) EXPECT_EQ(got[k], want[k]) << (&c - cases) << " argument " << k;
  }
}

TEST(LidarLinks, MapOfATourNotFullyConnectedAsksAndNoChangesNothing) {
  LinkedLidarTour t;
  t.editor.doc().hasChanged = false;
  t.editor.dialogs.answers.push_back(QMessageBox::No);
  const int shown = t.editor.dialogs.shown.size();
  // Only "k" and "c" are linked, so "w" stands apart and the question comes up. The answer No has
  // to leave the stage, the change flag, the library's match and the output folder as they were,
  // and the window enabled.
  t.editor.window->GenMap();
  ASSERT_EQ(t.editor.dialogs.shown.size(), shown + 1);
  const auto& question = t.editor.dialogs.shown.back();
  EXPECT_EQ(question.kind, "information");
  EXPECT_EQ(question.title, "Create Map");
  EXPECT_EQ(question.text, "Some panoramas are not connected, do you want to continue anyway?");
  EXPECT_EQ(question.buttons, QMessageBox::Yes | QMessageBox::No);
  EXPECT_EQ(t.editor.doc().linkStage, 1);
  EXPECT_FALSE(t.editor.doc().hasChanged);
  EXPECT_EQ(TessaroGetPanoMatchNum(), 1);
  EXPECT_TRUE(QDir(t.editor.outDir).entryList(QDir::Files).isEmpty());
  EXPECT_TRUE(t.editor.window->isEnabled());
}

}  // namespace
