// Results of the feature matching, one list of each per lens image. Positions
// are ideal image coordinates of that image: the viewing ray is (x, y, focal).
#pragma once

struct MatchPoint {
  double x = 0, y = 0;
  double inverseDistance = 0; // 1 / distance of the scene point from the camera centre
  double confidence = 0;
};

struct MatchShift {
  double x = 0, y = 0;
  double dx = 0, dy = 0; // residual shift of this view
  double confidence = 0;
};
