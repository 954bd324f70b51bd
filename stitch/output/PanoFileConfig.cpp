/*
 * Fills the container's tag table once, when Instance is first called; later calls return the same
 * object.
 */
#include "stitch/output/PanoFileConfig.h"

const PanoFileConfig& PanoFileConfig::Instance() {
  static const PanoFileConfig config;
  return config;
}

PanoFileConfig::PanoFileConfig()
    : magic(0x73C0),
      rawHeaderTag(0xFFD0),
      fileInfoTag(0xFFD1),
      indexTag(0xFFD2),
      reservedTag(0xFFD4),
      tileDataTag(0xFFD3),
      cloudIndexTag(0xFFD5),
      cloudDataTag(0xFFD6),
      planTag(0xFFD7),
      modelTag(0xFFD8) {}
