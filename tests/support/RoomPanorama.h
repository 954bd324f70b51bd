// Panoramas of the synthetic box room as tiled containers: the room seen from
// a pose (position in the room, yaw, tilt), rendered equirectangular, cut
// into the container's tiles and written with the test container writer,
// optionally with a depth grid, point-cloud tiles and an RGBA floor plan
// made from the room's geometry. A ground-truth text file records the poses
// and the room.
//
// Pose convention: a direction (lon, polar) of the panorama points, in the
// room, along Rz(yaw) V(tiltAzimuth, tilt) applied to its unit vector, where
// V is the rotation by `tilt` about the horizontal axis (-sin az, cos az, 0)
// that carries the zenith to the direction (az, tilt).
//
// Picture convention (the container's): column m of a level w pixels wide,
// counted from the right edge, lies at longitude -pi + m 2pi / w; row y at
// polar angle polarMin + y 2pi / w.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/PanoTestWriter.h"
#include "tests/support/SyntheticScene.h"

namespace testsupport {

struct RoomPose {
  double position[3] = {0, 0, 0};  // metres, inside the room
  double yaw = 0;
  double tiltAzimuth = 0;
  double tilt = 0;

  // Unit vector in the room of the panorama direction (lon, polar).
  void ToRoom(double lon, double polar, double out[3]) const;
};

struct RoomPanoramaOptions {
  SyntheticRoom room = EdgedRoom();
  uint32_t textureSeed = 11;
  int textureWidth = 1024;
  RoomPose pose;
  int topLevel = 10;           // 10, or 12 for depth captures
  int pictureWidth = 2048;     // the rendered picture; the levels sample it
  bool paintTiles = true;      // false: marker tiles (no pixels, fast)
  bool flatTiles = false;      // with paintTiles false: flat-colour JPEG tiles instead of markers
  // Levels an even distance below the top painted as the block means of the
  // top level (f x f pixels for f = 2^(distance / 2), tile column 0 at the
  // right edge), as a pyramid built by 2 x 2 means holds them; otherwise
  // every level samples the picture on its own.
  bool meanLevels = false;
  bool depthGrid = false;      // 512 x 257 true distances, 2 mm units
  bool pointCloud = false;     // point-cloud tiles of true distances (level-12 grid)
  int cloudStep = 64;          // one point every cloudStep units each way (even, divides 512)
  bool plan = false;           // RGBA floor plan, 1 cm a pixel
  std::string identifier = "bcdefghijklmno";
  TagRawImageInfo header = PanoTestOptions::DefaultHeader();

  static SyntheticRoom EdgedRoom();
};

struct RoomPanorama {
  std::vector<uint8_t> rgb;  // the rendered picture, pictureWidth x height, right-edge-first columns
  int width = 0, height = 0;
  PanoTestFile file;
};

// The scene the panoramas are rendered from.
SyntheticScene MakeRoomScene(const RoomPanoramaOptions& options);
// The container options for the room panorama (painter included); the
// painter samples `picture`, which must outlive the options.
PanoTestOptions RoomContainerOptions(const RoomPanoramaOptions& options, const SyntheticScene& scene,
                                     const RoomPanorama& picture);
// Renders and writes the panorama; false when the file cannot be written.
bool WriteRoomPanorama(const std::string& path, const RoomPanoramaOptions& options, RoomPanorama* out = nullptr);

// The depth grid payload (512 x 257 cells, row 0 at the zenith, column 0 at
// longitude -pi, 2 mm units) of the room seen from the pose.
std::vector<uint8_t> RoomDepthGrid(const SyntheticScene& scene, const RoomPose& pose);
// True distance from the pose to the room along the panorama direction.
double RoomTrueDistance(const SyntheticScene& scene, const RoomPose& pose, double lon, double polar);

// Writes the poses and the room as "key value..." lines.
bool WriteRoomTruth(const std::string& path, const SyntheticRoom& room, const std::vector<RoomPose>& poses);

}  // namespace testsupport
