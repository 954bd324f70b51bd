// The order in which the recorder has the FPGA send the stored sub-images,
// and where the frame of each load goes.
//
// Layers: 0 holds cameras 0..8, 1 cameras 9..15 and then 24, 2 cameras
// 16..23 (positions 0, 1, 2 ... in that order). The FPGA keeps exposure h of
// position p as sub-image p x 6 + h. Layer by layer and within a layer
// exposure by exposure, one burst loads every position of the layer in
// order, the first and the last twice; the frames of those two repeats are
// discarded.
#pragma once

#include <vector>

struct TorvLoadOrder {
  int exposures = 3;
  int cntA = 0, cntB = 0, cntD = 0;  // loads after layer 0, after layer 1, in all
  int maxSubIdx = 0;                 // sub-image of layer 2 loaded beyond the table
  std::vector<int> subIdx;           // per load: the sub-image number
  std::vector<int> idxMap;           // per load: camera x H + exposure, or -1

  int LayerOf(int load) const { return load < cntA ? 0 : load < cntB ? 1 : 2; }
  // True at the first load of a burst other than the very first.
  bool BurstStart(int load) const;
  // Exposure of the burst that `load` belongs to.
  int ExposureOf(int load) const;
};

// The order for 3 or 6 exposures (the tables subIdxTableA/B, idxMapTableA/B).
const TorvLoadOrder& TorvGetLoadOrder(int exposures);

// Layer and position of camera 0..24.
void TorvCameraPosition(int camera, int* layer, int* position);
