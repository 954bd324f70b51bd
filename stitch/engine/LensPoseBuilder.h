// The lens geometry stage and the pose stage of the engine: every lens
// geometry receives the matcher's estimates of its intrinsics, position and
// orientation; then the lens footprints fix the panorama cell grid, and every
// lens gets its pose record with its cell window and cell statistics.
#pragma once

#include <memory>
#include <vector>

class FeatureMatcher;
class LensGeometry;
class LensPoseRecord;
class PanoCellGrid;

class LensPoseBuilder {
public:
  // Sets the pose of every lens geometry from the matcher's estimates (a lens
  // the matcher does not know gets zero values). False, setting nothing, when
  // a lens's aim, position, centre or focal value is not a finite number: no
  // geometry can be built from it.
  static bool InitLensGeometry(const FeatureMatcher& matcher,
                               const std::vector<std::unique_ptr<LensGeometry>>& geometries);

  // Computes the footprints (each brought to start within [-pi, pi] by whole
  // turns, the lens yaw with it), sets the job's grid frame with lens 0's unit
  // angle, builds the grid and appends one pose record per lens to `poses`.
  // False, with no grid and no records, when lens 0's angle gives no grid.
  static bool BuildLensPoses(const std::vector<std::unique_ptr<LensGeometry>>& geometries, PanoCellGrid& grid,
                             std::vector<std::unique_ptr<LensPoseRecord>>& poses);
};
