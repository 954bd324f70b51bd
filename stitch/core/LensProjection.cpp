/*
 * Derives the normalised geometry of a lens image from its size and focal value. SetFocal keeps
 * the focal, its inverse and the half angle in step.
 */
#include "stitch/core/LensProjection.h"

#include <cmath>

#include "stitch/core/TrigTables.h"

LensProjection::LensProjection() {
  distortion.Init();
  tables = distortion.tables;
}

void LensProjection::SetFocal(double focalValue) {
  focal = focalValue;
  inverseFocal = 1.0 / focalValue;
  // The angle at which a point one half diagonal from the principal point is seen, before
  // distortion; focal 1 gives pi / 4.
  halfAngle = TrigTables::Instance()->AtanRatio(inverseFocal);
  inverseHalfAngle = 1.0 / halfAngle;
}

void LensProjection::Init(int imageWidth, int imageHeight, double principalX, double principalY,
                          double focalValue) {
  if (initialised) return;
  tables = TrigTables::Instance();
  width = imageWidth;
  height = imageHeight;
  const double dx = imageWidth - 1, dy = imageHeight - 1;
  const double diagonal = std::sqrt(dx * dx + dy * dy);
  unitDiagonal[0] = dx / diagonal;
  unitDiagonal[1] = dy / diagonal;
  negativeUnitDiagonal[0] = -unitDiagonal[0];
  negativeUnitDiagonal[1] = -unitDiagonal[1];
  principal[0] = principalX;
  principal[1] = principalY;
  halfDiagonal = 0.5 * diagonal;
  SetFocal(focalValue);
  nominalFocal = focalValue;
  initialised = true;
}

void LensProjection::UpdateFocal() {
  // Size and `initialised` stay as they are, so Init is still ignored after this.
  SetFocal(nominalFocal);
  distortion.Init();
  principal[0] = principal[1] = 0;
}
