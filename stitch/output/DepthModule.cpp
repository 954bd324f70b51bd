/*
 * Turns the raw LiDAR bytes of a capture into classified points with directions. LoadLidarData
 * picks a sensor pose, sets up the decoder and holds the bytes; BuildPoints then feeds them
 * through the decoder, so it needs a successful load first. The classification passes only set up
 * calls on the shared point list. The alignment rewrites directions from the job context.
 */
#include "stitch/output/DepthModule.h"

#include <cmath>
#include <new>

#include "stitch/core/RawFileReader.h"
#include "stitch/core/StitchContext.h"
#include "stitch/core/TrigTables.h"
#include "stitch/output/DepthClassification.h"

namespace {

// A stored pose the decoder can use: finite, offsets and angles within
// 1000 (metres or radians), which keeps every table lookup in range.
bool UsableExtrinsics(const LidarExtrinsics& e) {
  for (double v : {e.offsetX, e.offsetY, e.offsetZ, e.yaw, e.roll, e.sweepOffset, e.beamAngle})
    if (!std::isfinite(v) || std::fabs(v) > 1000) return false;
  return true;
}

}  // namespace

DepthModule::DepthModule() : tables_(TrigTables::Instance()) {}

DepthModule::~DepthModule() = default;

bool DepthModule::LoadLidarData(RawFileReader* reader, int extrinsicsSource) {
  lidarFound_ = false;
  if (!reader || !reader->LocateLidarData()) return false;
  // Set before the later checks, so a failed load with a chunk present can be told from a capture
  // without one.
  lidarFound_ = true;
  LidarExtrinsics extrinsics;
  if (extrinsicsSource == 1 || extrinsicsSource == 2) {
    extrinsics = BuiltInLidarExtrinsics(extrinsicsSource);
  } else {
    const double* h = reader->lidarHeader;
    extrinsics = LidarExtrinsics{h[0], h[1], h[2], h[3], h[4], h[5], h[6]};
    if (!UsableExtrinsics(extrinsics)) return false;
  }
  decoder_.SetExtrinsics(extrinsics);

  lidarData_.clear();
  if (reader->lidarSize <= 0) return false;
  try {
    lidarData_.resize(static_cast<size_t>(reader->lidarSize));
  } catch (const std::bad_alloc&) {
    lidarData_ = std::vector<unsigned char>();
    return false;
  }
  if (!reader->ReadLidarData(lidarData_.data())) {
    lidarData_ = std::vector<unsigned char>();
    return false;
  }
  const StitchContext* context = StitchContext::Existing();
  // Without a job context the table is built from a null step list.
  decoder_.SetEncoderTable(BuildEncoderTable(context ? context->stitchTemplate.bandYawSteps : nullptr));
  return true;
}

bool DepthModule::BuildPoints() {
  const size_t records = lidarData_.size() / kLidarRecordBytes;
  try {
    points_.reserve(records * kLidarPacketSamples + 100);
  } catch (const std::bad_alloc&) {
    lidarData_ = std::vector<unsigned char>();
    points_ = std::vector<DepthPoint>();
    return false;
  }
  points_.clear();
  for (unsigned char byte : lidarData_) {
    // At most one packet per 49 bytes, so the reserved room always holds it.
    if (decoder_.PushByte(byte))
      for (int k = 0; k < kLidarPacketSamples; ++k) points_.push_back(decoder_.Point(k));
  }
  // Assigning an empty vector gives the memory back, which clear would not. A second BuildPoints
  // without a new load therefore yields an empty list.
  lidarData_ = std::vector<unsigned char>();
  FilterPoints();
  MarkOccluded(0);
  MarkOccluded(1);
  return true;
}

void DepthModule::FilterPoints() { FilterDepthPoints(points_); }

void DepthModule::MarkOccluded(int half) { MarkOccludedDepthPoints(points_, half, decoder_.MeanStep()); }

void DepthModule::MarkLegSectors() { MarkLegSectorPoints(points_); }

void DepthModule::AlignToPanorama() {
  const StitchContext* context = StitchContext::Existing();
  // Without a job context the directions stay as decoded.
  if (context) AlignDepthPoints(points_, *tables_, *context);
}
