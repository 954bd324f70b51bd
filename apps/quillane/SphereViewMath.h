// The geometry of the panorama sphere view, free of any GL: the mapping
// between panorama directions and screen positions, the search that turns
// the view under a dragged point, the sphere mesh, the view's projection
// matrix, where its markers go and which marker a position hits.
//
// Directions are (longitude, polar angle from the zenith) in radians.
// Relative positions are measured from the view centre in units of half the
// larger view dimension, y up; pixel positions are widget pixels, y down.
#pragma once

#include <QPoint>
#include <QRect>

#include <glm/mat4x4.hpp>

#include <cstdint>
#include <vector>

#include "apps/quillane/PixelQuad.h"
#include "apps/quillane/TourRecords.h"

// The relative position of a direction that lies behind the eye.
constexpr double kBehindEye = 100000.0;
// Lowest polar angle a dragged link icon may take (102.6 degrees).
constexpr double kLinkIconMinPolar = 1.790707812546182;
// The polar angle the view draws stays this far from either pole.
constexpr double kShownPolarMargin = 0.01;
constexpr double kSmallestZoom = 0.5;

// Direction (lon, polar) to relative position (rx, ry) at scale k (the
// zoom), for a view of yaw psi and polar thetaV, with the image plane
// rolled by rho and the panorama tilted by tau about the axis at azimuth
// alpha. A direction behind the eye gives (kBehindEye, kBehindEye).
void RelaFromPano(double& rx, double& ry, double lon, double polar, double k, double psi, double thetaV,
                  double rho, double alpha, double tau);
// The inverse: relative position to direction, k being 1 / zoom.
void PanoFromRela(double& lon, double& polar, double rx, double ry, double k, double psi, double thetaV,
                  double rho, double alpha, double tau);

// Pixel <-> relative positions for a view of width x height pixels.
void OrgFromRela(double& ox, double& oy, double rx, double ry, int width, int height);
void RelaFromOrg(double& rx, double& ry, double ox, double oy, int width, int height);

// Pattern search for the view (yaw, polar), entering as the start, under
// which the direction seen at relative (rx, ry) at zoom z is (lonT, polarT).
// (prevRelX, prevRelY) is the mouse's relative position at the previous
// step: the distance moved sets the first step. lon and seenPolar receive
// the direction of the last candidate tried.
void CalcuAimSphPnt(double& yaw, double& polar, double& lon, double& seenPolar, double lonT, double polarT,
                    double rx, double ry, double z, double prevRelX, double prevRelY);

// The view as one paint draws it.
struct SphereView {
  int width = 1056, height = 930;
  double zoom = 1.0, yaw = 0.0, polar = kHalfPi;
};

// Pixel centre of a direction in the view (far outside when behind the eye).
void ProjectToPixel(double& cx, double& cy, double lon, double polar, const SphereView& view);
// perspective * view matrix of the sphere for the view.
glm::mat4 SphereMvp(const SphereView& view);

// The sphere around the eye: 65 rings of 129 vertices (x, y, z, u, v) of
// radius 100, and the 16-bit indices of its 64 x 128 quads as triangles.
constexpr int kSphereRings = 65;
constexpr int kSphereColumns = 129;
struct SphereMesh {
  std::vector<float> vertices;     // 5 floats per vertex
  std::vector<uint16_t> indices;
};
SphereMesh BuildSphereMesh();

// One marker quad and the marker picture slot it shows.
struct MarkerQuad : PixelQuad {
  int slot = 0;
};

// The square marker of side `side` centred on the pixel (cx, cy).
QRect SquareMarkerRect(double cx, double cy, int side);
// The link icon lying on the floor at a polar angle, centred on (cx, cy).
QRect LinkIconRect(double cx, double cy, double polar);

// Hit tests: a position on an edge of a rectangle is inside.
bool MarkerHit(const QRect& rect, const QPoint& pos);

// Marker slots of the view's pictures.
enum MarkerSlot {
  kSlotPhoto = 0, kSlotPhotoSelected = 1, kSlotInfo = 2, kSlotInfoSelected = 3,
  kSlotLinkIcon = 4,
  kSlotCross = 5, kSlotCrossCurrent = 6, kSlotDigits = 7, kSlotDigitsCurrent = 8,
  kMarkerSlots = 9
};

// Marker layout of each view mode. Each writes the rectangle of every
// marker into its record (the rectangle the hit tests use) and returns the
// quads to draw, in drawing order.
std::vector<MarkerQuad> PlaceHotSpots(TagPanoItem& item, int selPhoto, int selInfo, int markerSize,
                                      const SphereView& view);
// The link's icon in its first (side 0) or second (side 1) panorama.
std::vector<MarkerQuad> PlaceLinkIcon(TagPanoLink& link, int side, const SphereView& view);
// Longitude and polar angle of the link icon on a side.
void LinkIconDirection(const TagPanoLink& link, int side, double& lon, double& polar);
// The point pairs of a manual link on one side, each with its two-digit number.
std::vector<MarkerQuad> PlacePairMarkers(std::vector<TagLinkPair>& pairs, int side, int current,
                                         const SphereView& view);

// The first photo hot spot under the position, else the first text hot spot
// (photo and info stay -1 when nothing is hit).
void HitHotSpot(const TagPanoItem& item, const QPoint& pos, int& photo, int& info);

// A dragged link icon taking direction (lon, polar) on a side.
void DragLinkIcon(TagPanoLink& link, int side, double lon, double polar);

// Largest zoom of a panorama width shown in a view width.
double MaxZoomFor(int panoWidth, int viewWidth);
