// The engine's record of one lens: its pose in the panorama (projection,
// position, orientation and footprint as the pose's range), followed by its
// window on the panorama cell grid and its cell statistics.
#pragma once

#include <cstdint>

#include "stitch/core/LensPose.h"
#include "stitch/engine/LensCellGrid.h"
#include "stitch/engine/LensCellStats.h"

class LensPoseRecord : public LensPose {
public:
  // footprint: minimum longitude, minimum polar angle, maximum longitude,
  // maximum polar angle of the lens image on the sphere.
  LensPoseRecord(LensProjection* projection, const double position[3], const LensOrientation& orientation,
                 const double footprint[4], int lensIndex, PanoCellGrid* grid)
      : LensPose(projection, position, orientation, footprint),
        cellGrid(this, lensIndex, grid),
        cellStats(&cellGrid) {}
  LensPoseRecord(const LensPoseRecord&) = delete;
  LensPoseRecord& operator=(const LensPoseRecord&) = delete;

  LensCellGrid cellGrid;
  LensCellStats cellStats;
  // Blue, green and red gains of the lens (Q14), set by the exposure balance.
  int32_t gainQ14[3] = {16384, 16384, 16384};
};
