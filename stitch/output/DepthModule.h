// The depth step of a depth capture: the capture's LiDAR data, decoded into
// one DepthPoint per sample and classified, and the depth or per-view
// outputs made from them. One module per job, made and deleted by the job
// driver.
#pragma once

#include <vector>

#include "stitch/output/DepthMesh.h"
#include "stitch/output/DepthPoint.h"
#include "stitch/output/LidarDecoder.h"

class RawFileReader;
class TrigTables;

class DepthModule {
public:
  DepthModule();
  ~DepthModule();
  DepthModule(const DepthModule&) = delete;
  DepthModule& operator=(const DepthModule&) = delete;

  // Reads the capture's LiDAR data. extrinsicsSource 0 takes the sensor pose
  // stored in the chunk, 1 and 2 the built-in sets of the per-view outputs.
  // False when there is no LiDAR chunk, the stream was cancelled, the read
  // failed, the stored pose is not usable or the data cannot be held.
  bool LoadLidarData(RawFileReader* reader, int extrinsicsSource);
  // Decodes the loaded data into the point list, frees the data and runs the
  // isolation and occlusion passes. False only when memory ran out (the list
  // is then empty).
  bool BuildPoints();

  // The classification passes (see DepthClassification.h).
  void FilterPoints();
  void MarkOccluded(int half);
  void MarkLegSectors();
  // Turns the directions into the levelled panorama frame of the job context
  // (rotation, then heading).
  void AlignToPanorama();

  // The depth outputs of output types 100..499.
  void WriteDepthOutputs(bool firstDepthImage, bool secondDepthImage, int meshMode);
  // The per-view outputs of output types 500..699.
  void WriteViewOutputs(const char* outputFolder, int viewMode);

  std::vector<DepthPoint>& Points() { return points_; }
  const std::vector<DepthPoint>& Points() const { return points_; }
  LidarDecoder& Decoder() { return decoder_; }
  DepthMesh& Mesh() { return mesh_; }
  const std::vector<unsigned char>& LidarData() const { return lidarData_; }

private:
  TrigTables* tables_;
  LidarDecoder decoder_;
  std::vector<unsigned char> lidarData_;
  std::vector<DepthPoint> points_;
  DepthMesh mesh_;
};
