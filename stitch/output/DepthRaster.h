// The depth mesh rendered into an equirectangular raster of 16-bit depth
// codes: row 0 at the zenith, longitude increasing to the left (column
// W - 1 - M for longitude index M).
#pragma once

#include <cstdint>

#include "stitch/output/DepthMesh.h"

constexpr uint16_t kDepthCodeEmpty = 65535;
constexpr uint16_t kDepthCodeInvalid = 65534;

// Code of a range in metres: 0 at 32.767 m or farther, 65534 below 1 mm,
// else floor(65536.5 - 2000 r) (half-millimetre steps, nearer is larger).
uint16_t DepthCode(double range);

// Renders the mesh's triangles (later ones over earlier ones) into the
// width x height raster, then fills the pixels no triangle covers from their
// neighbours.
void RasterizeMeshDepth(const DepthMesh& mesh, uint16_t* raster, int width, int height);

// The fill of RasterizeMeshDepth: passes in which each empty pixel with a
// non-empty neighbour (rows bounded, columns wrapping round the sphere)
// takes their rounded mean, until a pass fills nothing or none is left.
void FillDepthHoles(uint16_t* raster, int width, int height);
