// A stand-in for the stitching library's entry points: it records the calls
// the camera client and the stitcher thread make and answers as the test
// sets. One process-wide record; the tests run its calls one at a time.
#pragma once

#include <string>
#include <vector>

#include "stitch/job/LumiskApi.h"

struct StandInStitchCall {
  bool pro = false;
  int threads = 0, memoryMode = 0;
  LumiskReader reader = nullptr;
  std::string folder, oriId, templateFile;
  int hdrSel = 0;
  double logoAngle = 0, luminance = 0, contrast = 0, wbB = 0, wbG = 0, wbR = 0, reserved = 0;
  int outputType = 0, colorMode = 0, extendMode = -1, outputJpgType = 0, quality = 0, stitchMode = 0,
      gyroMode = 0, templateMode = 0, gammaMode = 0, wbMode = 0;
  unsigned char* status = nullptr;
};

struct StandInConvertCall {
  std::string pnoPath, jpgPath;
  int outputJpgType = 0, quality = 0;
};

struct StandInLumisk {
  // Answers.
  int stitchResult = 0;
  int convertResult = 0;
  int statusStage = 0, statusError = 0;  // written into the status block by a stitch
  bool refuseReader = false;  // InitRawFileReader returns null
  // What was asked.
  std::vector<StandInStitchCall> stitches;
  std::vector<StandInConvertCall> conversions;
  int readersMade = 0, readersCleaned = 0;

  static StandInLumisk& Get();
  void Reset() { *this = StandInLumisk(); }
};
