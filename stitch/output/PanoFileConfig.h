// The tag table of the tiled container: its magic and chunk tags in the
// order writers lay them out. One process-wide table, made on first use; it
// holds no per-job state.
#pragma once

#include <cstdint>

class PanoFileConfig {
public:
  static const PanoFileConfig& Instance();

  uint16_t magic;
  uint16_t rawHeaderTag;   // 0xFFD0 capture header
  uint16_t fileInfoTag;    // 0xFFD1 TagPanoramaFileInfo
  uint16_t indexTag;       // 0xFFD2 tile index
  uint16_t reservedTag;    // 0xFFD4 reserved block
  uint16_t tileDataTag;    // 0xFFD3 tile JPEGs
  uint16_t cloudIndexTag;  // 0xFFD5 point-cloud tile index
  uint16_t cloudDataTag;   // 0xFFD6 point-cloud tiles
  uint16_t planTag;        // 0xFFD7 plan block
  uint16_t modelTag;       // 0xFFD8 depth grid

private:
  PanoFileConfig();
};
