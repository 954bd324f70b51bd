/*
 * Converts between panorama directions, relative positions and pixels, and lays out the sphere
 * view's markers with the result. RelaFromPano and PanoFromRela undo each other; ProjectToPixel
 * chains the first with OrgFromRela, and the Place functions turn its pixels into rectangles
 * stored in the records. Hit tests read those rectangles, so they answer for the last layout, not
 * for a view changed since. SphereMvp has to follow the same projection as RelaFromPano, or
 * markers drift off the picture drawn on the mesh.
 */
#include "apps/quillane/SphereViewMath.h"

#include <glm/gtc/matrix_transform.hpp>

#include <algorithm>
#include <cmath>

namespace {

constexpr double kPi = 3.141592653589793;
// Polar range the view search tries.
constexpr double kSearchPolarMargin = 0.001;
// In radians, about 0.03 degrees.
constexpr double kSearchMinStep = 0.0005;
// Width of the link icon at the floor straight below the eye.
constexpr double kLinkIconSpan = 112.0;
// Pair numbers: two digits right of the cross, each 10 x 15 pixels.
constexpr int kDigitWidth = 10;
constexpr int kDigitHeight = 15;

MarkerQuad QuadOf(const QRect& rect, int slot) {
  MarkerQuad quad;
  quad.left = rect.left();
  quad.top = rect.top();
  quad.right = rect.right();
  quad.bottom = rect.bottom();
  quad.slot = slot;
  return quad;
}

MarkerQuad DigitQuad(double x, double cy, int digit, int slot) {
  MarkerQuad quad;
  quad.left = static_cast<int>(x);
  quad.right = quad.left + kDigitWidth;
  quad.top = static_cast<int>(cy - 8);
  quad.bottom = quad.top + kDigitHeight;
  quad.slot = slot;
  // The digit picture is ten equal columns, so digit 3 takes u from 0.3 to 0.4.
  quad.u0 = static_cast<float>(digit / 10.0);
  quad.u1 = static_cast<float>(digit / 10.0 + 0.1);
  return quad;
}

}  // namespace

// Turns the direction's unit vector by -alpha, tilts it by tau, then turns it by alpha - psi,
// which leaves the view's yaw along x3. With tau 0 the two turns add up to -psi and alpha has no
// effect.
void RelaFromPano(double& rx, double& ry, double lon, double polar, double k, double psi, double thetaV,
                  double rho, double alpha, double tau) {
  const double px = std::cos(lon) * std::sin(polar);
  const double py = std::sin(lon) * std::sin(polar);
  const double pz = std::cos(polar);
  const double x1 = px * std::cos(alpha) + py * std::sin(alpha);
  const double y1 = py * std::cos(alpha) - px * std::sin(alpha);
  const double x2 = x1 * std::cos(tau) + pz * std::sin(tau);
  const double z2 = pz * std::cos(tau) - x1 * std::sin(tau);
  const double turn = alpha - psi;
  const double x3 = x2 * std::cos(turn) - y1 * std::sin(turn);
  const double y3 = y1 * std::cos(turn) + x2 * std::sin(turn);
  // The divisor is the cosine of the angle between the direction and the view axis: 1 at the view
  // centre, negative behind the eye.
  const double f = k / (std::cos(thetaV) * z2 + std::sin(thetaV) * x3);
  // Negated so that a NaN also takes this branch.
  if (!(f > 0.0)) {
    rx = ry = kBehindEye;
    return;
  }
  // The part pointing up in the image. In a level view (thetaV = pi/2) at zoom 1, a direction 45
  // degrees above the axis has u and cosine both 0.707, so ry is 1.
  const double u = std::sin(thetaV) * z2 - std::cos(thetaV) * x3;
  rx = -(y3 * std::cos(rho) - u * std::sin(rho)) * f;
  ry = (u * std::cos(rho) + y3 * std::sin(rho)) * f;
}

// Takes the steps of RelaFromPano in reverse: a and b undo the roll and zoom on an image plane at
// distance 1, then the turns are undone. The vector is not of unit length, which does no harm
// because atan2 uses only ratios.
void PanoFromRela(double& lon, double& polar, double rx, double ry, double k, double psi, double thetaV,
                  double rho, double alpha, double tau) {
  const double a = k * (ry * std::sin(rho) - rx * std::cos(rho));
  const double b = k * (ry * std::cos(rho) + rx * std::sin(rho));
  const double x3 = std::sin(thetaV) - b * std::cos(thetaV);
  const double z2 = b * std::sin(thetaV) + std::cos(thetaV);
  const double y3 = a;
  const double turn = alpha - psi;
  const double x2 = x3 * std::cos(turn) + y3 * std::sin(turn);
  const double y1 = y3 * std::cos(turn) - x3 * std::sin(turn);
  const double x1 = x2 * std::cos(tau) - z2 * std::sin(tau);
  const double z = z2 * std::cos(tau) + x2 * std::sin(tau);
  const double x = x1 * std::cos(alpha) - y1 * std::sin(alpha);
  const double y = y1 * std::cos(alpha) + x1 * std::sin(alpha);
  lon = std::atan2(y, x);
  polar = std::atan2(std::sqrt(x * x + y * y), z);
}

// Whole coordinates are pixel centres, hence the size minus one. For 1056 x 930, m is 528 and the
// view centre (527.5, 464.5), so rx = 1 lands on 1055.5.
void OrgFromRela(double& ox, double& oy, double rx, double ry, int width, int height) {
  const double m = std::max(width, height) / 2.0;
  ox = rx * m + (width - 1) / 2.0;
  oy = (height - 1) / 2.0 - ry * m;
}

void RelaFromOrg(double& rx, double& ry, double ox, double oy, int width, int height) {
  const double m = std::max(width, height) / 2.0;
  rx = (ox - (width - 1) / 2.0) / m;
  ry = ((height - 1) / 2.0 - oy) / m;
}

// Each pass tries the start and its eight neighbours at the current step, moves to the one whose
// seen direction is nearest the target, and halves the step. A first step of 0.1 gives eight
// passes, the last at about 0.0008. An unmoved mouse gives step 0 and a single pass that leaves
// the view where it is.
void CalcuAimSphPnt(double& yaw, double& polar, double& lon, double& seenPolar, double lonT, double polarT,
                    double rx, double ry, double z, double prevRelX, double prevRelY) {
  double step = 4.0 * std::atan(std::hypot(rx - prevRelX, ry - prevRelY) / z);
  for (;;) {
    // Held fixed for the pass, since yaw and polar are overwritten as better candidates turn up.
    const double yaw0 = yaw, polar0 = polar;
    double best = 1e10;
    for (int i = -1; i <= 1; ++i) {
      for (int j = -1; j <= 1; ++j) {
        const double polarC = polar0 + i * step;
        const double yawC = yaw0 + j * step;
        if (polarC < kSearchPolarMargin || polarC > kPi - kSearchPolarMargin) continue;
        PanoFromRela(lon, seenPolar, rx, ry, 1.0 / z, yawC, polarC, 0, 0, 0);
        // Brings lon within half a turn of lonT, so that a target next to the seam is not judged a
        // full turn away: lon -3.1 against lonT 3.1 becomes 3.18. The result may therefore exceed
        // pi.
        lon = lonT + std::remainder(lon - lonT, 2.0 * kPi);
        const double error = (lon - lonT) * (lon - lonT) + (seenPolar - polarT) * (seenPolar - polarT);
        if (error < best) {
          best = error;
          yaw = yawC;
          polar = polarC;
        }
      }
    }
    step *= 0.5;
    if (!(step > kSearchMinStep)) break;
  }
}

void ProjectToPixel(double& cx, double& cy, double lon, double polar, const SphereView& view) {
  double rx, ry;
  RelaFromPano(rx, ry, lon, polar, view.zoom, view.yaw, view.polar, 0, 0, 0);
  // Directions at right angles to the view come out arbitrarily far, or
  // not at all for a broken record: put them where a behind-the-eye
  // direction goes, so that every marker rectangle stays in int range.
  if (!(std::fabs(rx) < kBehindEye && std::fabs(ry) < kBehindEye)) rx = ry = kBehindEye;
  // With m = 528 a behind-the-eye position comes to some 53 million pixels, well within int.
  OrgFromRela(cx, cy, rx, ry, view.width, view.height);
}

glm::mat4 SphereMvp(const SphereView& view) {
  const float w = static_cast<float>(view.width), h = static_cast<float>(view.height);
  // The tangent of half this angle is h / (larger side * zoom), which gives the same scale as
  // RelaFromPano followed by OrgFromRela. At zoom 1 the larger side spans 90 degrees.
  const float fovy = 2.0f * std::atan(h / ((std::max(w, h) + 0.001f) * static_cast<float>(view.zoom)));
  const glm::mat4 perspective = glm::perspective(fovy, w / h, 0.1f, 1000.0f);
  const float st = static_cast<float>(std::sin(view.polar)), ct = static_cast<float>(std::cos(view.polar));
  const float sp = static_cast<float>(std::sin(view.yaw)), cp = static_cast<float>(std::cos(view.yaw));
  // Rows of the turn R that brings the view direction to +x with the
  // zenith's side up, and of B, which looks along +x with +z up.
  const float r[4][4] = {{st * cp, st * sp, ct, 0}, {-sp, cp, 0, 0}, {-ct * cp, -ct * sp, st, 0}, {0, 0, 0, 1}};
  const float b[4][4] = {{0, -1, 0, 0}, {0, 0, 1, 0}, {-1, 0, 0, 0}, {0, 0, 0, 1}};
  glm::mat4 turn(1.0f), look(1.0f);
  for (int row = 0; row < 4; ++row)
    for (int col = 0; col < 4; ++col) {
      turn[col][row] = r[row][col];  // glm is column-major
      look[col][row] = b[row][col];
    }
  // Applied from right to left: the turn first, then the look along +x, then the perspective.
  return perspective * look * turn;
}

// The first and last columns lie at the same longitude but carry u = 1 and u = 0, so the texture
// is not squeezed backwards across the seam. u falls as longitude grows because longitude grows to
// the left in the view.
SphereMesh BuildSphereMesh() {
  SphereMesh mesh;
  mesh.vertices.reserve(kSphereRings * kSphereColumns * 5);
  const double nudge = kPi / 16384;
  for (int i = 0; i < kSphereRings; ++i) {
    const double theta = std::min(i * kPi / 64 - nudge, kPi - nudge);
    const double v = i / 64.0;
    for (int j = 0; j < kSphereColumns; ++j) {
      double phi = std::min(j * kPi / 64 - kPi - nudge, kPi - nudge);
      const double u = 1.0 - j / 128.0;
      // The seam columns reach just past the seam, so that no gap opens.
      if (j == 0) phi -= 1e-6;
      if (j == kSphereColumns - 1) phi += 1e-6;
      mesh.vertices.push_back(static_cast<float>(100 * std::cos(phi) * std::sin(theta)));
      mesh.vertices.push_back(static_cast<float>(100 * std::sin(phi) * std::sin(theta)));
      mesh.vertices.push_back(static_cast<float>(100 * std::cos(theta)));
      mesh.vertices.push_back(static_cast<float>(u));
      mesh.vertices.push_back(static_cast<float>(v));
    }
  }
  mesh.indices.reserve((kSphereRings - 1) * (kSphereColumns - 1) * 6);
  for (int ring = 0; ring < kSphereRings - 1; ++ring)
    for (int column = 0; column < kSphereColumns - 1; ++column) {
      const int a = ring * kSphereColumns + column;
      // Two triangles share the edge from a + 1 to the vertex below a. Ring 1, column 2 has a =
      // 131 and gives (131, 260, 132) and (132, 260, 261). The highest index is 8384, which fits
      // 16 bits.
      for (int index : {a, a + kSphereColumns, a + 1, a + 1, a + kSphereColumns, a + kSphereColumns + 1})
        mesh.indices.push_back(static_cast<uint16_t>(index));
    }
  return mesh;
}

QRect SquareMarkerRect(double cx, double cy, int side) {
  return QRect(static_cast<int>(cx - side / 2), static_cast<int>(cy - side / 2), side, side);
}

QRect LinkIconRect(double cx, double cy, double polar) {
  double c = std::cos(kPi - polar);
  // A NaN must not reach the int casts below, where it would be undefined; 0 gives an empty
  // rectangle instead.
  if (!std::isfinite(c)) c = 0.0;
  const int w = static_cast<int>(kLinkIconSpan * c);
  // Height shrinks with the square of c, so the icon flattens towards the horizon: 112 x 112
  // straight down, 24 x 5 at kLinkIconMinPolar.
  const int h = static_cast<int>(kLinkIconSpan * c * c);
  return QRect(static_cast<int>(cx - w / 2), static_cast<int>(cy - h / 2), w, h);
}

bool MarkerHit(const QRect& rect, const QPoint& pos) {
  // QRect::right() is left + width - 1, so a marker of side 42 at left 506 takes 506 to 547. An
  // empty rectangle has right below left and is never hit.
  return pos.x() >= rect.left() && pos.x() <= rect.right() && pos.y() >= rect.top() && pos.y() <= rect.bottom();
}

std::vector<MarkerQuad> PlaceHotSpots(TagPanoItem& item, int selPhoto, int selInfo, int markerSize,
                                      const SphereView& view) {
  std::vector<MarkerQuad> quads;
  double cx, cy;
  for (size_t k = 0; k < item.photos.size(); ++k) {
    TagLinkPhoto& photo = item.photos[k];
    ProjectToPixel(cx, cy, photo.sphere_x, photo.sphere_y, view);
    photo.iconRect = SquareMarkerRect(cx, cy, markerSize);
    quads.push_back(QuadOf(photo.iconRect, static_cast<int>(k) == selPhoto ? kSlotPhotoSelected : kSlotPhoto));
  }
  for (size_t k = 0; k < item.infos.size(); ++k) {
    TagLinkInfo& info = item.infos[k];
    ProjectToPixel(cx, cy, info.sphere_x, info.sphere_y, view);
    info.iconRect = SquareMarkerRect(cx, cy, markerSize);
    quads.push_back(QuadOf(info.iconRect, static_cast<int>(k) == selInfo ? kSlotInfoSelected : kSlotInfo));
  }
  return quads;
}

// Side 0 pairs rot_0 with icon_y1, and side 1 pairs rot_1 with icon_y0. DragLinkIcon stores by the
// same pairing and must change together with this. The longitude may leave -pi to pi, which the
// sines and cosines of the projection absorb.
void LinkIconDirection(const TagPanoLink& link, int side, double& lon, double& polar) {
  if (side == 0) {
    lon = -link.rot_0;
    polar = link.icon_y1;
  } else {
    lon = -kPi - link.rot_1;
    polar = link.icon_y0;
  }
}

std::vector<MarkerQuad> PlaceLinkIcon(TagPanoLink& link, int side, const SphereView& view) {
  double lon, polar, cx, cy;
  LinkIconDirection(link, side, lon, polar);
  ProjectToPixel(cx, cy, lon, polar, view);
  QRect& rect = side == 0 ? link.iconRect0 : link.iconRect1;
  rect = LinkIconRect(cx, cy, polar);
  return {QuadOf(rect, kSlotLinkIcon)};
}

std::vector<MarkerQuad> PlacePairMarkers(std::vector<TagLinkPair>& pairs, int side, int current,
                                         const SphereView& view) {
  constexpr int kCrossSide = 42;
  std::vector<MarkerQuad> quads;
  for (size_t k = 0; k < pairs.size(); ++k) {
    TagLinkPair& pair = pairs[k];
    const bool isCurrent = static_cast<int>(k) == current;
    double cx, cy;
    if (side == 0)
      ProjectToPixel(cx, cy, pair.lon0, pair.polar0, view);
    else
      ProjectToPixel(cx, cy, pair.lon1, pair.polar1, view);
    QRect& rect = side == 0 ? pair.markRect0 : pair.markRect1;
    rect = SquareMarkerRect(cx, cy, kCrossSide);
    quads.push_back(QuadOf(rect, isCurrent ? kSlotCrossCurrent : kSlotCross));
    const int digits = isCurrent ? kSlotDigitsCurrent : kSlotDigits;
    // Numbers start at 00 and repeat after 99: pairs 7 and 107 both show 07.
    const int number = static_cast<int>(k % 100);
    // The tens digit starts 10 pixels beyond the half side of 21, and the units digit one digit
    // width further.
    quads.push_back(DigitQuad(cx + kCrossSide / 2 + 10, cy, number / 10, digits));
    quads.push_back(DigitQuad(cx + kCrossSide / 2 + 20, cy, number % 10, digits));
  }
  return quads;
}

void HitHotSpot(const TagPanoItem& item, const QPoint& pos, int& photo, int& info) {
  photo = info = -1;
  for (size_t k = 0; k < item.photos.size(); ++k)
    if (MarkerHit(item.photos[k].iconRect, pos)) {
      photo = static_cast<int>(k);
      return;
    }
  for (size_t k = 0; k < item.infos.size(); ++k)
    if (MarkerHit(item.infos[k].iconRect, pos)) {
      info = static_cast<int>(k);
      return;
    }
}

void DragLinkIcon(TagPanoLink& link, int side, double lon, double polar) {
  // Keeps the icon below the horizon, where LinkIconRect gives it a positive size.
  polar = std::max(polar, kLinkIconMinPolar);
  if (side == 0) {
    link.rot_0 = -lon;
    link.icon_y1 = polar;
  } else {
    link.rot_1 = -lon - kPi;
    link.icon_y0 = polar;
  }
}

// The zoom at which one panorama pixel covers one view pixel at the centre, for a view at least as
// wide as high: the panorama has panoWidth / 2pi pixels per radian, the view zoom * viewWidth / 2.
// A width of 8192 in a view of 1056 gives about 2.47.
double MaxZoomFor(int panoWidth, int viewWidth) {
  return std::max(1.0, panoWidth / (viewWidth * kPi));
}
