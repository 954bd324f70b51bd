// The tour editor's point-cloud view on any bytes as a cloud file: the
// loading checks, the decoding and the thinned set. A file that loads holds
// 9 n bytes of planes after its 56-byte header; its vertices are six per
// point and finite; the thinned set lists points in order, at most five of
// every sample and none outside the thinning grid.
#include <QString>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>

#include "apps/quillane/PointCloudData.h"
#include "tests/fuzz/FuzzScratch.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzzsupport::WriteScratchFile("cloud.tmp", data, size);
  PointCloudData cloud;
  if (ReadCloudFile(QString::fromStdString(path), &cloud) != CloudLoadResult::kOk) return 0;
  const CloudHeader& h = cloud.header;
  Require(size == kCloudHeaderBytes + cloud.planes.size());
  Require(cloud.planes.size() == uint64_t{kCloudPlanes} * h.pointCount);
  Require(h.pixelScale >= 1.0 && h.heightScale >= 1.0);
  const std::vector<float> vertices = DecodeCloudVertices(cloud);
  Require(vertices.size() == uint64_t{kCloudVertexFloats} * h.pointCount);
  for (float v : vertices) Require(std::isfinite(v));
  const std::vector<uint32_t> thin = ThinCloudPoints(cloud);
  Require(thin.size() <= h.pointCount);
  std::map<uint32_t, int> perSample;
  for (size_t k = 0; k < thin.size(); ++k) {
    const uint32_t i = thin[k];
    Require(i < h.pointCount && (k == 0 || i > thin[k - 1]));
    Require(uint64_t{cloud.X(i)} < uint64_t{h.planWidth} * h.cellResolution);
    Require(uint64_t{cloud.Y(i)} < uint64_t{h.planHeight} * h.cellResolution);
    Require(++perSample[uint32_t{cloud.Y(i)} << 16 | cloud.X(i)] <= kThinPointsPerSample);
  }
  Require(GatherVertices(vertices, thin).size() == thin.size() * kCloudVertexFloats);
  return 0;
}
