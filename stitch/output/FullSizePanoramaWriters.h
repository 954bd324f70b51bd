// The full-size panorama file of the Pro edition, written before its ".inf"
// header file: base + ".png", ".jpg" or ".dng" by the job's output format.
#pragma once

#include <string>

#include "stitch/output/PanoPyramid.h"

// Finishes the full-size picture (logo, extended columns) and writes it in
// the job's format. Its result is not reported: the header file is written
// in any case. The renderer does not yet hand over a full-size picture, so
// there is nothing to finish or write and no file is made.
void WriteFullSizePanorama(PanoPyramid& pyramid, const std::string& base);
