// Re-renders the nadir image (image 30 of the 31-image layouts) through the
// ground plane and the nadir pose: every pixel of the new image is a ground
// point seen by image 30's geometry, carried by the pose's plane transform
// into the incoming image as read through the reference lens (image 2), and
// sampled there with its lens shading corrected in linear light. The
// full-resolution form also covers the pose's coded markers with patches
// from nearby ground.
#pragma once

#include <cstdint>

#include "stitch/core/NadirPose.h"

// The job's colour tables that the kernels read (the colour table block
// holds them): tone code to linear light (65536 entries), linear light
// (2^20 entries) to tone code, the radial shading per colour (blue, green,
// red) at a Q15 radius, and the Q14 shading strengths [chroma ratio high
// byte][tone luma high byte].
struct NadirShadingTables {
  const int32_t* toneToLinear = nullptr;
  const uint16_t* linearToTone = nullptr;
  const uint16_t (*radial)[65536] = nullptr;
  const int32_t (*strength)[256] = nullptr;
};

// Geometry of one lens for the kernels: orientation (yaw, polar, roll),
// principal offset (normalised) and focal value; the lens position is
// spherical (yaw, polar, radius) for the preview kernel and Cartesian for
// the full-resolution one.
struct NadirLens {
  double orientation[3] = {};
  double principal[2] = {};
  double focal = 0;
  double position[3] = {};
};

// Linear chroma ratio of a sample in 1/32768 (32768 neutral), clamped to
// 0 .. 65279; a black sample (linear luma 0) takes the neutral ratio.
int32_t NadirChromaRatio(int64_t blue, int64_t green, int64_t red);

// Preview kernel: three padded 8-bit planes (blue, green, red) of the lens
// model's padded size, rewritten in place. a: image 30, b: image 2, both
// with spherical lens positions.
void ReprojectNadirImage(uint8_t* pixels, const NadirLens& a, const NadirLens& b, const NadirPose& pose,
                         const NadirShadingTables& tables);

// Full-resolution kernel: the 12-bit luma plane (twice the padded preview
// size) and the two chroma planes (U then V, one sample per 2 x 2 luma
// block), rewritten in place; lens positions Cartesian.
void ReprojectNadirImageFull(uint16_t* luma, uint16_t* chroma, const NadirLens& a, const NadirLens& b,
                             const NadirPose& pose, const NadirShadingTables& tables);

// The cover-up alone (the last step of the full-resolution kernel): every
// marker of the pose whose patch lies wholly inside the image is replaced
// by the best-matching nearby patch. a: image 30 (Cartesian position).
void CoverNadirMarkers(uint16_t* luma, uint16_t* chroma, const NadirLens& a, const NadirPose& pose);
