// Saves a tour as a tour file: the tour XML first, then every file the
// tour refers to, in the editor's order: the panoramas, the link models
// (each link's "_0.dat" before its "_1.dat"), the photo pictures panorama
// by panorama, and each distinct plan file at the first panorama naming it.
#pragma once

#include <QString>

#include <cstdint>
#include <vector>

#include "apps/quillane/TourDocument.h"

struct RoaSourceFile {
  uint16_t type = 0;
  QString path;
};

// The files after the tour XML, in the order they are stored.
std::vector<RoaSourceFile> TourFileSources(const TourDocument& document);

enum class TourSaveResult {
  kOk,
  kCannotCreate,  // the tour file cannot be created
  kWriteFailed,   // a source file cannot be read or a write came short
};

struct TourSaveOutcome {
  TourSaveResult result = TourSaveResult::kOk;
  QString failedSource;  // the source file that could not be read, if that was the failure
};

// Writes the tour file at path; a tour without panoramas gives a 0-byte
// file. The file is written under a temporary name and replaces path only
// when complete, so a failed save leaves whatever was at path.
// entryIndex as for CreateXMLString.
TourSaveOutcome SaveTourFile(const QString& path, TourDocument& document, int entryIndex);
