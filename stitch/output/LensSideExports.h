// The side exports of a job that stop it early: every lens and exposure of
// the capture as a DNG file (Pro edition, output format 3), and the
// bright-spot list (template mode 2) that a later job reads to patch the
// spots. Both write stage 18 and byte 6 = 0 at their start, byte 6 = lenses
// done as they go and stage 22 at their end.
#pragma once

class RawFileReader;

// "<folder><name>IMG_<lens>_<exposure>.dng" for every lens and exposure: 0,
// or -5 with error byte 251 when a frame cannot be read, decoded or written.
// The DNG writer is not built yet: no file is written.
int ExportLensDngs(int lensCount, RawFileReader* reader, const char* outputFolder, const char* captureName);

// Searches every full-size frame of every lens and exposure for bright spots
// and appends them to the file at path: 0, or -5 with error byte 251 (and
// the file removed) when a frame cannot be fetched or the file written.
// Frames that do not decode as full-size YCbCr pictures are skipped.
int ExportBrightSpots(int lensCount, RawFileReader* reader, const char* path);
