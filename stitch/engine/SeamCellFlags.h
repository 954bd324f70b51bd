// Bits of the PanoCell flag word during the seam stage. Bits 1, 2 and 26..31
// belong to other stages.
#pragma once

#include <cstdint>

namespace seam_flags {
constexpr uint32_t kAssigned = 1u << 0;      // the cell has an owner lens
constexpr uint32_t kOverlap = 1u << 3;       // assigned cell the lens being added covers validly
constexpr uint32_t kComponent = 1u << 4;     // cell of the overlap component being processed
constexpr uint32_t kComponentSeen = 1u << 5;
constexpr uint32_t kFaceFree = 1u << 6;
constexpr uint32_t kFreeEdge = 1u << 7;
constexpr uint32_t kBorder = 1u << 8;
constexpr uint32_t kBorderSeen = 1u << 9;
constexpr uint32_t kBorderSide = 1u << 10;
constexpr uint32_t kNewSide = 1u << 11;      // component cell on the new lens's side of the seam
constexpr uint32_t kEndpoint = 1u << 12;
constexpr uint32_t kPathStart = 1u << 13;    // first end of the seam path
constexpr uint32_t kPathEnd = 1u << 14;      // second end of the seam path
constexpr uint32_t kOldSide = 1u << 15;      // component cell on the old owner's side
constexpr uint32_t kSeamCell = 1u << 16;     // the cell carries seam spans
constexpr uint32_t kTakeSeed = 1u << 17;
constexpr uint32_t kPathCell = 1u << 18;     // cell on the coarse path of the current search
constexpr uint32_t kCurrentPath = 1u << 19;  // cell on the current search's path
constexpr uint32_t kRegion = 1u << 20;       // cell where the seam path may run
constexpr uint32_t kInOverlapRegion = 1u << 21;
constexpr uint32_t kHole = 1u << 22;
constexpr uint32_t kHoleSeen = 1u << 23;
constexpr uint32_t kFreeCorner = 1u << 24;
constexpr uint32_t kBorderCorner = 1u << 25;

// The bits that one lens's pass leaves behind for the next.
constexpr uint32_t kPassBits = 0x0000E000u | 0x00001FF8u | 0x001E0000u | kFreeCorner | kBorderCorner;
static_assert(kPassBits == 0x031EFFF8u, "bits 3..15, 17..20, 24 and 25");
} // namespace seam_flags
