// The panorama sphere view on the test display, drawn by Mesa's software
// renderer: what it shows at each view direction, its markers, and the
// mouse and wheel driving it.
#define QTEST_QPA_MOUSE_HANDLING  // mouse moves as events, with the pressed button
#include "apps/quillane/HotSpotWidget.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QTest>
#include <QWheelEvent>

#include <cmath>

#include "apps/quillane/GlShaders.h"
#include "apps/quillane/tests/SphereAngles.h"
#include "tests/gui/GuiTestSupport.h"

// Reaches the view's state that no owner needs.
struct HotSpotWidgetTestAccess {
  // Writes the fields directly, past any limit the widget keeps. What was drawn follows only at
  // the next paint, so tests call grabFramebuffer() before they read ShownView() or the marker
  // rectangles.
  static void SetView(HotSpotWidget& w, double yaw, double polar, double zoom) {
    w.viewYaw_ = yaw;
    w.viewPolar_ = polar;
    w.viewZoom_ = zoom;
  }
  static double ViewPolar(const HotSpotWidget& w) { return w.viewPolar_; }
  static double ViewZoom(const HotSpotWidget& w) { return w.viewZoom_; }
  static double MaxZoom(const HotSpotWidget& w) { return w.maxZoom_; }
  static QSize ViewSize(const HotSpotWidget& w) { return QSize(w.viewWidth_, w.viewHeight_); }
  static bool Rotating(const HotSpotWidget& w) { return w.rotating_; }
  static bool Dragging(const HotSpotWidget& w) { return w.dragging_; }
  static GLuint Program(const HotSpotWidget& w) { return w.program_; }
  // Swaps the handle only: nothing is built or deleted, so a caller must keep the old program and
  // put it back.
  static void SetProgram(HotSpotWidget& w, GLuint program) { w.program_ = program; }
};

namespace {

using Access = HotSpotWidgetTestAccess;
constexpr double kPi = 3.141592653589793;

// Mesa skips compiling a shader it finds in its disk cache, and then gives
// no info log: the shader tests need every compile to happen.
const bool kShaderCacheOff = qputenv("MESA_SHADER_CACHE_DISABLE", "true");
// No region colour comes near this one: the regions' red values run 20, 50, ... 140, 170, ..., and
// none lies within Near()'s tolerance of 160.
const QColor kClearColour(160, 160, 164);

// The test panorama: eight longitude sectors centred on multiples of pi/4
// by three polar bands, each region its own colour.
int Sector(double lon) { return ((static_cast<int>(std::lround(lon / (kPi / 4))) % 8) + 8) % 8; }
// polar = pi divides to 3, one past the last band; min brings the south pole back into band 2.
int Band(double polar) { return std::min(2, static_cast<int>(polar / (kPi / 3))); }
// The factors keep each channel within 0 to 255: sector 7 in band 2 gives (230, 220, 55). Sector 0
// in band 1 gives (20, 130, 230).
QColor RegionColour(int sector, int band) { return QColor(20 + sector * 30, 40 + band * 90, 230 - sector * 25); }
QColor ColourAt(double lon, double polar) { return RegionColour(Sector(lon), Band(polar)); }

QImage TestPanorama(int width = 1024) {
  QImage image(width, width / 2, QImage::Format_RGB888);
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < width; ++x) {
      // Samples at pixel centres. Longitude falls from just under +pi in the first column to just
      // over -pi in the last, with 0 at the middle of the image; polar grows from 0 at the top to
      // pi at the bottom.
      const double lon = kPi - (x + 0.5) * 2 * kPi / width, polar = (y + 0.5) * kPi / image.height();
      image.setPixelColor(x, y, ColourAt(lon, polar));
    }
  return image;
}

// Marker pictures of one colour each, in RGBA byte order.
QImage Solid(int w, int h, QColor colour) {
  QImage image(w, h, QImage::Format_RGBA8888);
  image.fill(colour);
  return image;
}

// The colour of digit d in the plain (green 0) or the current digit picture.
QColor DigitColour(int d, bool current) { return QColor(d * 25, current ? 200 : 0, 255 - d * 25); }

// The pointers lead into this object's own images, so it must outlive any view given them, and a
// copy would still point into the original.
struct Markers {
  Markers() {
    // One colour per marker slot, so that a pixel's colour tells which picture was drawn there.
    // The tests expect magenta for a photo, yellow for the selected photo, cyan for a text hot
    // spot, green for the link icon, and black or white for a plain or current pair.
    const QColor colours[kSlotDigits] = {Qt::magenta, Qt::yellow, Qt::cyan, Qt::red,
                                         Qt::green,   Qt::black,  Qt::white};
    for (int slot = 0; slot < kSlotDigits; ++slot) images[slot] = Solid(28, 28, colours[slot]);
    // The digit pictures: ten digits side by side, each its own colour.
    for (int slot : {kSlotDigits, kSlotDigitsCurrent}) {
      images[slot] = Solid(100, 15, Qt::black);
      // Each digit is 10 pixels wide, so x / 10 is the digit: columns 30 to 39 belong to digit 3.
      for (int x = 0; x < 100; ++x)
        for (int y = 0; y < 15; ++y) images[slot].setPixelColor(x, y, DigitColour(x / 10, slot == kSlotDigitsCurrent));
    }
    for (int slot = 0; slot < kMarkerSlots; ++slot) pointers[slot] = &images[slot];
  }
  QImage images[kMarkerSlots];
  HotSpotWidget::MarkerImages pointers{};
};

// Keeps the last index of each call and counts the change reports. An index of -1 means that no
// selection has arrived; current is also read back by the view, so a test can set it beforehand.
struct FakeOwner : HotSpotOwner {
  void SelCurrentPhoto(int index) override { photo = index; }
  void SelCurrentInfo(int index) override { info = index; }
  void SetHasChanged() override { ++changes; }
  void SelCurrentLinkPair(int index) override { current = index; }
  int CurrentLinkPairIndex() const override { return current; }
  int photo = -1, info = -1, changes = 0, current = -1;
};

// Two steps per channel leave room for rounding in the renderer while still telling the test
// colours apart. Alpha is not compared.
bool Near(QColor a, QColor b) {
  return std::abs(a.red() - b.red()) <= 2 && std::abs(a.green() - b.green()) <= 2 && std::abs(a.blue() - b.blue()) <= 2;
}

using spheretest::AngleBetween;

// One view on the display, 640 x 480, in the given mode.
class SphereViewTest : public ::testing::Test {
protected:
  // Hands the view its data, then waits for a valid context and for the view's own size to reach
  // 640 x 480, because pixel positions in the tests rest on that size. Mode 0 is used with a
  // TagPanoItem, mode 1 with a TagPanoLink and mode 2 with link pairs; side picks the end of a
  // link or pair.
  void Open(int mode, int side = 0) {
    view.SetImage(&owner, &panorama, markers.pointers, mode, side);
    view.resize(640, 480);
    view.show();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return view.isValid() && Access::ViewSize(view) == QSize(640, 480); },
                                       5000));
    // With no program the view shows just the clear colour, so later pixel checks would fail for a
    // reason hard to see.
    ASSERT_NE(Access::Program(view), 0u);
  }
  // The direction under a widget pixel in the view the last paint drew.
  void DirectionAt(QPoint pos, double& lon, double& polar) {
    double rx, ry;
    // The pixel becomes an offset from the view's centre, which PanoFromRela turns into longitude
    // and polar angle with the drawn yaw, polar and the inverse of the zoom. After SetView, a
    // paint must come first, or the answer belongs to the previous view.
    view.RelaFromOrg(rx, ry, pos.x(), pos.y());
    const SphereView shown = view.ShownView();
    PanoFromRela(lon, polar, rx, ry, 1.0 / shown.zoom, shown.yaw, shown.polar, 0, 0, 0);
  }
  void Move(QPoint pos) { QTest::mouseMove(&view, pos); }

  // Declared before the view, and so destroyed after it: the view is given the addresses of the
  // panorama, the marker pictures and the owner.
  QImage panorama = TestPanorama();
  Markers markers;
  FakeOwner owner;
  HotSpotWidget view;
};

TEST_F(SphereViewTest, CentreShowsTheRegionInTheViewDirection) {
  TagPanoItem item;
  view.SetPanoItem(&item);
  Open(0);
  // Multiples of pi/2 are sector centres, and the polar values fall in bands 0, 1 and 2 (2.8 /
  // (pi/3) is about 2.67), so no centre pixel sits on a region edge. Yaw pi looks straight at the
  // seam where the image's left and right edges meet.
  for (double yaw : {0.0, kHalfPi, -kHalfPi, kPi})
    for (double polar : {0.3, kHalfPi, 2.8}) {
      Access::SetView(view, yaw, polar, 1.0);
      const QImage frame = view.grabFramebuffer();
      ASSERT_EQ(frame.size(), QSize(640, 480));
      const QColor seen = frame.pixelColor(320, 240);
      EXPECT_TRUE(Near(seen, ColourAt(yaw, polar)))
          << "yaw " << yaw << " polar " << polar << ": " << seen.name().toStdString() << " for "
          << ColourAt(yaw, polar).name().toStdString();
    }
  // Off the centre too: a pixel shows the region of the direction under it.
  Access::SetView(view, 0.6, 1.2, 0.5);
  const QImage frame = view.grabFramebuffer();
  int checked = 0;
  for (int x = 40; x < 640; x += 75)
    for (int y = 30; y < 480; y += 70) {
      double lon, polar;
      DirectionAt(QPoint(x, y), lon, polar);
      // Region edges blend under the linear filter; judge the interiors.
      const double sectorEdge = std::fabs(std::remainder(lon - kPi / 8, kPi / 4));
      // Band edges lie at multiples of pi/3. Polar 0 and pi count as such multiples too, so pixels
      // right at the poles are left out as well.
      const double bandEdge = std::fabs(std::remainder(polar, kPi / 3));
      // A step in longitude covers less of the sphere near the poles, so its distance is scaled by
      // sin(polar) to be an angle like the band's.
      if (sectorEdge * std::sin(polar) < 0.02 || bandEdge < 0.02) continue;
      EXPECT_TRUE(Near(frame.pixelColor(x, y), ColourAt(lon, polar))) << x << "," << y;
      ++checked;
    }
  // The grid has 8 x 7 = 56 points; this keeps the edge filter from skipping so many that the loop
  // proves little.
  EXPECT_GT(checked, 40);
}

TEST_F(SphereViewTest, DrawnPolarStaysOffThePoles) {
  TagPanoItem item;
  view.SetPanoItem(&item);
  Open(0);
  // Two values at or below the north pole and two at or beyond the south one: the first pair must
  // be drawn at 0.01, the second at pi - 0.01.
  for (double asked : {0.0, -0.5, kPi, 4.0}) {
    Access::SetView(view, 0.2, asked, 1.0);
    view.grabFramebuffer();
    EXPECT_GE(view.shownPolar(), 0.01);
    EXPECT_LE(view.shownPolar(), kPi - 0.01);
    EXPECT_NEAR(std::min(view.shownPolar(), kPi - view.shownPolar()), 0.01, 1e-12);
    // Painting limits what is drawn but does not write the limit back into the stored angle.
    EXPECT_EQ(Access::ViewPolar(view), asked);
  }
  // Turning starts from the view as drawn.
  QTest::mousePress(&view, Qt::LeftButton, Qt::NoModifier, QPoint(100, 100));
  // The last angle asked for was 4.0. The press replaces it with the drawn one, so the drag does
  // not first have to work off the excess.
  EXPECT_EQ(Access::ViewPolar(view), kPi - 0.01);
  QTest::mouseRelease(&view, Qt::LeftButton, Qt::NoModifier, QPoint(100, 100));
}

TEST_F(SphereViewTest, HotSpotMarkersAreDrawnInTheirRectangles) {
  TagPanoItem item;
  item.photos.resize(2);
  item.photos[0].sphere_x = 0.3;
  item.photos[0].sphere_y = 1.4;
  item.photos[1].sphere_x = -0.4;
  item.photos[1].sphere_y = 1.9;
  item.infos.resize(1);
  item.infos[0].sphere_x = 0.0;
  item.infos[0].sphere_y = 1.2;
  view.SetPanoItem(&item);
  // Makes photo 1 the selected one, which gives it another picture than photo 0.
  view.SetLinkPhotoIndex(1);
  Open(0);
  Access::SetView(view, 0.0, 1.5, 1.0);
  const QImage frame = view.grabFramebuffer();
  testsupport::SaveScreenshot(frame, "sphere_view_mode0_hot_spots");
  // The paint fills in iconRect, so it is read after the grab.
  const QRect rect = item.photos[0].iconRect;
  double cx, cy;
  ProjectToPixel(cx, cy, 0.3, 1.4, view.ShownView());
  // The rectangle is as large as the 28 x 28 picture and centred on the projected direction of the
  // hot spot.
  EXPECT_EQ(rect, SquareMarkerRect(cx, cy, 28));
  EXPECT_TRUE(rect.intersects(QRect(0, 0, 640, 480)));
  // Samples two pixels inside the corners, and below three pixels outside, so that rounding at the
  // border does not decide the result.
  for (QPoint p : {rect.center(), rect.topLeft() + QPoint(2, 2), rect.bottomRight() - QPoint(2, 2)})
    EXPECT_TRUE(Near(frame.pixelColor(p), Qt::magenta)) << p.x() << "," << p.y();
  EXPECT_FALSE(Near(frame.pixelColor(rect.left() - 3, rect.center().y()), Qt::magenta));
  EXPECT_FALSE(Near(frame.pixelColor(rect.center().x(), rect.bottom() + 3), Qt::magenta));
  EXPECT_TRUE(Near(frame.pixelColor(item.photos[1].iconRect.center()), Qt::yellow));  // selected
  EXPECT_TRUE(Near(frame.pixelColor(item.infos[0].iconRect.center()), Qt::cyan));
}

TEST_F(SphereViewTest, PressOutsideMarkersTurnsTheViewWithTheMouse) {
  TagPanoItem item;
  item.photos.resize(1);
  item.photos[0].sphere_x = 2.0;  // out of sight
  view.SetPanoItem(&item);
  Open(0);
  Access::SetView(view, 0.5, 1.3, 1.0);
  view.grabFramebuffer();
  const QPoint start(300, 260);
  double grabLon, grabPolar;
  // The direction under the mouse at the press. The drag has to keep this point of the panorama
  // under the mouse at each step.
  DirectionAt(start, grabLon, grabPolar);
  QTest::mousePress(&view, Qt::LeftButton, Qt::NoModifier, start);
  EXPECT_TRUE(Access::Rotating(view));
  QPoint pos = start;
  for (int step = 0; step < 12; ++step) {
    // Twelve such steps take the mouse from (300, 260) to (372, 224), turning both yaw and polar.
    pos += QPoint(6, -3);
    Move(pos);
    // DirectionAt works from the drawn view, so each move needs its paint before the comparison.
    view.grabFramebuffer();
    double lon, polar;
    DirectionAt(pos, lon, polar);
    ASSERT_LT(AngleBetween(lon, polar, grabLon, grabPolar), 1e-3) << "step " << step;
  }
  // Dragged right: the view turned toward larger longitudes (the image runs
  // from +pi at its left edge to -pi at its right edge).
  EXPECT_GT(view.shownYaw(), 0.5 + 0.1);
  QTest::mouseRelease(&view, Qt::LeftButton, Qt::NoModifier, pos);
  EXPECT_FALSE(Access::Rotating(view));
  const double yaw = view.shownYaw();
  Move(pos + QPoint(40, 0));
  view.grabFramebuffer();
  EXPECT_EQ(view.shownYaw(), yaw);  // released: moves no longer turn it
  // Turning the view alters no record, so the owner hears nothing.
  EXPECT_EQ(owner.changes, 0);
}

TEST_F(SphereViewTest, DraggedHotSpotTakesTheDirectionUnderItsNewCentre) {
  TagPanoItem item;
  item.photos.resize(1);
  item.infos.resize(1);
  item.photos[0].sphere_x = 0.1;
  item.photos[0].sphere_y = 1.5;
  item.infos[0].sphere_x = 0.08;  // overlaps the photo
  item.infos[0].sphere_y = 1.52;
  view.SetPanoItem(&item);
  Open(0);
  Access::SetView(view, 0.0, kHalfPi, 1.0);
  view.grabFramebuffer();
  const QRect photo = item.photos[0].iconRect;
  const QRect info = item.infos[0].iconRect;
  ASSERT_TRUE(photo.intersects(info));
  // Lies inside both rectangles, so the press has to choose between the two hot spots.
  const QPoint both = photo.intersected(info).center();
  QTest::mousePress(&view, Qt::LeftButton, Qt::NoModifier, both);
  EXPECT_EQ(owner.photo, 0);  // the photo wins
  EXPECT_EQ(owner.info, -1);
  EXPECT_EQ(view.selPhoto(), 0);
  EXPECT_TRUE(Access::Dragging(view));
  Move(both + QPoint(50, 30));
  QTest::mouseRelease(&view, Qt::LeftButton, Qt::NoModifier, both + QPoint(50, 30));
  double lon, polar;
  // The old centre (14 is half of 28) moved by the mouse's way, not the mouse position itself: the
  // press was off the photo's centre, and that offset must not make the photo jump.
  DirectionAt(QPoint(photo.left() + 14 + 50, photo.top() + 14 + 30), lon, polar);
  EXPECT_DOUBLE_EQ(item.photos[0].sphere_x, lon);
  EXPECT_DOUBLE_EQ(item.photos[0].sphere_y, polar);
  EXPECT_EQ(item.infos[0].sphere_x, 0.08);
  // One report for the whole drag, move and release together.
  EXPECT_EQ(owner.changes, 1);
  EXPECT_FALSE(Access::Dragging(view));

  // Pressing the text hot spot alone selects it.
  view.grabFramebuffer();
  // The photo has been dragged by (50, 30) and the view repainted, so its rectangle no longer
  // covers the centre of the text hot spot.
  QTest::mousePress(&view, Qt::LeftButton, Qt::NoModifier, item.infos[0].iconRect.center());
  EXPECT_EQ(owner.info, 0);
  EXPECT_EQ(view.selInfo(), 0);
  // Selecting a text hot spot drops the photo selection.
  EXPECT_EQ(view.selPhoto(), -1);
  QTest::mouseRelease(&view, Qt::LeftButton, Qt::NoModifier, item.infos[0].iconRect.center());
}

TEST_F(SphereViewTest, HandLinkIconDragsOnTheFloor) {
  TagPanoLink link;
  link.rot_0 = 0.4;
  Open(1, 0);
  view.SetPanoLink(&link);
  // Read before any new paint: SetPanoLink itself turns the view to face the link, level and at
  // half zoom. The longitude of side 0 is the negated rot_0.
  EXPECT_DOUBLE_EQ(view.shownYaw(), -0.4);
  EXPECT_DOUBLE_EQ(view.shownPolar(), kHalfPi);
  EXPECT_DOUBLE_EQ(view.ShownView().zoom, 0.5);
  const QImage frame = view.grabFramebuffer();
  testsupport::SaveScreenshot(frame, "sphere_view_mode1_link_icon");
  const QRect icon = link.iconRect0;
  ASSERT_EQ(icon.size(), QSize(79, 56));
  EXPECT_TRUE(Near(frame.pixelColor(icon.center()), Qt::green));
  QTest::mousePress(&view, Qt::LeftButton, Qt::NoModifier, icon.center());
  ASSERT_TRUE(Access::Dragging(view));
  // Sideways and far up: the longitude follows, the polar stops at 102.6 degrees.
  const QPoint to = icon.center() + QPoint(-60, -300);
  Move(to);
  double lon, polar;
  // 39 and 28 are the halves of 79 and 56, so this is the icon's old centre moved by the drag.
  DirectionAt(QPoint(icon.left() + 39 - 60, icon.top() + 28 - 300), lon, polar);
  EXPECT_DOUBLE_EQ(link.rot_0, -lon);
  // Side 0 keeps its longitude in rot_0 but its icon's polar angle in icon_y1. The two checks
  // below make sure that icon_y0 and rot_1 stay at their initial values.
  EXPECT_DOUBLE_EQ(link.icon_y1, kLinkIconMinPolar);
  EXPECT_EQ(link.icon_y0, kThreeQuarterPi);
  EXPECT_EQ(link.rot_1, kHalfPi);
  EXPECT_EQ(owner.changes, 1);
  QTest::mouseRelease(&view, Qt::LeftButton, Qt::NoModifier, to);
  view.grabFramebuffer();
  // The icon's size depends on its polar angle: drawn near the horizon, it shrinks from 79 x 56 to
  // 24 x 5.
  EXPECT_EQ(link.iconRect0.size(), QSize(24, 5));
}

TEST_F(SphereViewTest, SecondSideIconAndLibraryLinksStayPut) {
  TagPanoLink link;
  link.rot_1 = -2.0;
  link.mode = 3;  // made by the linking library
  Open(1, 1);
  view.SetPanoLink(&link);
  // Side 1 faces the other way from side 0: -rot_1 - pi, here 2.0 - pi, about -1.14.
  EXPECT_DOUBLE_EQ(view.shownYaw(), -kPi + 2.0);
  const QImage frame = view.grabFramebuffer();
  const QRect icon = link.iconRect1;
  // Only the side on show gets a rectangle.
  EXPECT_TRUE(link.iconRect0.isNull());
  EXPECT_TRUE(Near(frame.pixelColor(icon.center()), Qt::green));  // drawn all the same
  Move(icon.center());
  EXPECT_EQ(view.cursor().shape(), Qt::ArrowCursor);
  QTest::mousePress(&view, Qt::LeftButton, Qt::NoModifier, icon.center());
  EXPECT_FALSE(Access::Dragging(view));
  // An icon that may not be dragged does not swallow the press; the view turns as if nothing were
  // there.
  EXPECT_TRUE(Access::Rotating(view));
  Move(icon.center() + QPoint(20, -40));
  QTest::mouseRelease(&view, Qt::LeftButton, Qt::NoModifier, icon.center() + QPoint(20, -40));
  EXPECT_EQ(link.rot_1, -2.0);
  EXPECT_EQ(link.icon_y0, kThreeQuarterPi);
  EXPECT_EQ(owner.changes, 0);

  // The same link with another mode can be dragged again, which the hand cursor shows.
  link.mode = 1;
  view.grabFramebuffer();
  Move(QPoint(5, 5));  // the turned view brought the icon under the mouse: come back to it
  Move(link.iconRect1.center());
  EXPECT_EQ(view.cursor().shape(), Qt::PointingHandCursor);
}

TEST_F(SphereViewTest, PairMarkersSelectAndDragTheirSide) {
  std::vector<TagLinkPair> pairs(3);
  for (size_t k = 0; k < pairs.size(); ++k) {
    // Gives longitudes 0.2, -0.05, -0.3 and polar angles 1.3, 1.5, 1.7, so that the markers lie
    // apart on a diagonal.
    pairs[k].lon1 = 0.2 - 0.25 * k;
    pairs[k].polar1 = 1.3 + 0.2 * k;
  }
  view.SetLinkPairVector(&pairs);
  // The view asks the owner which pair is current, so this alone decides which marker is white.
  owner.current = 2;
  Open(2, 1);
  Access::SetView(view, 0.0, 1.5, 1.0);
  const QImage frame = view.grabFramebuffer();
  testsupport::SaveScreenshot(frame, "sphere_view_mode2_pairs");
  // Pair markers are drawn 42 pixels square, larger than their 28 pixel pictures.
  EXPECT_EQ(pairs[0].markRect1.size(), QSize(42, 42));
  EXPECT_TRUE(Near(frame.pixelColor(pairs[0].markRect1.center()), Qt::black));
  EXPECT_TRUE(Near(frame.pixelColor(pairs[2].markRect1.center()), Qt::white));  // the current pair
  // Each pair's number right of its cross: tens, then units.
  for (int k = 0; k < 3; ++k) {
    double cx, cy;
    ProjectToPixel(cx, cy, pairs[k].lon1, pairs[k].polar1, view.ShownView());
    const int y = static_cast<int>(cy);
    // The two samples are one digit width, 10 pixels, apart. The number shown is the index from 0:
    // pair 1 reads 01, with the units digit in (25, 0, 230), and pair 2 uses the current picture,
    // (50, 200, 205).
    EXPECT_TRUE(Near(frame.pixelColor(static_cast<int>(cx + 36), y), DigitColour(0, k == 2))) << k;
    EXPECT_TRUE(Near(frame.pixelColor(static_cast<int>(cx + 46), y), DigitColour(k, k == 2))) << k;
  }

  const QRect mark = pairs[1].markRect1;
  QTest::mousePress(&view, Qt::LeftButton, Qt::NoModifier, mark.center());
  EXPECT_EQ(owner.current, 1);
  Move(mark.center() + QPoint(-30, 25));
  QTest::mouseRelease(&view, Qt::LeftButton, Qt::NoModifier, mark.center() + QPoint(-30, 25));
  double lon, polar;
  // 21 is half of the 42 pixel marker; as with hot spots, the moved centre counts.
  DirectionAt(QPoint(mark.left() + 21 - 30, mark.top() + 21 + 25), lon, polar);
  EXPECT_DOUBLE_EQ(pairs[1].lon1, lon);
  EXPECT_DOUBLE_EQ(pairs[1].polar1, polar);
  // The view shows side 1, so the drag must leave the other side's position alone.
  EXPECT_EQ(pairs[1].lon0, 0.0);
  EXPECT_EQ(owner.changes, 0);  // the dialog is not told
}

TEST_F(SphereViewTest, TextureFollowsThePanoramaWhenTold) {
  TagPanoItem item;
  view.SetPanoItem(&item);
  Open(0);
  Access::SetView(view, 0.0, kHalfPi, 1.0);
  EXPECT_TRUE(Near(view.grabFramebuffer().pixelColor(320, 240), ColourAt(0.0, kHalfPi)));
  panorama.fill(QColor(90, 10, 200));
  // The picture in memory has changed but the texture has not: a repaint alone still shows the old
  // panorama.
  EXPECT_TRUE(Near(view.grabFramebuffer().pixelColor(320, 240), ColourAt(0.0, kHalfPi)));
  view.UpdateImage();
  EXPECT_TRUE(Near(view.grabFramebuffer().pixelColor(320, 240), QColor(90, 10, 200)));
  // A new picture of another size takes the texture's place as a whole.
  panorama = TestPanorama(512);
  // The view kept the address of the panorama, so assigning a new image to the same object needs
  // no second SetImage.
  view.UpdateImage();
  EXPECT_TRUE(Near(view.grabFramebuffer().pixelColor(320, 240), ColourAt(0.0, kHalfPi)));
}

TEST_F(SphereViewTest, ResizeBelowTheSmallestSizeIsIgnored) {
  QImage wide = TestPanorama(4096);
  view.SetImage(&owner, &wide, markers.pointers, 0, 0);
  TagPanoItem item;
  view.SetPanoItem(&item);
  view.resize(640, 480);
  view.show();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Access::ViewSize(view) == QSize(640, 480); }, 5000));
  // About 2.04, so the zoom of 2.0 set next is within the limit.
  EXPECT_NEAR(Access::MaxZoom(view), 4096 / (640 * kPi), 1e-12);
  Access::SetView(view, 0.0, kHalfPi, 2.0);
  // One size is narrow, one is low and one is both; the view must go on with the last size it
  // accepted.
  for (QSize small : {QSize(320, 400), QSize(700, 240), QSize(200, 100)}) {
    view.resize(small);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return view.size() == small; }, 5000));
    // Lets resize handling still in the queue run first, so the unchanged size is not read too
    // early.
    QCoreApplication::processEvents();
    EXPECT_EQ(Access::ViewSize(view), QSize(640, 480));
  }
  view.resize(800, 600);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Access::ViewSize(view) == QSize(800, 600); }, 5000));
  EXPECT_NEAR(Access::MaxZoom(view), 4096 / (800 * kPi), 1e-12);
  // The limit falls to about 1.63 at 800 pixels, below the stored 2.0.
  EXPECT_DOUBLE_EQ(Access::ViewZoom(view), Access::MaxZoom(view));  // limited to the new largest zoom
}

TEST_F(SphereViewTest, EmptyViewsShowOnlyTheClearColour) {
  // No record, then a record but no panorama, then marker pictures missing.
  Open(0);
  EXPECT_TRUE(Near(view.grabFramebuffer().pixelColor(320, 240), kClearColour));
  TagPanoItem item;
  item.photos.resize(1);
  item.photos[0].sphere_x = 0.0;
  item.photos[0].sphere_y = kHalfPi;
  view.SetPanoItem(&item);
  // The photo lies in the initial view direction, so its marker covers the centre pixel and hides
  // the panorama there.
  EXPECT_TRUE(Near(view.grabFramebuffer().pixelColor(320, 240), Qt::magenta));
  view.SetPanoItem(nullptr);
  EXPECT_TRUE(Near(view.grabFramebuffer().pixelColor(320, 240), kClearColour));
  QTest::mousePress(&view, Qt::LeftButton, Qt::NoModifier, QPoint(320, 240));
  // With no record there is nothing to turn, and the press is ignored.
  EXPECT_FALSE(Access::Rotating(view));

  // This view has a record with a photo but never got SetImage, so it has neither panorama nor
  // marker pictures.
  HotSpotWidget bare;
  bare.SetPanoItem(&item);
  bare.resize(400, 300);
  bare.show();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return bare.isValid(); }, 5000));
  EXPECT_TRUE(Near(bare.grabFramebuffer().pixelColor(200, 150), kClearColour));

  HotSpotWidget noMarkers;
  QImage none;
  // Mixes null pointers with images that hold no pixels; both must be skipped, leaving the
  // panorama visible where the photo's marker would be.
  noMarkers.SetImage(&owner, &panorama, {&none, nullptr, &none, &none, nullptr, nullptr, nullptr, nullptr, nullptr},
                     0, 0);
  noMarkers.SetPanoItem(&item);
  noMarkers.resize(400, 300);
  noMarkers.show();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return noMarkers.isValid(); }, 5000));
  EXPECT_TRUE(Near(noMarkers.grabFramebuffer().pixelColor(200, 150), ColourAt(0.0, kHalfPi)));
}

TEST_F(SphereViewTest, WheelStaysBetweenHalfAndTheLargestZoom) {
  TagPanoItem item;
  view.SetPanoItem(&item);
  Open(0);
  // The quotient of the resize test would give 1024 / (640 * pi), about 0.51; the largest zoom is
  // 1.0 instead, so a small panorama can still be seen at normal size.
  EXPECT_DOUBLE_EQ(Access::MaxZoom(view), 1.0);  // 1024 pixels in 640
  // Only the width of the panorama matters for the largest zoom.
  HotSpotWidget unshown;
  QImage strip(8192, 1, QImage::Format_RGB888);
  unshown.SetImage(&owner, &strip, markers.pointers, 0, 0);
  unshown.SetPanoItem(&item);
  EXPECT_NEAR(Access::MaxZoom(unshown), 2.47, 0.005);
  // sendEvent delivers the event at once, even to a widget that was never shown, so the zoom can
  // be read right after. A delta of 120 is one notch of a common wheel.
  auto wheel = [&](HotSpotWidget& target, int delta) {
    QWheelEvent event(QPointF(200, 200), QPointF(200, 200), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(&target, &event);
  };
  wheel(unshown, 120);
  EXPECT_DOUBLE_EQ(Access::ViewZoom(unshown), 1.1);
  // More notches than the range needs, so the zoom runs into its limit and has to stay there; the
  // same holds downwards.
  for (int i = 0; i < 30; ++i) wheel(unshown, 120);
  EXPECT_DOUBLE_EQ(Access::ViewZoom(unshown), Access::MaxZoom(unshown));
  for (int i = 0; i < 30; ++i) wheel(unshown, -120);
  EXPECT_DOUBLE_EQ(Access::ViewZoom(unshown), 0.5);
  wheel(unshown, 0);
  EXPECT_DOUBLE_EQ(Access::ViewZoom(unshown), 0.5);
  unshown.SetPanoItem(nullptr);
  wheel(unshown, 120);
  EXPECT_DOUBLE_EQ(Access::ViewZoom(unshown), 0.5);  // no record: ignored
}

TEST_F(SphereViewTest, ShaderBuildIsJudgedByItsStatus) {
  Open(0);
  // LoadShaders works on the current context, so the view's context is bound here and stays bound
  // until both programs are deleted.
  view.makeCurrent();
  const char good[] = "void main() { gl_Position = vec4(0.0); }\n";
  const char goodFragment[] = "void main() { gl_FragColor = vec4(1.0); }\n";
  // Uses an undeclared name, so it fails to compile in either place; each of the two shaders has
  // to be judged.
  const char bad[] = "void main() { gl_Position = undefined_name; }\n";
  const GLuint program = LoadShaders(good, goodFragment);
  EXPECT_NE(program, 0u);
  EXPECT_EQ(LoadShaders(bad, goodFragment), 0u);
  EXPECT_EQ(LoadShaders(good, bad), 0u);
  // A shader that compiles with a warning in its log is good.
  const char warned[] = "void main() { vec4 unset; gl_FragColor = unset; }\n";
  const GLuint warnedProgram = LoadShaders(good, warned);
  EXPECT_NE(warnedProgram, 0u);
  QOpenGLContext::currentContext()->functions()->glDeleteProgram(program);
  QOpenGLContext::currentContext()->functions()->glDeleteProgram(warnedProgram);
  view.doneCurrent();
  // Must return 0 rather than make OpenGL calls that have no context to go to.
  EXPECT_EQ(LoadShaders(good, goodFragment), 0u);  // no current context

  // Without a program the view shows the clear colour only.
  TagPanoItem item;
  view.SetPanoItem(&item);
  EXPECT_FALSE(Near(view.grabFramebuffer().pixelColor(320, 240), kClearColour));
  // Kept so that the view gets its own program back at the end, since SetProgram only replaces the
  // handle.
  const GLuint built = Access::Program(view);
  Access::SetProgram(view, 0);
  EXPECT_TRUE(Near(view.grabFramebuffer().pixelColor(320, 240), kClearColour));
  Access::SetProgram(view, built);
}

}  // namespace
