// The colour tables of the job that the nadir reprojection reads.
#pragma once

#include "stitch/core/NadirReprojection.h"
#include "stitch/engine/StitchTables.h"

inline NadirShadingTables NadirShadingOf(const StitchTables& tables) {
  NadirShadingTables shading;
  shading.toneToLinear = tables.toneDecode;
  shading.linearToTone = tables.toneEncode;
  shading.radial = tables.lensTypeShading;
  shading.strength = tables.colourTable;
  return shading;
}
