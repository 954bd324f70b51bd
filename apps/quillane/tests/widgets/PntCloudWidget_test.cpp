// The point-cloud view on the test display, drawn by Mesa's software
// renderer: what it shows, the mouse and wheel driving it, and deleting the
// points under a box from the cloud file.
#define QTEST_QPA_MOUSE_HANDLING  // mouse moves as events, with the pressed button
#include "apps/quillane/PntCloudWidget.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QTest>
#include <QWheelEvent>

#include <csignal>
#include <cmath>
#include <sys/resource.h>

#include "libs/tessaro/Tessaro.h"
#include "tests/gui/GuiTestSupport.h"
#include "tests/gui/ScriptedDialogs.h"
#include "tests/support/CloudFileWriter.h"

// Reaches the view's state that no owner needs.
struct PntCloudWidgetTestAccess {
  static void SetView(PntCloudWidget& w, double yaw, double tilt, double zoom, double cx = 0, double cy = 0) {
    w.yaw_ = yaw;
    w.tilt_ = tilt;
    w.zoom_ = zoom;
    w.centerX_ = cx;
    w.centerY_ = cy;
  }
  static bool Rotating(const PntCloudWidget& w) { return w.rotating_; }
  static bool Selecting(const PntCloudWidget& w) { return w.selecting_; }
  static GLuint AllVbo(const PntCloudWidget& w) { return w.allVbo_; }
};

namespace {

using Access = PntCloudWidgetTestAccess;
using testsupport::CloudFilePoint;
using testsupport::CloudFileContents;
constexpr double kPi = 3.141592653589793;

const QColor kGrey(160, 160, 164);
const QColor kBoxColour(250, 30, 30), kBoxOnColour(30, 250, 30), kDeleteColour(30, 30, 250);
const QRect kNullBox(QPoint(-1, -1), QPoint(-2, -2));

QImage Solid(QColor colour) {
  QImage image(28, 28, QImage::Format_RGBA8888);
  image.fill(colour);
  return image;
}

bool Near(QColor a, QColor b) {
  return std::abs(a.red() - b.red()) <= 2 && std::abs(a.green() - b.green()) <= 2 && std::abs(a.blue() - b.blue()) <= 2;
}

QByteArray ReadAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray Bytes(const CloudFileContents& cloud) {
  const std::vector<uint8_t> bytes = testsupport::CloudFileBytes(cloud);
  return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()));
}

// Twelve points of their own colours on a 4 x 3 lattice, 0.4 units apart
// (20 pixels at zoom 1), within half a unit of height of the centre plane.
CloudFileContents Lattice() {
  CloudFileContents cloud;  // s = 50, t = 30
  cloud.originX = 6000;
  cloud.originY = 4000;
  cloud.originZ = 5000;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 3; ++j) {
      CloudFilePoint p;
      p.x = static_cast<uint16_t>(i * 20 + 10);
      p.y = static_cast<uint16_t>(j * 20 + 10);
      p.z = static_cast<uint16_t>(5 + 7 * ((i + j) % 3));
      p.red = static_cast<uint8_t>(60 + 60 * i);
      p.green = static_cast<uint8_t>(80 + 80 * j);
      p.blue = static_cast<uint8_t>(250 - 20 * (i * 3 + j));
      cloud.points.push_back(p);
    }
  return cloud;
}

QColor ColourOf(const CloudFilePoint& p) { return QColor(p.red, p.green, p.blue); }

class CloudViewTest : public ::testing::Test {
protected:
  void SetUp() override {
    folder = QString::fromStdString(::testing::TempDir()) + "/cloudview/";
    QDir().mkpath(folder);
    path = folder + "grp-00000000.tmp";
    QFile::remove(path);
    QFile::remove(folder + "grp-00000000.cld");
    view.SetImage(&box, &boxOn, &del);
  }
  void Open() {
    view.resize(640, 480);
    view.show();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return view.isValid() && view.Pose().width == 640; }, 5000));
  }
  void Write(const CloudFileContents& cloud) { ASSERT_TRUE(testsupport::WriteCloudFile(path.toStdString(), cloud)); }
  void Click(QPoint pos) {
    QTest::mousePress(&view, Qt::LeftButton, Qt::NoModifier, pos);
    QTest::mouseRelease(&view, Qt::LeftButton, Qt::NoModifier, pos);
  }
  void Drag(QPoint from, QPoint to, Qt::MouseButton button = Qt::LeftButton) {
    QTest::mousePress(&view, button, Qt::NoModifier, from);
    QTest::mouseMove(&view, (from + to) / 2);
    QTest::mouseMove(&view, to);
    QTest::mouseRelease(&view, button, Qt::NoModifier, to);
  }
  // Where the selection places point i of the file.
  QPoint PixelOf(size_t i) {
    PointCloudData data;
    EXPECT_EQ(ReadCloudFile(path, &data), CloudLoadResult::kOk);
    return CloudPointPixel(view.Pose(), DecodeCloudPoint(data, static_cast<uint32_t>(i)));
  }
  bool CompressedCopyExists() { return QFile::exists(folder + "grp-00000000.cld"); }
  // What the compressed copy inflates to, through the library.
  QByteArray Inflated() {
    const QString copy = folder + "copy.cld";
    QFile::remove(copy);
    QFile::remove(folder + "copy.tmp");
    if (!QFile::copy(folder + "grp-00000000.cld", copy)) return {};
    TessaroDecompressPointCloudFile(QFile::encodeName(copy).constData());
    return ReadAll(folder + "copy.tmp");
  }

  QImage box = Solid(kBoxColour), boxOn = Solid(kBoxOnColour), del = Solid(kDeleteColour);
  testsupport::ScriptedDialogs dialogs;
  PntCloudWidget view{nullptr, &dialogs};
  QString folder, path;
};

TEST_F(CloudViewTest, EmptyCloudTurnsBlackWithButtonsARefusedOneStaysGrey) {
  Open();
  CloudFileContents empty;
  Write(empty);
  ASSERT_EQ(QFile(path).size(), 56);
  view.LoadPntCloudFile(path);
  EXPECT_TRUE(view.loaded());
  EXPECT_EQ(view.pointCount(), 0);
  QImage frame = view.grabFramebuffer();
  EXPECT_TRUE(Near(frame.pixelColor(320, 240), Qt::black));
  EXPECT_TRUE(Near(frame.pixelColor(27, 27), kBoxColour));
  EXPECT_TRUE(Near(frame.pixelColor(69, 27), kDeleteColour));
  Click(QPoint(20, 20));
  EXPECT_TRUE(view.boxMode());
  EXPECT_TRUE(Near(view.grabFramebuffer().pixelColor(27, 27), kBoxOnColour));

  // Six points on one sample: five of them in the thinned buffer.
  CloudFileContents six;
  six.points.assign(6, CloudFilePoint{12, 13, 14, 1, 2, 3});
  Write(six);
  view.LoadPntCloudFile(path);
  EXPECT_EQ(view.pointCount(), 6);
  EXPECT_EQ(view.thinCount(), 5);

  for (int broken = 0; broken < 2; ++broken) {
    CloudFileContents cloud = Lattice();
    if (broken == 0) cloud.trailing = 9;  // file size other than 56 + 9n
    if (broken == 1) cloud.setDataSize = true, cloud.dataSize = 9 * 12 + 9, cloud.trailing = 9;
    Write(cloud);
    view.LoadPntCloudFile(path);
    EXPECT_FALSE(view.loaded()) << broken;
    frame = view.grabFramebuffer();
    EXPECT_TRUE(Near(frame.pixelColor(320, 240), kGrey)) << broken;
    EXPECT_TRUE(Near(frame.pixelColor(27, 27), kGrey)) << broken;
  }
}

// Every point shows its colour at the pixel the selection computes for it
// (within one pixel), seen straight down and at a tilt; loaded before the
// view has its GL context.
TEST_F(CloudViewTest, PointsAppearWhereTheSelectionMapsThem) {
  const CloudFileContents cloud = Lattice();
  Write(cloud);
  view.LoadPntCloudFile(path);
  EXPECT_TRUE(view.loaded());
  Open();
  ASSERT_NE(Access::AllVbo(view), 0u);
  struct Pose {
    double yaw, tilt, zoom;
    const char* shot;
  };
  for (const Pose& pose : {Pose{0.0, 0.0, 1.0, "cloud_view_straight_down"}, Pose{0.7, 0.9, 1.0, "cloud_view_tilted"},
                           Pose{-2.0, 0.5, 0.6, "cloud_view_tilted_zoomed_out"}}) {
    Access::SetView(view, pose.yaw, pose.tilt, pose.zoom, 0.3, -0.2);
    const QImage frame = view.grabFramebuffer();
    testsupport::SaveScreenshot(frame, pose.shot);
    for (size_t i = 0; i < cloud.points.size(); ++i) {
      const QPoint p = PixelOf(i);
      bool found = false;
      for (int dx = -1; dx <= 1 && !found; ++dx)
        for (int dy = -1; dy <= 1 && !found; ++dy) found = Near(frame.pixelColor(p.x() + dx, p.y() + dy), ColourOf(cloud.points[i]));
      EXPECT_TRUE(found) << pose.shot << " point " << i << " at " << p.x() << "," << p.y();
    }
  }
}

// Above zoom 0.7 the thinned set is drawn again half a pixel at zoom 1
// (0.5 zoom pixels) right and down: a point whose pixel position lies 0.8
// across and 0.2 up its pixel lights the next pixel on the diagonal too.
TEST_F(CloudViewTest, ThinnedSetIsDrawnHalfAPixelAwayAboveZoomPointSeven) {
  CloudFileContents cloud;  // one point at (0.215, -0.215)
  cloud.originX = -50;
  cloud.originY = 4250;
  cloud.points.push_back({10, 10, 0, 255, 255, 255});
  Write(cloud);
  view.LoadPntCloudFile(path);
  Open();
  for (double zoom : {1.0, 0.75, 0.7, 0.5}) {
    const double k = zoom * 50;
    Access::SetView(view, 0.0, 0.0, zoom, 0.215 - 10.2 / k, -0.215 + 10.8 / k);
    const QImage frame = view.grabFramebuffer();
    int lit = 0;
    for (int y = 50; y < 480; ++y)
      for (int x = 0; x < 640; ++x) lit += frame.pixelColor(x, y) != QColor(Qt::black);
    EXPECT_EQ(lit, zoom > 0.7 ? 2 : 1) << zoom;
    EXPECT_EQ(frame.pixelColor(330, 229), QColor(Qt::white)) << zoom;
  }
}

TEST_F(CloudViewTest, DragsTurnTiltAndPanWheelZooms) {
  Write(Lattice());
  view.LoadPntCloudFile(path);
  Open();
  Access::SetView(view, 0.25, 0.4, 1.0);
  Drag(QPoint(0, 200), QPoint(640, 200));
  EXPECT_NEAR(view.Pose().yaw, 0.25 - kPi, 1e-12);
  EXPECT_NEAR(view.Pose().tilt, 0.4, 1e-12);
  EXPECT_FALSE(Access::Rotating(view));
  Drag(QPoint(300, 100), QPoint(300, 400));  // tilt 0.4 - (pi/2) 300/640 < 0
  EXPECT_EQ(view.Pose().tilt, 0.0);
  Drag(QPoint(300, 470), QPoint(300, 10));
  EXPECT_NEAR(view.Pose().tilt, (kPi / 2) * 460 / 640, 1e-12);
  Drag(QPoint(300, 470), QPoint(300, 10));  // twice (pi/2) 460/640 > pi/2
  EXPECT_EQ(view.Pose().tilt, kPi / 2);
  // A right drag carries the point under the mouse along with it.
  Access::SetView(view, 0.6, 0.0, 0.8, 0.1, 0.2);
  const CloudPoint grabbed{0.5, -0.3, 0.0};
  const QPoint before = CloudPointPixel(view.Pose(), grabbed);
  Drag(before, before + QPoint(37, -21), Qt::RightButton);
  EXPECT_LE((CloudPointPixel(view.Pose(), grabbed) - (before + QPoint(37, -21))).manhattanLength(), 1);

  auto wheel = [&](int delta, int times) {
    for (int i = 0; i < times; ++i) {
      QWheelEvent event(QPointF(300, 300), QPointF(300, 300), QPoint(), QPoint(0, delta), Qt::NoButton,
                        Qt::NoModifier, Qt::NoScrollPhase, false);
      QCoreApplication::sendEvent(&view, &event);
    }
  };
  Access::SetView(view, 0.0, 0.5, 1.0);
  wheel(-120, 1);
  EXPECT_NEAR(view.Pose().zoom, 1 / 1.1, 1e-12);
  wheel(-120, 40);
  EXPECT_EQ(view.Pose().zoom, 0.1);
  wheel(0, 3);
  EXPECT_EQ(view.Pose().zoom, 0.1);
  wheel(120, 40);
  EXPECT_EQ(view.Pose().zoom, 1.0);
  wheel(-120, 2);
  const double zoom = view.Pose().zoom;
  Click(QPoint(20, 20));  // box mode: the wheel does nothing
  ASSERT_TRUE(view.boxMode());
  wheel(120, 3);
  EXPECT_EQ(view.Pose().zoom, zoom);
  // Nor do the right button and a left drag turn the view.
  Drag(QPoint(200, 200), QPoint(400, 300), Qt::RightButton);
  Drag(QPoint(200, 200), QPoint(400, 300));
  EXPECT_EQ(view.Pose().centerX, 0.0);
  EXPECT_EQ(view.Pose().yaw, 0.0);
}

// The points a box covers, as pixel tests on the current view.
std::vector<bool> Covered(const std::vector<QPoint>& pixels, QRect box) {
  std::vector<bool> inside;
  for (const QPoint& p : pixels) inside.push_back(box.normalized().contains(p));
  return inside;
}

TEST_F(CloudViewTest, DeleteRewritesTheFileCompressesAndReloads) {
  CloudFileContents cloud = Lattice();
  cloud.group = 7;
  cloud.cellsZ = 12;
  cloud.footRadius = 33;
  cloud.floorZ = 65541;
  Write(cloud);
  view.LoadPntCloudFile(path);
  Open();
  Access::SetView(view, 0.3, 0.2, 1.0, 0.1, 0.0);
  std::vector<QPoint> pixels;
  for (size_t i = 0; i < cloud.points.size(); ++i) pixels.push_back(PixelOf(i));
  // A box over the middle of the cloud, whatever its corners' order.
  QPoint lo = pixels[0], hi = pixels[0];
  for (const QPoint& p : pixels) lo = QPoint(std::min(lo.x(), p.x()), std::min(lo.y(), p.y())), hi = QPoint(std::max(hi.x(), p.x()), std::max(hi.y(), p.y()));
  const QRect box(QPoint(lo.x() + (hi.x() - lo.x()) / 4, lo.y() + (hi.y() - lo.y()) / 4),
                  QPoint(hi.x() - (hi.x() - lo.x()) / 4, hi.y() - (hi.y() - lo.y()) / 4));
  const std::vector<bool> removed = Covered(pixels, box);
  CloudFileContents expected = cloud;
  expected.points.clear();
  for (size_t i = 0; i < cloud.points.size(); ++i)
    if (!removed[i]) expected.points.push_back(cloud.points[i]);
  ASSERT_GE(cloud.points.size() - expected.points.size(), 2u);
  ASSERT_GE(expected.points.size(), 4u);

  Click(QPoint(20, 20));
  ASSERT_TRUE(view.boxMode());
  EXPECT_EQ(view.selRect(), kNullBox);  // the click's release draws no box
  const QPoint corners[4][2] = {{box.topLeft(), box.bottomRight()},
                                {box.bottomRight(), box.topLeft()},
                                {box.bottomLeft(), box.topRight()},
                                {box.topRight(), box.bottomLeft()}};
  for (int order = 0; order < 4; ++order) {
    Write(cloud);
    QFile::remove(folder + "grp-00000000.cld");
    view.LoadPntCloudFile(path);
    ASSERT_EQ(view.pointCount(), 12);
    Drag(corners[order][0], corners[order][1]);
    EXPECT_FALSE(Access::Selecting(view));
    EXPECT_EQ(view.selRect().normalized(), box) << order;
    if (order == 1) {
      const QImage before = view.grabFramebuffer();
      testsupport::SaveScreenshot(before, "cloud_view_before_delete");
      // The box's top edge is stippled: four pixels drawn, four left out.
      int lit = 0;
      for (int row : {box.top() - 1, box.top()}) {
        int litInRow = 0;
        for (int x = box.left(); x <= box.right(); ++x) litInRow += Near(before.pixelColor(x, row), QColor(0, 128, 255));
        lit = std::max(lit, litInRow);
      }
      EXPECT_GE(lit, box.width() / 2 - 4);
      EXPECT_LE(lit, box.width() / 2 + 4);
    }
    dialogs.answers = {QMessageBox::Yes};
    Click(QPoint(60, 20));
    ASSERT_EQ(dialogs.shown.size(), order + 1);
    EXPECT_EQ(dialogs.shown.back().kind, "information");
    EXPECT_EQ(dialogs.shown.back().title, "Delete Points in Point Cloud");
    EXPECT_EQ(dialogs.shown.back().text,
              "The selected points in the point cloud will be deleted. Do you want to continue?");
    EXPECT_EQ(dialogs.shown.back().buttons, QMessageBox::Yes | QMessageBox::No);
    EXPECT_EQ(ReadAll(path), Bytes(expected)) << order;
    EXPECT_EQ(Inflated(), Bytes(expected)) << order;
    EXPECT_EQ(view.pointCount(), static_cast<int>(expected.points.size()));
    EXPECT_EQ(view.selRect(), kNullBox);
  }
  const QImage after = view.grabFramebuffer();
  testsupport::SaveScreenshot(after, "cloud_view_after_delete");
  for (size_t i = 0; i < cloud.points.size(); ++i) {
    if (!removed[i]) continue;
    for (int dx = -1; dx <= 1; ++dx)
      for (int dy = -1; dy <= 1; ++dy)
        EXPECT_FALSE(Near(after.pixelColor(pixels[i] + QPoint(dx, dy)), ColourOf(cloud.points[i]))) << i;
  }
}

TEST_F(CloudViewTest, NoNullBoxAndBoxModeOff) {
  const CloudFileContents cloud = Lattice();
  Write(cloud);
  view.LoadPntCloudFile(path);
  Open();
  Access::SetView(view, 0.0, 0.0, 1.0);
  const QRect everything(QPoint(0, 0), QPoint(639, 479));
  // Box mode off: the question still comes, and a Yes deletes nothing.
  dialogs.answers = {QMessageBox::Yes};
  Click(QPoint(60, 20));
  EXPECT_EQ(dialogs.shown.size(), 1);
  EXPECT_FALSE(CompressedCopyExists());
  EXPECT_EQ(view.pointCount(), 12);
  // No changes nothing.
  Click(QPoint(20, 20));
  Drag(everything.topLeft() + QPoint(100, 60), everything.bottomRight());
  dialogs.answers = {QMessageBox::No};
  Click(QPoint(60, 20));
  EXPECT_EQ(dialogs.shown.size(), 2);
  EXPECT_FALSE(CompressedCopyExists());
  EXPECT_EQ(ReadAll(path), Bytes(cloud));
  EXPECT_EQ(view.pointCount(), 12);
  EXPECT_NE(view.selRect(), kNullBox);
  // A null box: every point is written again and compressed.
  Click(QPoint(20, 20));
  Click(QPoint(20, 20));
  ASSERT_TRUE(view.boxMode());
  ASSERT_EQ(view.selRect(), kNullBox);
  dialogs.answers = {QMessageBox::Yes};
  Click(QPoint(60, 20));
  EXPECT_TRUE(CompressedCopyExists());
  EXPECT_EQ(ReadAll(path), Bytes(cloud));
  EXPECT_EQ(Inflated(), Bytes(cloud));
  EXPECT_EQ(view.pointCount(), 12);
}

TEST_F(CloudViewTest, AFailedRewriteChangesNothing) {
  CloudFileContents cloud = Lattice();
  Write(cloud);
  view.LoadPntCloudFile(path);
  Open();
  Access::SetView(view, 0.0, 0.0, 1.0);
  Click(QPoint(20, 20));
  Drag(QPoint(320, 60), QPoint(639, 479));  // the four points of y = -0.19
  // Files may grow to 100 bytes only: the new cloud (128 bytes) cannot be
  // written.
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = 100;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  view.DeleteSeletedPoints();
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(ReadAll(path), Bytes(cloud));
  EXPECT_FALSE(CompressedCopyExists());
  EXPECT_TRUE(view.loaded());
  EXPECT_EQ(view.pointCount(), 12);
  // The byte planes are as they were: the same box deletes now.
  view.DeleteSeletedPoints();
  EXPECT_EQ(view.pointCount(), 8);
  EXPECT_TRUE(CompressedCopyExists());
}

TEST_F(CloudViewTest, ClearForgetsTheCloudAndTheView) {
  Write(Lattice());
  view.LoadPntCloudFile(path);
  Open();
  Access::SetView(view, 1.0, 0.2, 0.5, 3, 4);
  Click(QPoint(20, 20));
  Drag(QPoint(100, 60), QPoint(200, 100));
  const QRect box = view.selRect();
  view.Clear();
  EXPECT_FALSE(view.loaded());
  EXPECT_FALSE(view.boxMode());
  EXPECT_EQ(view.pointCount(), 0);
  EXPECT_TRUE(view.filePath().isEmpty());
  const CloudViewPose pose = view.Pose();
  EXPECT_EQ(pose.yaw, 0.0);
  EXPECT_EQ(pose.tilt, kPi / 6);
  EXPECT_EQ(pose.zoom, 1.0);
  EXPECT_EQ(pose.centerX, 0.0);
  EXPECT_EQ(view.selRect(), box);
  EXPECT_TRUE(Near(view.grabFramebuffer().pixelColor(320, 240), kGrey));
  view.DeleteSeletedPoints();  // nothing to delete from
  EXPECT_FALSE(CompressedCopyExists());
}

}  // namespace
