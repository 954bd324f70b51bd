// One raw frame as a DNG file (classic little-endian TIFF, uncompressed,
// written with libtiff): an 816 x 612 RGB preview in the main directory, the
// 3264 x 2448 16-bit colour-filter-array frame in its one sub-directory, and
// an EXIF directory with the exposure of the frame.
#pragma once

#include <cstdint>

#include "camera/TorvRawShot.h"

// The preview's tone table: 16,384 steps of the camera's tone curve (a
// smooth rising curve of 1,024 values from 0 to 0.9969), each value x 16,384
// truncated to 0..16,383, indexed by a 14-bit linear value.
const uint16_t* TorvDngToneTable();

// Writes the prepared frame (PreProcRawData) of camera camIdx, exposure
// hdrIdx to rawPath (a path as the program opens it). 0, or -1 when the file could not be created or a raw
// row or a directory could not be written.
int TorvSaveDNG(const uint16_t* imgData, int imgWidth, int imgHeight, int camIdx, int hdrIdx, const TorvRawShot* en,
                const char* rawPath);
