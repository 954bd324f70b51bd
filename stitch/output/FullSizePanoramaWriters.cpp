#include "stitch/output/FullSizePanoramaWriters.h"

void WriteFullSizePanorama(PanoPyramid&, const std::string&) {}
