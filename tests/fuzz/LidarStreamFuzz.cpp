// The LiDAR decoder and the classification passes on any stream bytes: every
// accepted packet is 49 bytes of the input that start with the packet header,
// carry their check byte and lie behind the packet before; the passes only
// add flags, never mark an invalid sample isolated, and their work stays
// linear in the number of samples.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "stitch/output/DepthClassification.h"
#include "stitch/output/LidarDecoder.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

// The passes' limits: search steps and occlusion comparisons a sample.
constexpr uint64_t kMaxStepsPerPoint = 4096 + 8 * 16;
constexpr uint64_t kMaxComparisonsPerPoint = 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  LidarDecoder decoder;
  decoder.SetExtrinsics(BuiltInLidarExtrinsics(1));
  decoder.SetEncoderTable(BuildEncoderTable(nullptr));
  std::vector<DepthPoint> points;
  size_t lastEnd = 0;
  for (size_t i = 0; i < size; ++i) {
    if (!decoder.PushByte(data[i])) continue;
    const size_t end = i + 1;
    Require(end >= lastEnd + kLidarRecordBytes);
    const uint8_t* record = data + end - kLidarRecordBytes;
    Require(record[0] == 0x54 && record[1] == 0x2C && LidarCrc8(record, 46) == record[46]);
    lastEnd = end;
    for (int k = 0; k < kLidarPacketSamples; ++k) points.push_back(decoder.Point(k));
  }
  Require(points.size() == static_cast<size_t>(decoder.PacketCount()) * kLidarPacketSamples);

  std::vector<uint8_t> decoded;
  for (const DepthPoint& p : points) decoded.push_back(p.flags);
  DepthPassWork work;
  FilterDepthPoints(points, &work);
  MarkOccludedDepthPoints(points, 0, decoder.MeanStep(), &work);
  MarkOccludedDepthPoints(points, 1, decoder.MeanStep(), &work);
  MarkLegSectorPoints(points);
  for (size_t i = 0; i < points.size(); ++i) {
    Require((points[i].flags & decoded[i]) == decoded[i]);
    if (decoded[i] & kDepthInvalid) Require(!(points[i].flags & kDepthIsolated));
  }
  Require(work.searchSteps <= kMaxStepsPerPoint * points.size());
  Require(work.comparisons <= kMaxComparisonsPerPoint * points.size());
  return 0;
}
