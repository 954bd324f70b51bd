// The file info record of a container (TagPanoramaFileInfo) and the
// panorama identifier inside it.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "stitch/core/Base26.h"
#include "stitch/core/OriRecords.h"
#include "stitch/core/Ranhash.h"
#include "stitch/output/PanoFileRecords.h"
#include "stitch/output/PanoPyramid.h"

// Fills the 448 bytes from the pyramid and the job context: name, a fresh
// identifier, the zoom levels (zoom level k = renderer level L - k), the
// angles of the panorama and of the grid's content, and the context's
// quality, flag and colour gains.
void BuildPanoramaFileInfo(const PanoPyramid& pyramid, TagPanoramaFileInfo& info);

// The value behind a panorama identifier: the low half from the hashed time
// of writing, the high half from the capture's shoot time counted in seconds
// with 31-day months and 372-day years.
uint64_t PanoIdValue(const TagRawImageInfo& header, std::time_t now);
