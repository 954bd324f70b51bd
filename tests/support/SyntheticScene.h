// Known scenes for synthetic captures: an equirectangular texture (seeded
// procedural pattern or an image file) seen from the camera centre, placed
// either on a sphere at infinity (no parallax) or on the walls, floor and
// ceiling of a closed box room around the camera (parallax between lenses).
//
// Radiance is linear light; the texture holds sRGB-encoded reflectance, and
// the procedural pattern adds a few light sources brighter than white so that
// the exposure brackets matter.
//
// Directions are (longitude, polar angle) in radians as in the stitching
// library: polar angle from +z (up), longitude from +x toward +y. Column x of
// an equirectangular image of width W stands for longitude 2 pi x / W - pi,
// row y for polar angle y * 2 pi / W.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct TrigTableRef;

namespace testsupport {

enum class SyntheticSceneKind { kSphere, kRoom };

// An axis-aligned box around the camera centre (metres; the camera is at the
// origin, +z up). Every coordinate range must contain 0.
struct SyntheticRoom {
  double min[3] = {-2.5, -2.8, -1.45};
  double max[3] = {3.0, 2.2, 1.35};
  // A vertical pillar from floor to ceiling: its axis at `pillarDistance`
  // metres from the camera centre towards `pillarLongitude`, of radius
  // `pillarRadius` (0: no pillar). Its face (7) shows the texture by the
  // direction of its points from the camera centre, like the walls.
  double pillarRadius = 0;
  double pillarDistance = 0.5;
  double pillarLongitude = 0;
  // Visible straight edges: each wall, the floor and the ceiling lit at a
  // brightness of its own (the room's corners become edges) and a dark door
  // on every wall from the floor to 0.6 m above the camera (door frames).
  bool edges = false;
  // With edges: the floor and the ceiling untextured, a flat grey at their
  // brightness, so that their only straight edges are the room's.
  bool plainFloorAndCeiling = false;
};

// A light source of the procedural pattern: a longitude/polar rectangle of
// constant radiance (linear, above 1).
struct SyntheticLight {
  double lonMin, lonMax, polarMin, polarMax;
  float radiance[3];
};

class SyntheticScene {
public:
  // The seeded procedural pattern at the given texture width (height = width / 2).
  static SyntheticScene Procedural(uint32_t seed, int textureWidth);
  // A few large areas of the sphere (nearest of six seeded directions), each
  // of its own hue and textured only in brightness, so that its chroma is the
  // same everywhere: the reflectances of the areas are ColourAreaReflectance.
  // saturation scales each area's reflectance away from its grey (the mean
  // of its three channels): 1 the hues as listed, 0 grey.
  static SyntheticScene ColourAreas(uint32_t seed, int textureWidth, double saturation = 1.0);
  static constexpr int kColourAreas = 6;
  // Linear reflectance (red, green, blue) of area k at full brightness.
  static const double* ColourAreaReflectance(int k);
  // An equirectangular JPEG or PNG file as the texture (its columns span the
  // longitudes, its rows the polar angles 0 .. pi); false with a message
  // when it cannot be read.
  static bool FromImageFile(const std::string& path, SyntheticScene* scene, std::string* error);

  // Every texel and light becomes the neutral grey of its luminance.
  void MakeNeutral();
  // The texture's radiance inside the longitude/polar rectangle is
  // multiplied by gain (a textured area brighter than white; lights keep
  // their own radiance). gain 0: none.
  void SetBrightArea(const SyntheticLight& area, double gain);

  void SetKind(SyntheticSceneKind kind) { kind_ = kind; }
  void SetRoom(const SyntheticRoom& room) { room_ = room; }
  // The camera stands tilted in the scene: its own up direction is
  // (-sin a, cos a sin b, cos a cos b) in the scene's frame, i.e. the scene's
  // up direction seen from the camera is that of level angles a (about y)
  // and b (about x). Rays and origins given in the camera's frame are turned
  // into the scene's frame; directions handed back are the scene's.
  void SetTilt(double a, double b);
  SyntheticSceneKind Kind() const { return kind_; }
  const SyntheticRoom& Room() const { return room_; }
  const std::vector<SyntheticLight>& Lights() const { return lights_; }
  int TextureWidth() const { return width_; }
  int TextureHeight() const { return height_; }

  // Radiance seen from `origin` along `direction` (any length, not zero).
  void Radiance(const double origin[3], const double direction[3], float rgb[3]) const;
  // Where that ray meets the scene: the direction of the point from the camera
  // centre, and the face it lies on (0 the sphere; 1 to 6 the room's walls,
  // floor and ceiling). Within one face the direction varies smoothly.
  void Locate(const double origin[3], const double direction[3], double* lon, double* polar, int* face) const;
  // Radiance of the scene point in the direction (lon, polar) from the camera
  // centre; any longitude, wrapped into the turn.
  void Sample(double lon, double polar, float rgb[3]) const;
  // The same for a point known to lie on `face`, with the room's edge shading.
  void SampleOnFace(double lon, double polar, int face, float rgb[3]) const;
  // Distance from `origin` to the scene along `direction` (infinity for the sphere).
  double Distance(const double origin[3], const double direction[3]) const;

  // The scene seen from the camera centre as an equirectangular image of
  // width x width/2 pixels: linear radiance, three floats a pixel.
  std::vector<float> EquirectRadiance(int width) const;

private:
  // A black texture of the given width (at least 64, even), height width / 2.
  static SyntheticScene Blank(int textureWidth);
  double Atan2(double y, double x) const;
  // Ray length, in units of `direction`, to the room's walls (infinity for
  // the sphere), and the face reached.
  double RayParameter(const double origin[3], const double direction[3], int* face = nullptr) const;

  void LocateInScene(const double origin[3], const double direction[3], double* lon, double* polar, int* face) const;
  // Camera frame to scene frame.
  void ToScene(const double in[3], double out[3]) const;
  // Brightness factor of a face's point with the room's edge shading.
  double EdgeShade(double lon, double polar, int face) const;

  const TrigTableRef* tables_ = nullptr;
  bool tilted_ = false;
  double tilt_[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};  // the library's tables, for the arctangents
  SyntheticSceneKind kind_ = SyntheticSceneKind::kSphere;
  SyntheticRoom room_;
  int width_ = 0, height_ = 0;
  std::vector<uint8_t> srgb_;      // width x height x 3, sRGB-encoded reflectance
  const float* linear_ = nullptr;  // sRGB byte to linear
  std::vector<SyntheticLight> lights_;
  double lightPolarMin_ = 1, lightPolarMax_ = 0;  // polar range holding every light
  SyntheticLight brightArea_{};
  double brightGain_ = 0;
};

// sRGB transfer function and its inverse on [0, 1].
double SrgbToLinear(double v);
double LinearToSrgb(double v);

// Distance from the camera centre to the box room's walls, floor or ceiling
// in a direction (no pillar, no stand).
double RoomDistance(const SyntheticRoom& room, double longitude, double polar);

}  // namespace testsupport
