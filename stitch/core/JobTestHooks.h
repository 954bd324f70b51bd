// Test hooks of the job's threads: let a test make a thread start fail, throw
// on a worker thread, watch the previews the driver hands to the engine, or
// look at the engine's depth field.
// Nothing in the library sets them; a job without hooks runs unchanged.
// Tests set them before a stitch and clear them afterwards (ClearJobTestHooks).
#pragma once

#include <functional>

class StitchEngine;

struct JobTestHooks {
  // Called before preview worker k (0-based) is started; true makes the
  // start fail.
  std::function<bool(int worker)> failWorkerStart;
  // Called before the full-resolution thread is started; true makes the
  // start fail.
  std::function<bool()> failFullResThreadStart;
  // On a preview worker, before it reads lens `lens`; may throw.
  std::function<void(int lens)> beforePreviewDecode;
  // On the full-resolution thread, before it marks processing position
  // `position` ready; may throw or append to the temporary file.
  std::function<void(int position)> beforeFullResMark;
  // On the driver's thread, for each lens preview handed to the engine: the
  // lens's whole preview image (three planes).
  std::function<void(int lens, const unsigned char* image)> previewFed;
  // On the writing thread, for every byte the status writer stores.
  std::function<void(int byteIndex, int value)> statusByteWritten;
  // On the driver's thread, after the second preview pass of the 30- and
  // 31-image layouts (nadir placement measured, before the engine runs).
  std::function<void(StitchEngine& engine)> secondPassDone;
  // On the driver's thread, when the parallax stage is done (before status 8
  // is written): the engine, its cell grid filled and its matcher still alive.
  std::function<void(StitchEngine& engine)> parallaxEstimated;
  // On the driver's thread, right after the lens cell sampling stage wrote
  // status 10: the engine with its lens cells sampled.
  std::function<void(StitchEngine& engine)> lensCellsSampled;
  // On the driver's thread, when the seam search is done and before the lens
  // seam previews are released: the engine with its cells assigned.
  std::function<void(StitchEngine& engine)> seamsFound;
  // On the driver's thread, right after the colour stage wrote status 17 and
  // before the render: the engine with its colour tables final.
  std::function<void(StitchEngine& engine)> colourCorrected;
  // On the driver's thread, when the renderer has built its pyramid and the
  // tiles' lens maps, before the full-resolution render: the engine.
  std::function<void(StitchEngine& engine)> pyramidBuilt;
};

JobTestHooks& TestHooks();
void ClearJobTestHooks();
