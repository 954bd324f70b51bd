// The sphere view's geometry without GL: the transforms, the view search,
// the projection matrix, the mesh, marker layout, hit tests and drags.
#include "apps/quillane/SphereViewMath.h"

#include <gtest/gtest.h>

#include <glm/vec4.hpp>

#include <cmath>

#include "apps/quillane/PixelQuad.h"
#include "apps/quillane/tests/SphereAngles.h"
#include "apps/quillane/WheelZoom.h"

namespace {

constexpr double kSphereViewMathPi = 3.141592653589793;

using spheretest::AngleBetween;

// The view's longitude and polar angle, its roll, two further angles and the zoom. The transforms
// take the zoom, or its inverse, ahead of the angles, not last as here.
struct ViewCase {
  double psi, thetaV, rho, alpha, tau, zoom;
};

const ViewCase kViews[] = {
    {0.0, kHalfPi, 0.0, 0.0, 0.0, 1.0},   {1.2, 1.0, 0.0, 0.0, 0.0, 0.5},  {-2.5, 2.6, 0.3, 0.0, 0.0, 2.4},
    {3.0, 0.2, -0.7, 1.1, 0.25, 1.3},     {-0.4, 2.95, 1.9, -2.0, -0.4, 0.8}, {2.2, kHalfPi, 0.0, 0.6, 0.1, 1.0},
};

// Projects a grid of directions and maps each result back. PanoFromRela takes the inverse of the
// zoom that RelaFromPano takes.
TEST(SphereViewTransforms, PanoFromRelaInvertsRelaFromPano) {
  int checked = 0;
  for (const ViewCase& v : kViews)
    for (double lon = -3.0; lon <= 3.1; lon += 0.37)
      for (double polar = 0.05; polar < kSphereViewMathPi; polar += 0.23) {
        double rx, ry;
        RelaFromPano(rx, ry, lon, polar, v.zoom, v.psi, v.thetaV, v.rho, v.alpha, v.tau);
        // A direction behind the eye has no position to map back from.
        if (rx == kBehindEye) continue;
        double lon2, polar2;
        PanoFromRela(lon2, polar2, rx, ry, 1.0 / v.zoom, v.psi, v.thetaV, v.rho, v.alpha, v.tau);
        // Compares the angle between the directions, not their coordinates: longitudes may differ
        // by a full turn, and near a pole a large difference in longitude is a tiny one in
        // direction.
        ASSERT_LT(AngleBetween(lon, polar, lon2, polar2), 1e-9)
            << "view " << v.psi << "/" << v.thetaV << " roll " << v.rho << " direction " << lon << "," << polar;
        ++checked;
      }
  // Makes sure the skipping above hasn't emptied the test; the loops try 1428 directions in all.
  EXPECT_GT(checked, 300);
}

TEST(SphereViewTransforms, DirectionBehindTheEyeIsFarAway) {
  double rx = 0, ry = 0;
  // The opposite direction is half a turn on in longitude with the polar angle mirrored, pi - 1.2.
  RelaFromPano(rx, ry, 0.3 + kSphereViewMathPi, kSphereViewMathPi - 1.2, 1.0, 0.3, 1.2, 0, 0, 0);  // straight behind
  EXPECT_EQ(rx, 100000.0);
  EXPECT_EQ(ry, 100000.0);
  RelaFromPano(rx, ry, 0.3 + kHalfPi + 0.01, kHalfPi, 1.0, 0.3, kHalfPi, 0.5, 0.2, 0.1);
  EXPECT_EQ(rx, 100000.0);
  // The view direction itself is the centre.
  RelaFromPano(rx, ry, 0.3, 1.2, 1.7, 0.3, 1.2, 0, 0, 0);
  // The centre stays at zero whatever the zoom, here 1.7.
  EXPECT_NEAR(rx, 0.0, 1e-12);
  EXPECT_NEAR(ry, 0.0, 1e-12);
}

TEST(SphereViewTransforms, ScreenAxesFollowTheView) {
  // Looking north along the horizon, a direction to the right has a smaller
  // longitude (the image runs from +pi at its left edge to -pi at its right)
  // and one above has a smaller polar angle.
  double rx, ry;
  RelaFromPano(rx, ry, -0.2, kHalfPi, 1.0, 0.0, kHalfPi, 0, 0, 0);
  EXPECT_GT(rx, 0.0);
  EXPECT_NEAR(ry, 0.0, 1e-12);
  RelaFromPano(rx, ry, 0.0, 1.3, 1.0, 0.0, kHalfPi, 0, 0, 0);
  EXPECT_NEAR(rx, 0.0, 1e-12);
  // At zoom 1 the relative position is the tangent of the angle off the axis: 0.271 rad up gives
  // about 0.278.
  EXPECT_NEAR(ry, std::tan(kHalfPi - 1.3), 1e-12);
}

// One relative unit is half the larger side, 320 pixels here, on both axes, with y pointing up.
// From the centre (319.5, 239.5) the position (1, 0.5) goes 320 right and 160 up, to (639.5,
// 79.5).
TEST(SphereViewTransforms, PixelAndRelativePositions) {
  double ox, oy, rx, ry;
  OrgFromRela(ox, oy, 0.0, 0.0, 640, 480);
  EXPECT_DOUBLE_EQ(ox, 319.5);
  EXPECT_DOUBLE_EQ(oy, 239.5);
  OrgFromRela(ox, oy, 1.0, 0.5, 640, 480);
  EXPECT_DOUBLE_EQ(ox, 639.5);
  EXPECT_DOUBLE_EQ(oy, 79.5);
  RelaFromOrg(rx, ry, 639.5, 79.5, 640, 480);
  EXPECT_DOUBLE_EQ(rx, 1.0);
  EXPECT_DOUBLE_EQ(ry, 0.5);
}

// A grab at one relative position, the mouse then at another: the search
// brings the grabbed direction under the mouse.
struct AimCase {
  double yaw, polar, zoom, fromX, fromY, toX, toY;
};

TEST(SphereViewSearch, GrabbedDirectionFollowsTheMouse) {
  const AimCase cases[] = {
      {0.0, kHalfPi, 1.0, 0.1, 0.05, 0.16, 0.02},   {2.0, 1.2, 0.5, -0.3, 0.2, -0.25, 0.27},
      {-1.0, 2.2, 2.4, 0.0, 0.0, 0.02, -0.03},      {1.5, 1.0, 1.0, 0.2, 0.2, 0.2, 0.2},
      // Looking almost straight up or down.
      {3.0, 0.08, 1.0, 0.0, -0.1, 0.01, -0.13},     {-2.5, 3.05, 1.0, 0.02, 0.1, 0.025, 0.14},
      {0.7, 0.05, 1.0, 0.0, -0.3, 0.01, -0.3},
  };
  for (const AimCase& c : cases) {
    double grabLon, grabPolar;
    // The grabbed direction is taken from the view before the move, at the place of the press.
    PanoFromRela(grabLon, grabPolar, c.fromX, c.fromY, 1.0 / c.zoom, c.yaw, c.polar, 0, 0, 0);
    double yaw = c.yaw, polar = c.polar, lon, seen;
    // The yaw and polar variables go in as the old view and come out as the one found, which is
    // why they are copies of the case's values.
    CalcuAimSphPnt(yaw, polar, lon, seen, grabLon, grabPolar, c.toX, c.toY, c.zoom, c.fromX, c.fromY);
    double lonAt, polarAt;
    // Looks through the new view at the mouse. The tolerance of 1e-3 rad is about a third of a
    // pixel at the centre of a 640-pixel view at zoom 1.
    PanoFromRela(lonAt, polarAt, c.toX, c.toY, 1.0 / c.zoom, yaw, polar, 0, 0, 0);
    EXPECT_LT(AngleBetween(lonAt, polarAt, grabLon, grabPolar), 1e-3)
        << "view " << c.yaw << "," << c.polar << " now " << yaw << "," << polar;
    // The view must keep 0.001 rad away from both poles, where the longitude is undefined.
    EXPECT_GE(polar, 0.001);
    EXPECT_LE(polar, kSphereViewMathPi - 0.001);
  }
}

TEST(SphereViewSearch, FollowsAMouseDragInSteps) {
  // A drag across a third of the view in small moves, as the events come.
  double yaw = 0.4, polar = 1.1;
  const double zoom = 1.0;
  double prevX = -0.2, prevY = 0.1;
  double grabLon, grabPolar;
  // Grabbed once, before the loop: every step is held against this same direction, so errors that
  // add up from step to step would show.
  PanoFromRela(grabLon, grabPolar, prevX, prevY, 1.0 / zoom, yaw, polar, 0, 0, 0);
  for (int step = 1; step <= 20; ++step) {
    const double x = -0.2 + 0.02 * step, y = 0.1 - 0.01 * step;
    double lon, seen;
    // Each search starts from the view the step before left behind, and from the mouse position
    // that belongs to it; prevX and prevY may move on only after the call.
    CalcuAimSphPnt(yaw, polar, lon, seen, grabLon, grabPolar, x, y, zoom, prevX, prevY);
    prevX = x;
    prevY = y;
    double lonAt, polarAt;
    PanoFromRela(lonAt, polarAt, x, y, 1.0 / zoom, yaw, polar, 0, 0, 0);
    ASSERT_LT(AngleBetween(lonAt, polarAt, grabLon, grabPolar), 1e-3) << "step " << step;
  }
}

TEST(SphereViewProjection, MatrixPutsDirectionsWhereTheMarkersGo) {
  const SphereView views[] = {{640, 480, 1.0, 0.0, kHalfPi}, {1056, 930, 0.5, 2.0, 0.9}, {400, 600, 2.0, -1.2, 2.5}};
  for (const SphereView& view : views) {
    const glm::mat4 mvp = SphereMvp(view);
    for (double dl : {-0.3, 0.0, 0.25})
      for (double dp : {-0.2, 0.0, 0.3}) {
        // Dividing by the zoom keeps the offsets at a similar place in the picture for every view.
        const double lon = view.yaw + dl / view.zoom, polar = view.polar + dp / view.zoom;
        // A point on the sphere of radius 100 that the mesh uses.
        const glm::vec4 p(100 * std::cos(lon) * std::sin(polar), 100 * std::sin(lon) * std::sin(polar),
                          100 * std::cos(polar), 1.0f);
        const glm::vec4 clip = mvp * p;
        // From device coordinates, -1 to 1 with y up, to pixels with y down.
        const double px = (clip.x / clip.w + 1) * view.width / 2, py = (1 - clip.y / clip.w) * view.height / 2;
        double cx, cy;
        ProjectToPixel(cx, cy, lon, polar, view);
        // Device 0 maps to the pixel edge 320 of a 640-pixel view, while ProjectToPixel counts
        // from pixel centres and gives 319.5 there.
        EXPECT_NEAR(px, cx + 0.5, 0.05) << view.width << " " << dl << " " << dp;
        EXPECT_NEAR(py, cy + 0.5, 0.05) << view.width << " " << dl << " " << dp;
      }
  }
}

TEST(SphereViewProjection, LargerViewSideSpansNinetyDegreesAtZoomOne) {
  const SphereView view{640, 480, 1.0, 0.0, kHalfPi};
  // Distance doesn't matter after the division by w, so a point at distance 1 serves as well as
  // one on the mesh.
  const glm::vec4 clip = SphereMvp(view) * glm::vec4(std::cos(kSphereViewMathPi / 4), std::sin(-kSphereViewMathPi / 4), 0.0f, 1.0f);
  EXPECT_NEAR(clip.x / clip.w, 1.0, 1e-4);  // 45 degrees right is the right edge
}

// 65 rings of 129 columns make 8385 vertices of five floats, x, y, z, u and v. The 64 * 128 quads
// take six indices each, 49152 in all.
TEST(SphereViewMesh, RingsColumnsAndTriangles) {
  const SphereMesh mesh = BuildSphereMesh();
  ASSERT_EQ(mesh.vertices.size(), 8385u * 5);
  ASSERT_EQ(mesh.indices.size(), 49152u);
  auto vertex = [&](int i, int j) { return &mesh.vertices[(i * 129 + j) * 5]; };
  for (int i : {0, 17, 64})
    for (int j : {0, 40, 128}) {
      const float* v = vertex(i, j);
      EXPECT_NEAR(std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]), 100.0, 1e-3);
      // The texture's u falls from 1 to 0 along a ring, as the longitude rises, and v grows from 0
      // at the top ring to 1 at the bottom one.
      EXPECT_FLOAT_EQ(v[3], static_cast<float>(1.0 - j / 128.0));
      EXPECT_FLOAT_EQ(v[4], static_cast<float>(i / 64.0));
    }
  // A vertex inside the mesh lies where its texture coordinate shows.
  const float* v = vertex(20, 40);
  // Works the longitude and polar angle back out of the position. For column 40 u is 0.6875, which
  // stands for longitude -0.375 pi.
  const double lon = std::atan2(v[1], v[0]), polar = std::acos(v[2] / 100.0);
  EXPECT_NEAR((kSphereViewMathPi - lon) / (2 * kSphereViewMathPi), v[3], 1e-4);
  EXPECT_NEAR(polar / kSphereViewMathPi, v[4], 1e-4);
  // The two seam columns (u 1 and u 0) meet at the seam and overlap there
  // by 2e-6 rad: column 128 lies a little past column 0.
  const double seam0 = std::atan2(vertex(30, 0)[1], vertex(30, 0)[0]);
  const double seam128 = std::atan2(vertex(30, 128)[1], vertex(30, 128)[0]);
  // Column 0 lies pi / 16384, about 0.00019 rad, beyond -pi, and atan2 reports that as just below
  // +pi. That makes it comparable with column 128, which comes to the same place from the other
  // side.
  EXPECT_NEAR(seam0, kSphereViewMathPi - kSphereViewMathPi / 16384, 1e-5);
  EXPECT_GT(seam128, seam0);
  EXPECT_LT(seam128 - seam0, 1e-5);
  const uint16_t first[6] = {0, 129, 1, 1, 129, 130};
  for (int k = 0; k < 6; ++k) EXPECT_EQ(mesh.indices[k], first[k]);
  const size_t last = mesh.indices.size() - 6;
  // The last quad starts at vertex 8254 and its far corner, a + 130, is 8384, the last vertex of
  // the mesh.
  const int a = 63 * 129 + 127;
  const int lastQuad[6] = {a, a + 129, a + 1, a + 1, a + 129, a + 130};
  for (int k = 0; k < 6; ++k) EXPECT_EQ(mesh.indices[last + k], lastQuad[k]);
}

// The width is 112 times the cosine of the angle from straight down, and the height takes that
// cosine twice. At three quarters of pi this gives 79.2 and 56, cut to 79 and 56; almost straight
// down the cut leaves 111, not 112.
TEST(SphereViewMarkers, LinkIconIsForeshortenedOnTheFloor) {
  const struct {
    double polar;
    int width, height;
  } cases[] = {{kThreeQuarterPi, 79, 56}, {kLinkIconMinPolar, 24, 5}, {kSphereViewMathPi - 0.001, 111, 111}};
  for (const auto& c : cases) {
    const QRect rect = LinkIconRect(300.7, 200.2, c.polar);
    EXPECT_EQ(rect.width(), c.width) << c.polar;
    EXPECT_EQ(rect.height(), c.height) << c.polar;
    // The half width is an integer division: 79 / 2 is 39, so the left edge is 261.7, cut to 261.
    EXPECT_EQ(rect.left(), static_cast<int>(300.7 - c.width / 2));
    EXPECT_EQ(rect.top(), static_cast<int>(200.2 - c.height / 2));
  }
}

TEST(SphereViewMarkers, LinkIconStandsAtItsSidesDirection) {
  TagPanoLink link;
  link.rot_0 = 0.3;
  link.rot_1 = -2.0;
  // The numbering crosses over: icon_y1 is the polar angle of side 0 and icon_y0 that of side 1.
  // The first view looks at polar 2.0 and the second at 2.2 accordingly.
  link.icon_y1 = 2.0;
  link.icon_y0 = 2.2;
  const SphereView view{640, 480, 0.5, -0.3, 2.0};
  PlaceLinkIcon(link, 0, view);
  // Halving both numbers accepts 318 as well as 319, since truncation can shift the centre by a
  // pixel.
  EXPECT_EQ(link.iconRect0.center().x() / 2, 319 / 2);  // straight ahead
  EXPECT_NEAR(link.iconRect0.center().y(), 239, 1);
  EXPECT_EQ(link.iconRect0.width(), static_cast<int>(112 * std::cos(kSphereViewMathPi - 2.0)));
  // Side 1 stands at longitude -rot_1 - pi, here 2 - pi, which is this view's yaw.
  const auto quads = PlaceLinkIcon(link, 1, SphereView{640, 480, 0.5, -kSphereViewMathPi + 2.0, 2.2});
  ASSERT_EQ(quads.size(), 1u);
  EXPECT_EQ(quads[0].slot, kSlotLinkIcon);
  EXPECT_NEAR(link.iconRect1.center().x(), 319, 1);
  EXPECT_EQ(quads[0].right, link.iconRect1.right());
}

TEST(SphereViewMarkers, SquareMarkersTruncateTowardZero) {
  const QRect rect = SquareMarkerRect(100.9, -3.5, 28);
  EXPECT_EQ(rect.left(), 86);
  // Truncation gives -17 where rounding down would give -18. The bottom is then -17 + 28 - 1 = 10,
  // as QRect's edges are inclusive.
  EXPECT_EQ(rect.top(), -17);  // (int)(-17.5)
  EXPECT_EQ(rect.right(), 113);
  EXPECT_EQ(rect.bottom(), 10);
}

TEST(SphereViewMarkers, PairMarkersCarryTheirTwoDigitNumber) {
  std::vector<TagLinkPair> pairs(13);
  const SphereView view{640, 480, 1.0, 0.5, 1.4};
  for (TagLinkPair& pair : pairs) {
    pair.lon1 = 0.5;
    pair.polar1 = 1.4;  // the view centre, where a new pair starts
  }
  pairs[12].lon1 = 0.4;
  const auto quads = PlacePairMarkers(pairs, 1, 12, view);
  // Three quads a pair, in order: the cross, the tens digit, the ones digit. Pair 12 therefore
  // starts at quad 36.
  ASSERT_EQ(quads.size(), 39u);
  double cx, cy;
  ProjectToPixel(cx, cy, 0.5, 1.4, view);
  // The first pair: its cross and "00" in the plain pictures.
  EXPECT_EQ(pairs[0].markRect1, QRect(static_cast<int>(cx - 21), static_cast<int>(cy - 21), 42, 42));
  // Only the rectangle of the side being placed is set.
  EXPECT_TRUE(pairs[0].markRect0.isNull());
  EXPECT_EQ(quads[0].slot, kSlotCross);
  EXPECT_EQ(quads[1].slot, kSlotDigits);
  EXPECT_EQ(quads[1].left, static_cast<int>(cx + 31));
  EXPECT_EQ(quads[1].right, quads[1].left + 10);
  EXPECT_EQ(quads[1].top, static_cast<int>(cy - 8));
  EXPECT_EQ(quads[1].bottom, quads[1].top + 15);
  EXPECT_FLOAT_EQ(quads[1].u0, 0.0f);
  EXPECT_EQ(quads[2].left, static_cast<int>(cx + 41));
  // The current pair, number 12: "1" then "2" in the current pictures.
  ProjectToPixel(cx, cy, 0.4, 1.4, view);
  EXPECT_EQ(quads[36].slot, kSlotCrossCurrent);
  EXPECT_EQ(quads[37].slot, kSlotDigitsCurrent);
  // The digit picture holds ten digits side by side, each a tenth of its width, so "1" spans u 0.1
  // to 0.2.
  EXPECT_FLOAT_EQ(quads[37].u0, 0.1f);
  EXPECT_FLOAT_EQ(quads[37].u1, 0.2f);
  EXPECT_FLOAT_EQ(quads[38].u0, 0.2f);
  EXPECT_EQ(quads[38].left, static_cast<int>(cx + 41));
  EXPECT_EQ(quads[36].right - quads[36].left + 1, 42);
}

TEST(SphereViewMarkers, HotSpotsTakeTheirSelectedPictures) {
  TagPanoItem item;
  item.photos.resize(2);
  item.infos.resize(2);
  item.photos[1].sphere_x = 0.2;
  item.photos[1].sphere_y = 1.5;
  item.infos[0].sphere_x = 0.3 + kSphereViewMathPi;  // behind the eye
  item.infos[0].sphere_y = 1.5;
  const auto quads = PlaceHotSpots(item, 1, 1, 28, SphereView{640, 480, 1.0, 0.0, kHalfPi});
  // The marker behind the eye still gets its quad, so the quads keep the order of the lists.
  ASSERT_EQ(quads.size(), 4u);
  EXPECT_EQ(quads[0].slot, kSlotPhoto);
  EXPECT_EQ(quads[1].slot, kSlotPhotoSelected);
  EXPECT_EQ(quads[2].slot, kSlotInfo);
  EXPECT_EQ(quads[3].slot, kSlotInfoSelected);
  EXPECT_EQ(item.photos[1].iconRect.width(), 28);
  // The 100000 that stands for behind the eye, times 320 pixels a unit, puts the marker some 32
  // million pixels away, where no click can reach it.
  EXPECT_GT(item.infos[0].iconRect.left(), 1000000);  // far outside the view
}

TEST(SphereViewHits, PhotoWinsOverTextAndEdgesCount) {
  TagPanoItem item;
  item.photos.resize(2);
  item.infos.resize(1);
  item.photos[0].iconRect = QRect(0, 0, 10, 10);
  item.photos[1].iconRect = QRect(100, 100, 28, 28);
  item.infos[0].iconRect = QRect(110, 110, 28, 28);
  // The photo covers the pixels 100 to 127 and the text 110 to 137. Both contain (115, 115) and
  // (127, 127), and there the photo is reported; (128, 128) is the first diagonal pixel that
  // belongs to the text alone.
  const struct {
    QPoint pos;
    int photo, info;
  } cases[] = {{{115, 115}, 1, -1}, {{127, 127}, 1, -1}, {{128, 128}, -1, 0}, {{137, 137}, -1, 0},
               {{138, 137}, -1, -1}, {{100, 100}, 1, -1}, {{99, 100}, -1, -1}, {{9, 0}, 0, -1}};
  for (const auto& c : cases) {
    int photo, info;
    HitHotSpot(item, c.pos, photo, info);
    EXPECT_EQ(photo, c.photo) << c.pos.x() << "," << c.pos.y();
    EXPECT_EQ(info, c.info) << c.pos.x() << "," << c.pos.y();
  }
  EXPECT_FALSE(MarkerHit(QRect(), QPoint(0, 0)));  // a marker never drawn
}

TEST(SphereViewLinkDrag, IconStaysOnTheFloorAndTurnsTheLink) {
  // Side 0 stores the negated longitude, and side 1 the same less half a turn. A polar angle above
  // the allowed range, such as 1.2 or 0.3, is held at kLinkIconMinPolar, while the turn still
  // follows the mouse.
  const struct {
    int side;
    double lon, polar, rot, icon;
  } cases[] = {{0, 0.4, 2.0, -0.4, 2.0},
               {0, -1.0, 1.2, 1.0, kLinkIconMinPolar},
               {1, 0.4, 2.5, -0.4 - kSphereViewMathPi, 2.5},
               {1, 2.0, 0.3, -2.0 - kSphereViewMathPi, kLinkIconMinPolar}};
  for (const auto& c : cases) {
    TagPanoLink link;
    DragLinkIcon(link, c.side, c.lon, c.polar);
    EXPECT_DOUBLE_EQ(c.side == 0 ? link.rot_0 : link.rot_1, c.rot);
    EXPECT_DOUBLE_EQ(c.side == 0 ? link.icon_y1 : link.icon_y0, c.icon);
    EXPECT_DOUBLE_EQ(c.side == 0 ? link.rot_1 : link.rot_0, kHalfPi);  // the other side stays
    EXPECT_DOUBLE_EQ(c.side == 0 ? link.icon_y0 : link.icon_y1, kThreeQuarterPi);
  }
}

TEST(SphereViewZoom, WheelStepsStayInRange) {
  const double maxZoom = MaxZoomFor(8192, 1056);
  EXPECT_NEAR(maxZoom, 2.469, 0.001);
  // An image too small for any magnification, or one of width 0, still allows zoom 1.
  EXPECT_DOUBLE_EQ(MaxZoomFor(1024, 1056), 1.0);
  EXPECT_DOUBLE_EQ(MaxZoomFor(0, 1056), 1.0);
  double zoom = 1.0;
  // Twenty steps of 1.1 multiply to about 6.7, enough to run into either end of the range.
  for (int i = 0; i < 20; ++i) zoom = WheelZoom(zoom, 120, 0.5, maxZoom);
  EXPECT_DOUBLE_EQ(zoom, maxZoom);
  for (int i = 0; i < 20; ++i) zoom = WheelZoom(zoom, -120, 0.5, maxZoom);
  EXPECT_DOUBLE_EQ(zoom, 0.5);
  EXPECT_DOUBLE_EQ(WheelZoom(1.0, 120, 0.5, maxZoom), 1.1);
  // A delta of -1 makes the same full step as -120: the sign decides, not the size. A delta of 0
  // leaves the zoom alone.
  EXPECT_DOUBLE_EQ(WheelZoom(1.0, -1, 0.5, maxZoom), 1.0 / 1.1);
  EXPECT_DOUBLE_EQ(WheelZoom(0.7, 0, 0.5, maxZoom), 0.7);
}

TEST(GlPixelQuads, CornersBecomeDeviceCoordinates) {
  PixelQuad quad;
  quad.left = 0;
  quad.top = 0;
  quad.right = 320;
  quad.bottom = 480;
  quad.u0 = 0.3f;
  quad.u1 = 0.4f;
  float v[16];
  PixelQuadVertices(quad, 640, 480, v);
  // Four vertices of x, y, u and v, in triangle strip order: top left, bottom left, top right,
  // bottom right. The right edge 320 is half of 640 and becomes 0, and the top row becomes y = 1
  // with v = 0.
  const float expected[16] = {-1, 1, 0.3f, 0, -1, -1, 0.3f, 1, 0, 1, 0.4f, 0, 0, -1, 0.4f, 1};
  for (int i = 0; i < 16; ++i) EXPECT_FLOAT_EQ(v[i], expected[i]) << i;
}

}  // namespace
