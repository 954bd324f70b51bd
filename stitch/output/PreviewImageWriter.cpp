#include "stitch/output/PreviewImageWriter.h"

void WritePreviewImage(int, const unsigned char*, unsigned char*, unsigned char*, const char*) {}
