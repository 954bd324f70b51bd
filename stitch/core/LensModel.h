// The lens type, exposure layout and preview geometry of one job. One
// process-wide instance exists from the job set-up to the teardown; it is
// created with its defaults on first use and rebuilt in place by the driver
// with the capture's values.
#pragma once

class LensModel {
public:
  // Lens types 12 and 13 have their own distortion set and field of view.
  static bool IsWideType(int lensType) { return lensType == 12 || lensType == 13; }

  LensModel(int lensType, int exposureLayout);

  // The process-wide model, created with lens type 10 and exposure layout 1
  // when missing.
  static LensModel* Instance();
  // Rebuilds the process-wide model in place (job set-up).
  static LensModel* Reset(int lensType, int exposureLayout);
  // Job teardown.
  static void Release();

  int PaddedWidth() const { return width + 2 * marginX; }
  int PaddedHeight() const { return height + 2 * marginY; }

  int lensType;
  int exposureLayout;      // clamped to 0..5
  int stitchSubMode = 0;   // stitch mode modulo 10, set by the job driver
  int darkLimit = 110;
  int brightLimit = 234;
  int singleExposureLimit = 218;
  int width = 1600;
  int height = 1200;
  int marginX = 16;
  int marginY = 12;
  double fieldOfViewScale; // 1.02 / tan(pi * k)
};
