// The LiDAR decoder and the classification passes on any stream bytes: every
// accepted packet is 49 bytes of the input that start with the packet header,
// carry their check byte and lie behind the packet before; the passes only
// add flags, never mark an invalid sample isolated, and their work stays
// linear in the number of samples. The same stream in a capture's LiDAR
// chunk gives the depth module exactly those points and flags, and the mesh
// of its usable points has triangles of its own vertices only, each of them
// numbered below the used count, every other vertex numbered past them.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "stitch/core/RawFileReader.h"
#include "stitch/output/DepthClassification.h"
#include "stitch/output/DepthModule.h"
#include "stitch/output/LidarDecoder.h"
#include "tests/support/OriWriter.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

// The passes' limits: search steps and occlusion comparisons a sample.
constexpr uint64_t kMaxStepsPerPoint = 4096 + 8 * 16;
constexpr uint64_t kMaxComparisonsPerPoint = 1024;

// A capture of no frames whose LiDAR chunk holds the stream, read from
// memory; the module decodes it with the built-in pose 1.
std::unique_ptr<DepthModule> ModuleOf(const uint8_t* data, size_t size) {
  static const testsupport::OriCapture empty = [] {
    testsupport::OriCapture capture = testsupport::OriCapture::Make(11, 2, 1);
    for (auto& frame : capture.frames) frame.clear();
    capture.thumbnail.clear();
    capture.lidar = testsupport::OriLidar::Make(0);
    return capture;
  }();
  testsupport::OriCapture capture = empty;
  capture.lidar->data.assign(data, data + size);
  testsupport::Bytes bytes = testsupport::WriteOri(capture);
  RawFileReader reader;
  reader.SetBufferSource(bytes.data(), static_cast<int>(bytes.size()));
  reader.SetValidLength(static_cast<int>(bytes.size()));
  Require(reader.ReadRawFile() == 0);
  std::unique_ptr<DepthModule> module(new DepthModule);
  // A chunk without stream bytes holds no data to load.
  const bool loaded = module->LoadLidarData(&reader, 1);
  Require(loaded == (size > 0));
  if (!loaded) return nullptr;
  Require(module->BuildPoints() && module->LidarData().empty());
  return module;
}

void RequireMesh(DepthModule& module, int selection, bool meshOption) {
  int selected = 0;
  for (const DepthPoint& p : module.Points()) selected += IsSelectedPoint(p, selection) ? 1 : 0;
  if (!module.BuildMesh(selection, meshOption)) return;
  // The build adds six vertices at the poles to a mesh of any.
  const DepthMesh& mesh = module.Mesh();
  const int count = mesh.VertexCount();
  Require(count == (selected > 0 ? selected + 6 : 0));
  const MeshVertex* first = mesh.Vertices();
  for (const DepthMesh::Triangle& t : mesh.Triangles())
    for (const MeshVertex* v : t) {
      Require(v >= first && v < first + count);
      Require(v->index >= 0 && v->index < mesh.UsedVertexCount() && (v->flags & kMeshVertexUsed));
    }
  for (int i = 0; i < count; ++i)
    if (!(first[i].flags & kMeshVertexUsed)) Require(first[i].index == count);
}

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

  std::unique_ptr<DepthModule> module = ModuleOf(data, size);
  if (!module) return 0;
  const std::vector<DepthPoint>& built = module->Points();
  Require(built.size() == points.size());
  for (size_t i = 0; i < points.size(); ++i) {
    // Both lists ran the same passes but the leg-sector one.
    Require(built[i].distance == points[i].distance && built[i].longitude == points[i].longitude &&
            built[i].polar == points[i].polar && built[i].range == points[i].range);
    Require(built[i].flags == (points[i].flags & ~kDepthLegSector));
  }
  // One mesh a run (the build costs most of it): both halves, the plane
  // option on every other input length.
  RequireMesh(*module, 2, size & 1);
  return 0;
}
