// The engine's record of one lens: its pose in the panorama (projection,
// position, orientation and footprint as the pose's range), followed by its
// window on the panorama cell grid and its cell statistics.
#pragma once

#include "stitch/core/LensPose.h"
#include "stitch/engine/LensCellGrid.h"
#include "stitch/seams/LensCellStats.h"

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
  // The lens's colour gains (Q14; blue, green, red) for the renderer.
  int gainQ14[3] = {16384, 16384, 16384};
};
