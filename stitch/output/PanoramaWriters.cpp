#include "stitch/output/PanoramaWriters.h"

int WritePanoramaFiles(PanoRenderer&) { return 0; }
