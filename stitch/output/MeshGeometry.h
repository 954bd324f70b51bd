// Small geometric functions of the depth mesh: a vertex's position and the
// angle between two vertex directions, both through the process-wide tables.
#pragma once

#include "stitch/output/DepthMesh.h"

struct MeshPoint {
  double x, y, z;
};

// (r sin theta cos phi, r sin theta sin phi, r cos theta), interpolated table
// sines and cosines.
MeshPoint SphereDirectionLookup(double longitude, double polar, double range);

// Angle between the directions of two vertices, radians.
double MeshVertexAngle(const MeshVertex& a, const MeshVertex& b);
