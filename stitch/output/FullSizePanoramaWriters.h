// The full-size panorama file of the Pro edition, written before its ".inf"
// header file: base + ".png", ".jpg" or ".dng" by the job's output format.
#pragma once

#include <cstdint>
#include <string>

#include "stitch/core/OriRecords.h"
#include "stitch/output/PanoPyramid.h"

// A 16-bit PNG (linear RGB, 16-bit sRGB-encoded samples) of width x height
// pixels, rows of 3 x width samples; written under a temporary name and
// renamed onto path when complete. True when the file is in place.
bool WritePanoramaPng16(const std::string& path, int width, int height, const uint16_t* samples);

// A JPEG with the panorama's EXIF block and XMP packet. The samples are
// turned into 8-bit blue, green, red pixels in place (the 16-bit picture is
// used up); the stream is encoded into its own buffer. Written under a
// temporary name and renamed onto path when complete.
bool WritePanoramaJpg16(const std::string& path, int width, int height, uint16_t* samples,
                        const TagRawImageInfo& header, int fullChroma, int quality);

// A DNG: an 8-bit preview of width/16 x height/16 pixels through the job's
// colour matrix and the preview tone table, the samples (each raised by 1 in
// place) as its linear-raw sub-image, the XMP packet, EXIF values of the
// selected exposure record and a GPS directory. colorGains are the job's Q14
// blue, green, red gains, colorMatrix its Q8 matrix. Written under a
// temporary name and renamed onto path when complete.
bool WritePanoramaDng(const std::string& path, int width, int height, uint16_t* samples,
                      const TagRawImageInfo& header, const int colorGains[3], const int colorMatrix[3][3]);

// The full-size panorama file of the job's output format: base + ".png"
// (format 1), ".jpg" (0) or ".dng" (any other).
std::string FullSizePanoramaPath(const std::string& base);

// Finishes the full-size picture the renderer handed over in the pyramid
// (logo, extended columns) and writes it in the job's format: output format
// 1 a PNG, 0 a JPEG, any other value a DNG. True when the file was written,
// or when there is no full-size picture to write.
bool WriteFullSizePanorama(PanoPyramid& pyramid, const std::string& base);
