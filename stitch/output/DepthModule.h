// The depth step of a depth capture: the capture's LiDAR data, its points and
// the depth or per-view outputs. Only the loading of the data is built; the
// points and outputs come with the depth outputs and for now only report
// their status (stages 24 to 27).
#pragma once

#include <vector>

class RawFileReader;

class DepthModule {
public:
  DepthModule();
  ~DepthModule();
  DepthModule(const DepthModule&) = delete;
  DepthModule& operator=(const DepthModule&) = delete;

  // Loads the capture's LiDAR data; false when there is none (or the stream
  // was cancelled). viewMode: 0, or 1 and 2 for the per-view outputs.
  bool LoadLidarData(RawFileReader* reader, int viewMode);
  // Decodes the loaded data into the point list.
  void BuildPoints();
  // The depth outputs of output types 100..499.
  void WriteDepthOutputs(bool firstDepthImage, bool secondDepthImage, int meshMode);
  // The per-view outputs of output types 500..699.
  void WriteViewOutputs(const char* outputFolder, int viewMode);

  const std::vector<unsigned char>& LidarData() const { return lidarData_; }

private:
  std::vector<unsigned char> lidarData_;
  int viewMode_ = 0;
};
