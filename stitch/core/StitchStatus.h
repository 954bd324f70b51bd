// The job's status writer and the panorama grid parameters that several
// stages share. One object per job (process-wide), created by the job's
// set-up or by the first code that needs it, freed at the job's end. Status
// bytes go into the caller's StatusBlock, or into the ".DBG" status file
// beside the outputs when the caller gave none.
#pragma once

#include <string>

#include "stitch/core/StatusBlock.h"

class StitchStatus {
public:
  static constexpr int kStatusPathSize = 1024;

  StitchStatus();

  // The job's object; created when missing.
  static StitchStatus* Instance();
  // The job's object or null; never creates it.
  static StitchStatus* Existing();
  static void Free();

  // Starts the status of a job at statusFilePath (MakeStatusFilePath): the
  // caller's block (magic, 14 zero bytes) or a fresh status file holding such
  // a block. -1 when the path does not fit or the file cannot be created or
  // written.
  int Begin(const std::string& statusFilePath, StatusBlock* callerBlock);

  // Low 8 bits of value at byteIndex: 0, or -1 status file not opened, -3
  // seek failed, -2 write failed. Nobody acts on a failure.
  int WriteStatusByte(int byteIndex, int value);

  // Copies the frame; cellStep = pi / trunc(cellsAcrossLens * pi / lensWidth).
  // Refuses (false, nothing changed) a lens width that is not a finite number
  // above 0 or that leaves less than one cell across pi.
  bool SetGridFrame(const double frame[4], double lensWidth);

  float costWeightA = 1.0f;
  float costWeightB = 1.0f;
  double meanPreviewLevel = 60.0;
  double cellsAcrossLens = 40.0;
  int samplesPerCell = 10;
  double panoFrame[4] = {0, 0, 0, 0};
  double cellStep = 0.0;
  double depthMargin = 0.05;
  char statusPath[kStatusPathSize] = {};
  StatusBlock* block = nullptr;
};

// folder + name + ".DBG"; false when it would not fit a status path.
bool MakeStatusFilePath(std::string& out, const char* folder, const char* captureName);
