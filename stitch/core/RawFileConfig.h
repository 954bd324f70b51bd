// The capture container's magic and chunk tags as a process-wide table:
// created on first use, freed at the job's end.
#pragma once

#include <cstdint>

struct RawFileConfig {
  uint16_t magic;
  uint16_t rawImageInfoTag;    // shot header
  uint16_t camConfInfosTag;    // calibration records
  uint16_t camVignetInfosTag;  // vignetting records
  uint16_t panoRangeTag;       // panorama range (optional)
  uint16_t jpgDataIndexTag;    // frame index
  uint16_t reservedTag;
  uint16_t thumbDataTag;
  uint16_t logoDataTag;        // logo JPEG (optional)
  uint16_t jpgDataTag;         // frame data
  uint16_t lidarDataTag;       // LiDAR data, after the frame data

  // The values of the table (created when missing), taken by copy so that a
  // job ending on another thread cannot pull them away.
  static RawFileConfig Values();
  static bool Exists();
  static void Free();
};
