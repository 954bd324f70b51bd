/*
 * Builds the load tables for three and for six exposures and finds a load's burst by arithmetic
 * instead of a search. The queries depend on the burst lengths Build produces, 11 loads on layer 0
 * and 10 on the others, so the two must change together.
 */
#include "camera/TorvLoadOrder.h"

namespace {

constexpr int kFirstCamera[3] = {0, 9, 16};
constexpr int kPositions[3] = {9, 8, 8};

int CameraAt(int layer, int position) { return layer == 1 && position == 7 ? 24 : kFirstCamera[layer] + position; }

TorvLoadOrder Build(int exposures) {
  TorvLoadOrder o;
  o.exposures = exposures;
  for (int layer = 0; layer < 3; ++layer) {
    for (int h = 0; h < exposures; ++h) {
      const int n = kPositions[layer];
      for (int k = 0; k < n + 2; ++k) {
        // On layer 0, k = 0..10 gives positions 0, 0, 1 ... 8, 8; the outer two get -1 in idxMap.
        const int p = k == 0 ? 0 : k == n + 1 ? n - 1 : k - 1;
        o.subIdx.push_back(p * 6 + h);
        o.idxMap.push_back(k == 0 || k == n + 1 ? -1 : CameraAt(layer, p) * exposures + h);
      }
    }
    const int loads = static_cast<int>(o.subIdx.size());
    (layer == 0 ? o.cntA : layer == 1 ? o.cntB : o.cntD) = loads;
  }
  o.maxSubIdx = 7 * 6 + exposures - 1;
  return o;
}

}  // namespace

bool TorvLoadOrder::BurstStart(int load) const {
  if (load <= 0 || load >= cntD) return false;
  if (load < cntA) return load % 11 == 0;
  // Three exposures give cntA = 33 and cntB = 63, so load 43 starts a burst: (43 - 33) % 10 is 0.
  return (load - (load < cntB ? cntA : cntB)) % 10 == 0;
}

int TorvLoadOrder::ExposureOf(int load) const {
  if (load < cntA) return load / 11;
  return (load - (load < cntB ? cntA : cntB)) / 10;
}

const TorvLoadOrder& TorvGetLoadOrder(int exposures) {
  static const TorvLoadOrder three = Build(3), six = Build(6);
  return exposures == 6 ? six : three;
}

void TorvCameraPosition(int camera, int* layer, int* position) {
  *layer = camera < 9 ? 0 : camera < 16 || camera == 24 ? 1 : 2;
  *position = camera == 24 ? 7 : camera - kFirstCamera[*layer];
}
