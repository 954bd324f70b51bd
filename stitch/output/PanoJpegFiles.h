// Panorama JPEG files made from a tiled container or from another JPEG: the
// full-size conversion behind ConvertPNOtoJPG (with EXIF and XMP), the
// panorama picture the depth outputs read (optionally written again, also
// as a square picture), and the re-encoding of a JPEG file as a square.
//
// Every file is written under a temporary name and renamed onto the target
// once complete; the target is never left half-written.
#pragma once

#include <cstddef>

enum PanoJpegResult {
  kPanoJpegDone = 0,
  kPanoJpegNoContainer = -1,     // the container does not read (AssemblePnoJpg, WritePanoViewJpg);
                                 // the input cannot be opened (ReencodeJpgFile)
  kPanoJpegTileMissing = -2,     // a tile is missing or unreadable; the input is unreadable or too large
  kPanoJpegTileBad = -3,         // a tile does not decode or has the wrong subsampling; the input is not a
                                 // YCbCr JPEG of the given size
  kPanoJpegEncodeFailed = -4,
  kPanoJpegCannotCreate = -5,    // the temporary file cannot be created (also an output path under four characters)
  kPanoJpegWriteFailed = -6,
  kPanoJpegPictureTooSmall = -7  // the caller's picture buffer cannot hold the container's picture
};

// The container's full-size level as one JPEG: 4:2:0 when chromaMode is 0
// (every tile must be 4:2:0), else 4:4:4 (every tile 4:4:4); quality clamped
// to 30..100. A PanoJpegResult.
int AssemblePnoJpg(const char* pnoPath, const char* jpgPath, int chromaMode, int quality);

// Reads the container's full-size level (W x H) into picture as blue, green,
// red pixels, rows of 3W bytes; with square set the picture is W x W and its
// rows H.. repeat rows 0.. turned by half a turn. pictureBytes is the size
// of the caller's buffer. With an output path of four characters or more the
// picture is also written as a JPEG (4:2:0 when chromaFlag is 0, quality
// clamped to 30..100; EXIF and XMP unless square). A PanoJpegResult.
int WritePanoViewJpg(unsigned char* picture, size_t pictureBytes, const char* pnoPath, const char* outPath,
                     int chromaFlag, int quality, unsigned char square);

// Decodes the JPEG file (width x height, YCbCr) into picture as blue, green,
// red pixels; the caller's buffer holds width x R pixels, R = width when
// square is set, else height. With square set and an output path of four
// characters or more, the width x width picture is written as a JPEG without
// EXIF or XMP. A PanoJpegResult.
int ReencodeJpgFile(unsigned char* picture, int width, int height, const char* inPath, const char* outPath,
                    int chromaFlag, int quality, unsigned char square);
