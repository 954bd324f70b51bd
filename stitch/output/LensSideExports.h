// The side exports of a job that stop it early: every lens and exposure of
// the capture as a DNG file (Pro edition, output format 3), and the
// bright-spot list (template mode 2) that a later job reads to patch the
// spots. Both write stage 18 and byte 6 = 0 at their start, byte 6 = lenses
// done as they go and stage 22 at their end.
#pragma once

#include <cstdint>
#include <string>

#include "stitch/core/OriRecords.h"

class RawFileReader;

// One full-size frame as a DNG of linear 16-bit samples: frame holds
// width x height blue, green, red pixels, bottom row first; work is room for
// 3 x width x height samples. orientation -1 turns the picture by half a
// turn. The EXIF values come from exposure record `exposure` of the header
// (0..4, any other value record 5). False when the file cannot be written.
bool ExportLensDng(int width, int height, const unsigned char* frame, uint16_t* work, const TagRawImageInfo& header,
                   int exposure, int orientation, const std::string& path);

// The orientation ExportLensDng takes for a lens of a capture of lensCount
// lenses: -1 for lenses 2..22 of a 25-lens capture (mounted upside down),
// else 1.
int LensDngOrientation(int lensCount, int lens);

// "<folder><name>/IMG_<lens>_<exposure>.dng" for every lens and exposure
// (the folder made when missing): 0, or -5 with error byte 251 when the
// folder cannot be made or a frame cannot be fetched or written. Frames
// that do not decode are skipped. Lenses 2..22 of a 25-lens capture are
// mounted upside down and are turned by half a turn.
int ExportLensDngs(int lensCount, RawFileReader* reader, const char* outputFolder, const char* captureName);

// Searches every full-size frame of every lens and exposure for bright spots
// and appends them to the file at path: 0, or -5 with error byte 251 (and
// the file removed) when a frame cannot be fetched or the file written.
// Frames that do not decode as full-size YCbCr pictures are skipped.
int ExportBrightSpots(int lensCount, RawFileReader* reader, const char* path);
