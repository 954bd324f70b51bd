// The stitch template block: the results of the alignment and colour stages
// that make a stitch repeatable. It is the head of the stitch template file
// (saved in template mode 4, loaded in mode 5), so its layout is exact:
// 1,352,672 bytes, little-endian, no padding.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stitch/core/NadirPose.h"

constexpr int kColorModelTiles = 64 * 33;
constexpr int kColorModelCurveValues = 257;

struct StitchTemplate {
  static constexpr int kMaxGainLenses = 32;
  static constexpr int kMaxFlagLenses = 36;
  static constexpr int kMaxCastPoints = 256;
  static constexpr int kColorTableEntries = 65536;
  static constexpr int kBandYawSteps = 10;

  int32_t levelAngles[3];                      // A, B (1e-8 rad), compass (0.01 degree)
  int32_t levelledAngles[2];                   // found by horizon levelling, 1e-8 rad
  int32_t lensGainRecords[kMaxGainLenses][3];  // per-lens Q14 gains B, G, R
  uint8_t lensFlags[kMaxFlagLenses];           // per-lens offset flags
  double colorCastPointsA[kMaxCastPoints];     // Cb/Y of the cast points
  double colorCastPointsB[kMaxCastPoints];     // Cr/Y of the cast points
  int32_t colorCastPointCount;
  int32_t templateLensGains[3];                // copy of the context's colorGains
  int32_t colorTable[kColorTableEntries];
  double bandYawSteps[kBandYawSteps];          // column yaw steps of the 30-image layout
  uint8_t nadirPoseBlock[NadirPose::kHeadBytes];                       // fixed fields of the nadir pose
  uint8_t nadirPoseValues[sizeof(NadirPose) - NadirPose::kHeadBytes];  // its sixteen marker pairs
  uint16_t colorModelCopy[kColorModelTiles][kColorModelCurveValues];  // copy of the tone-curve block

  // The nadir pose held in the two nadir regions.
  NadirPose GetNadirPose() const;
  void SetNadirPose(const NadirPose& pose);
  // Counts in range and every real value finite: a block a stitch can use.
  bool IsUsable() const;
  // The stored column yaw steps of the 30- and 31-image layouts: each finite,
  // below zero and above -2 pi / 5, so that they scale to a full turn.
  bool HasColumnSteps() const;
};

static_assert(offsetof(StitchTemplate, levelledAngles) == 12, "");
static_assert(offsetof(StitchTemplate, lensGainRecords) == 20, "");
static_assert(offsetof(StitchTemplate, lensFlags) == 404, "");
static_assert(offsetof(StitchTemplate, colorCastPointsA) == 440, "");
static_assert(offsetof(StitchTemplate, colorCastPointsB) == 2488, "");
static_assert(offsetof(StitchTemplate, colorCastPointCount) == 4536, "");
static_assert(offsetof(StitchTemplate, templateLensGains) == 4540, "");
static_assert(offsetof(StitchTemplate, colorTable) == 4552, "");
static_assert(offsetof(StitchTemplate, bandYawSteps) == 266696, "");
static_assert(offsetof(StitchTemplate, nadirPoseBlock) == 266776, "");
static_assert(offsetof(StitchTemplate, nadirPoseValues) == 266848, "");
static_assert(offsetof(StitchTemplate, colorModelCopy) == 267104, "");
static_assert(sizeof(StitchTemplate) == 1352672, "the template block is 1,352,672 bytes");

// Size of one tile-lens map that follows the block in a template file.
constexpr int64_t kTemplateTileMapBytes = 101416;

// Reads the block at the head of a template file: true only when the file is
// the block plus whole tile-lens maps, the block reads completely and it is
// usable. Anything else means "no template", never an error.
bool LoadTemplateFile(const char* path, StitchTemplate& out);
// Writes the block as the head of a new file at path; true when complete.
bool SaveTemplateBlock(const char* path, const StitchTemplate& block);
