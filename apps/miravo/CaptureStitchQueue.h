// What the capture list and the source switch of the local API need of the
// file link's stitch-task queue. The queue's owner implements it; the API
// core works without one (nothing queued, every capture unstitched).
#pragma once

#include <string>
#include <vector>

#include "apps/miravo/TagStitchTask.h"

class CaptureStitchQueue {
public:
  virtual ~CaptureStitchQueue() = default;

  // The stitch state shown in the capture list, read under the queue lock:
  // the running task's progress in hundredths of a percent (0 to 10000)
  // when the capture is the current task, 0 when a task of it waits in the
  // queue, -1 otherwise.
  virtual int StitchState(const std::string& captureName) = 0;
  // Queues the automatic-stitching task of each capture, in this order, in
  // one hand-over: the standard task of the stitch settings with the fields
  // of ApplyAutoStitchFields for the "autostitch" setting given (1 to 3).
  virtual void QueueAutoStitch(const std::vector<std::string>& captureNames, int autostitch) = 0;
  // Drops the queued tasks (a running one goes on) and takes the new source.
  virtual void CancelStitch(bool cameraSource) = 0;
};

// Makes a standard task the automatic-stitching task of the capture: no
// postfix and no template, output type 20 for "autostitch" 3 (previews
// only), 10 for 2, else 0.
void ApplyAutoStitchFields(TagStitchTask* task, const std::string& captureName, int autostitch);
