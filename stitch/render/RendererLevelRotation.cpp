/*
 * Copies the direction through, heading not added, when there is no context or no levelling;
 * otherwise rotates it via locals, so out may be in.
 */
#include "stitch/render/RendererLevelRotation.h"

#include "stitch/core/LevelRotation.h"
#include "stitch/core/StitchContext.h"
#include "stitch/core/TrigTables.h"

void ApplyRendererLevelRotation(double out[2], const StitchContext* context, const double in[2]) {
  if (!context || !context->levelAnglesSet) {
    out[0] = in[0];
    out[1] = in[1];
    return;
  }
  double lon = 0, lat = 0;
  ApplyLevelRotation(*TrigTables::Instance(), *context, in[0] + context->compassAngle, in[1], &lon, &lat);
  out[0] = lon;
  out[1] = lat;
}
