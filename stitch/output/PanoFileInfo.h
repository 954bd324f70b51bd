// The file info record of a container (TagPanoramaFileInfo) and the
// panorama identifier inside it.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "stitch/core/OriRecords.h"
#include "stitch/output/PanoFileRecords.h"
#include "stitch/output/PanoPyramid.h"

// Fills the 448 bytes from the pyramid and the job context: name, a fresh
// identifier, the zoom levels (zoom level k = renderer level L - k), the
// angles of the panorama and of the grid's content, and the context's
// quality, flag and colour gains.
void BuildPanoramaFileInfo(const PanoPyramid& pyramid, TagPanoramaFileInfo& info);

// 14 lower-case letters: the value's last 14 digits in base 26, most
// significant first ('a' = 0).
std::string GetStrBase26(uint64_t value);

// The value behind a panorama identifier: the low half from the hashed time
// of writing, the high half from the capture's shoot time counted in seconds
// with 31-day months and 372-day years.
uint64_t PanoIdValue(const TagRawImageInfo& header, std::time_t now);

// The 64-bit integer hash Ranhash (Numerical Recipes, 3rd edition).
uint64_t Ranhash(uint64_t u);
