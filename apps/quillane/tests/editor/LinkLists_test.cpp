// The linking library's state copied into the tour: node poses and plan
// images into the panoramas, matches into the links with their model files,
// and the newest plan picture and point-cloud work file into their views.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QDateTime>
#include <QFile>

#include "apps/quillane/HotSpotWidget.h"
#include "apps/quillane/PntCloudWidget.h"
#include "apps/quillane/tests/editor/EditorHarness.h"
#include "libs/tessaro/Tessaro.h"
#include "tests/support/CloudFileWriter.h"

namespace {

using namespace editortest;

// Three panoramas in the tour, restored into the library without matching.
// Their identifiers sort C < A < B.
struct RestoredTour {
  // Fills the tour alone. Each test resets the library and loads its nodes itself, since the
  // library's state is global and not tied to an editor.
  RestoredTour() {
    paths = QStringList{editor.Pano("a.pno", "nopqrstuvwxyza"), editor.Pano("b.pno", "zyxwvutsrqponm"),
             editor.Pano("c.pno", "bcdefghijklmno")};
    editor.Add(paths);
  }
  Editor editor;
  // In the order of the document's panoramas: index 0 is A, 1 is B and 2 is C.
  QStringList paths;
};

// Writes a file and dates it back by the given number of seconds, so tests do not depend on how
// finely the file system tells times apart.
void Touch(const QString& path, const QByteArray& bytes, qint64 secondsAgo) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(bytes);
  // Flushed before the time is set, because bytes still buffered would be written on closing and
  // renew the modification time.
  ASSERT_TRUE(file.flush());
  ASSERT_TRUE(file.setFileTime(QDateTime::currentDateTime().addSecs(-secondsAgo), QFileDevice::FileModificationTime));
}

QByteArray Png(QColor colour) {
  QImage image(8, 4, QImage::Format_RGB888);
  image.fill(colour);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

TEST(LinkLists, PosesAndPlansComeFromTheRestoredNodesWhenTheirFilesExist) {
  RestoredTour t;
  TourDocument& doc = t.editor.doc();
  ASSERT_EQ(doc.panoItems().size(), 3u);
  // Values that no node below carries, so a plan field left alone can be told from one that was
  // overwritten.
  for (const auto& item : doc.panoItems()) {
    item->plan_center_x = 7, item->plan_center_y = 8;
    item->plan_src = "kept";
  }
  const QString work = t.editor.workDir;
  // Of the two plan pictures the nodes name, this is the one that exists.
  Touch(work + "planA.png", Png(Qt::red), 0);
  // Written to disk but not added to the tour.
  const QString stranger = t.editor.Pano("d.pno", "dddddddddddddd");

  ASSERT_EQ(TessaroReset(), 0);
  // Named arrays keep the encoded file names alive for as long as constData() is used below.
  const QByteArray a = QFile::encodeName(t.paths[0]), b = QFile::encodeName(t.paths[1]),
                   c = QFile::encodeName(t.paths[2]), d = QFile::encodeName(stranger);
  // A node without a panorama in the tour. Its nines would appear in the checks if poses were
  // copied by position instead of by identifier.
  ASSERT_EQ(TessaroLoadPanoNode(d.constData(), 9, 9, 9, 9, 9, 9, 1, 1, "planA.png"), 0);
  ASSERT_EQ(TessaroLoadPanoNode(a.constData(), 1.5, -2.25, 0.125, 0.01, -0.02, 3.0, 100, 200, "planA.png"), 0);
  ASSERT_EQ(TessaroLoadPanoNode(b.constData(), -4.5, 6.75, -0.5, 0.03, 0.04, -1.25, 5, 6, "planB.png"), 0);
  ASSERT_EQ(TessaroLoadPanoNode(c.constData(), 0.5, 0.25, 2.0, -0.05, 0.06, 0.75, -1, 50, "planA.png"), 0);
  t.editor.window->LoadPanoList();

  const TagPanoItem& pa = *doc.panoItems()[0];
  // Compared exactly, because the values are copied and not computed.
  EXPECT_EQ(pa.position_x, 1.5);
  EXPECT_EQ(pa.position_y, -2.25);
  EXPECT_EQ(pa.position_z, 0.125);
  EXPECT_EQ(pa.vertex_x, 0.01);
  EXPECT_EQ(pa.vertex_y, -0.02);
  EXPECT_EQ(pa.direction, 3.0);
  // A's picture exists and its centre is not negative, so the centre is taken and the bare name
  // becomes a full path in the work folder.
  EXPECT_EQ(pa.plan_center_x, 100);
  EXPECT_EQ(pa.plan_center_y, 200);
  EXPECT_EQ(pa.plan_src, work + "planA.png");
  const TagPanoItem& pb = *doc.panoItems()[1];
  EXPECT_EQ(pb.position_x, -4.5);
  EXPECT_EQ(pb.direction, -1.25);
  const TagPanoItem& pc = *doc.panoItems()[2];
  // The pose is taken even where the plan fields are not: C gets its position although its plan
  // centre is refused.
  EXPECT_EQ(pc.position_z, 2.0);
  EXPECT_EQ(pc.vertex_y, 0.06);
  // No file for B, a negative centre for C: their plan fields stay.
  for (const TagPanoItem* item : {&pb, &pc}) {
    EXPECT_EQ(item->plan_center_x, 7);
    EXPECT_EQ(item->plan_center_y, 8);
    EXPECT_EQ(item->plan_src, "kept");
  }
}

TEST(LinkLists, LinksAreTheLibrarysWithTheirValuesAndExistingModelFiles) {
  RestoredTour t;
  TourDocument& doc = t.editor.doc();
  // A link the library does not hold, shown in the link views.
  ASSERT_TRUE(doc.AddLink(std::make_unique<TagPanoLink>(MakeHandLink(*doc.panoItems()[0], *doc.panoItems()[2]))));
  // The views now point at a record that reloading the list destroys, so LoadLinkList has to clear
  // them.
  t.editor.form().widgetLink0->SetPanoLink(doc.Link(0));
  t.editor.form().widgetLink1->SetPanoLink(doc.Link(0));

  ASSERT_EQ(TessaroReset(), 0);
  for (const QString& path : t.paths)
    ASSERT_EQ(TessaroLoadPanoNode(QFile::encodeName(path).constData(), 0, 0, 0, 0, 0, 0, -1, -1, ""), 0);
  // Loading a match is expected to return 1, while loading a node returns 0. The values all
  // differ, so two swapped fields would show.
  ASSERT_EQ(TessaroLoadPanoMatch("nopqrstuvwxyza", "zyxwvutsrqponm", 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 3.25, 2,
                                 0.875),
            1);
  // Passed with the higher identifier first, to show that the link keeps the order it was loaded
  // in.
  ASSERT_EQ(TessaroLoadPanoMatch("zyxwvutsrqponm", "bcdefghijklmno", -0.1, -0.2, -0.3, -0.4, -0.5, 1.6, 1.7, 1.25,
                                 1, 256.0),
            1);
  const QString work = t.editor.workDir;
  // The first pair gets a file ending in _0 and none ending in _1, the second pair gets both. The
  // ending selects modelPath0 or modelPath1, and a path without a file has to stay empty.
  Touch(work + "nopqrstuvwxyza_zyxwvutsrqponm_0.dat", "x", 0);
  Touch(work + "bcdefghijklmno_zyxwvutsrqponm_0.dat", "x", 0);
  Touch(work + "bcdefghijklmno_zyxwvutsrqponm_1.dat", "x", 0);
  t.editor.window->LoadLinkList();

  EXPECT_EQ(t.editor.form().widgetLink0->panoLink(), nullptr);
  EXPECT_EQ(t.editor.form().widgetLink1->panoLink(), nullptr);
  ASSERT_EQ(doc.panoLinks().size(), 2u);
  const TagPanoLink& first = *doc.panoLinks()[0];
  EXPECT_STREQ(first.pano_id_0, "nopqrstuvwxyza");
  EXPECT_STREQ(first.pano_id_1, "zyxwvutsrqponm");
  // The library gives identifier texts; the numeric ids have to match those of the tour's
  // panoramas.
  EXPECT_EQ(first.id0, doc.panoItems()[0]->id);
  EXPECT_EQ(first.id1, doc.panoItems()[1]->id);
  // In the argument order of the match call above, with reliability last because the mode stands
  // between it and the spacing.
  const double values[] = {first.rot_0,   first.rot_1,   first.tilt_x0, first.tilt_x1, first.tilt_y0,
                           first.icon_y0, first.icon_y1, first.spacing, first.reliability};
  const double expected[] = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 3.25, 0.875};
  for (int k = 0; k < 9; ++k) EXPECT_EQ(values[k], expected[k]) << k;
  EXPECT_EQ(first.mode, 2);
  EXPECT_EQ(first.modelPath0, work + "nopqrstuvwxyza_zyxwvutsrqponm_0.dat");
  EXPECT_EQ(first.modelPath1, "");
  // The second link's names come in library order; its model files are
  // named lower identifier first.
  const TagPanoLink& second = *doc.panoLinks()[1];
  EXPECT_STREQ(second.pano_id_0, "zyxwvutsrqponm");
  EXPECT_STREQ(second.pano_id_1, "bcdefghijklmno");
  EXPECT_EQ(second.id1, doc.panoItems()[2]->id);
  EXPECT_EQ(second.rot_0, -0.1);
  EXPECT_EQ(second.icon_y1, 1.7);
  EXPECT_EQ(second.mode, 1);
  EXPECT_EQ(second.reliability, 256.0);
  EXPECT_EQ(second.modelPath0, work + "bcdefghijklmno_zyxwvutsrqponm_0.dat");
  EXPECT_EQ(second.modelPath1, work + "bcdefghijklmno_zyxwvutsrqponm_1.dat");

  // An empty library empties the list.
  ASSERT_EQ(TessaroReset(), 0);
  t.editor.window->LoadLinkList();
  EXPECT_TRUE(doc.panoLinks().empty());
}

TEST(LinkLists, NewestPlanPictureIsShownInALidarTourOnly) {
  Editor editor;
  const QString work = editor.workDir;
  // Name order is not time order either way.
  Touch(work + "b-newest.png", Png(Qt::blue), 10);
  Touch(work + "a-older.png", Png(Qt::green), 100);
  Touch(work + "c-oldest.png", Png(Qt::red), 1000);
  // A folder with a picture's name, made last and so newer than the dated pictures. It would be
  // chosen if folders counted.
  QDir().mkdir(work + "folder.png");
  // A reference to the editor's own image, so it shows what each LoadNewPlan call below does.
  QImage& plan = Access::PlanImage(*editor.window);

  // The tour is not in lidar mode yet, so nothing is loaded although pictures are there.
  editor.window->LoadNewPlan();
  EXPECT_TRUE(plan.isNull());

  editor.doc().lidarMode = true;
  editor.window->LoadNewPlan();
  ASSERT_FALSE(plan.isNull());
  EXPECT_EQ(plan.pixelColor(0, 0), QColor(Qt::blue));

  // A newer picture that does not load: the plan shown stays.
  Touch(work + "d-broken.png", "not a picture", 0);
  editor.window->LoadNewPlan();
  ASSERT_FALSE(plan.isNull());
  EXPECT_EQ(plan.pixelColor(0, 0), QColor(Qt::blue));
}

TEST(LinkLists, NewestPointCloudWorkFileIsShownInALidarTourOnly) {
  Editor editor;
  const QString work = editor.workDir;
  testsupport::CloudFileContents small, large;
  // The point count tells which file is in the view: 3 for the new one, 5 for the old ones.
  small.points.resize(3);
  large.points.resize(5);
  ASSERT_TRUE(testsupport::WriteCloudFile((work + "m-new.tmp").toStdString(), small));
  // Their names sort before and after "m-new", and they are written after it, so neither name
  // order nor writing order picks the right file; the time set below does.
  for (const char* name : {"a-old.tmp", "z-old.tmp"}) {
    ASSERT_TRUE(testsupport::WriteCloudFile((work + name).toStdString(), large));
    QFile old(work + name);
    // ReadWrite keeps the contents, where WriteOnly would empty the file.
    ASSERT_TRUE(old.open(QIODevice::ReadWrite));
    ASSERT_TRUE(old.setFileTime(QDateTime::currentDateTime().addSecs(-100), QFileDevice::FileModificationTime));
  }
  PntCloudWidget& view = *editor.form().widgetPntCloud;

  editor.window->LoadNewPntCloud();
  EXPECT_FALSE(view.loaded());

  editor.doc().lidarMode = true;
  editor.window->LoadNewPntCloud();
  EXPECT_TRUE(view.loaded());
  EXPECT_EQ(view.pointCount(), 3);
}

}  // namespace
