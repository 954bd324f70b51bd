// The depth step of a depth capture, run by the job driver after the engine
// has been released: the capture's LiDAR data and the depth outputs (output
// types 100..499) or per-view outputs (500..699). Without LiDAR data the
// ".tno" output of the depth outputs takes the ".pno" name (any file of that
// name is replaced); LiDAR data that is there but cannot be used leaves the
// same plain panorama and fails the job, whose depth outputs (in the standard
// edition at least the point cloud of its container) are missing. 0, or the
// DepthOutputResult of outputs that were not written.
#pragma once

#include <string>

class RawFileReader;

int RunDepthStep(int outputType, const char* outputFolder, RawFileReader* reader, const std::string& outputName);
