// The feature step of one node: its working level read from the container's
// (column-mirrored) JPEG tiles into the working image, missing tiles rebuilt
// from finer levels, the seam columns repeated, the line pass, then the
// keypoints of every scale and detector shape described into the node's
// feature store.
#pragma once

#include <cstdint>
#include <vector>

#include "libs/tessaro/FeatureImage.h"
#include "libs/tessaro/LineFinder.h"

namespace tessaro {

class FeatureStore;
class PanoNode;

// Averages a 256 x 256 source tile (B, G, R, 768 bytes a row) of a level
// `factor` times finer in factor x factor squares into block (column,
// row) of a working tile; blocks are placed mirrored, as the container
// stores columns.
void ReduceTile(uint8_t* tile, const uint8_t* source, int factor, int column, int row);

// Detects the keypoints of scale s in the smoothed responses of the current
// shape and hands each to DescribeKeypoint; the number handed on.
int FindKeypoints(FeatureImage& image, const PanoNode& node, int s, int shape, bool lidarMode, FeatureStore& store);

class FeatureImageBuilder {
public:
  FeatureImageBuilder();

  // Sizes the working image for the working width (done once).
  bool Configure(int width) { return image_.Configure(width); }
  FeatureImage& Image() { return image_; }
  int TileEdge() const { return tileEdge_; }
  const FeatureImage& Image() const { return image_; }
  LineFinder& Lines() { return lineFinder_; }

  // The node's working image and features. False, with no feature stored,
  // when the working level does not fit the image (nothing touched then) or
  // a tile it needs cannot be decoded.
  bool Build(PanoNode& node, bool lidarMode);
  // Only the image from the tiles, its seam columns repeated; the first
  // half of Build.
  bool ReadImage(const PanoNode& node);

private:
  // Decodes tile (level, column, row) into `bgr`; false when it has no
  // bytes or does not decode.
  bool DecodeTile(const PanoNode& node, int level, int column, int row, uint8_t* bgr) const;
  // Working tile (column, row) from the finest level (even level distance).
  bool RebuildFromTop(const PanoNode& node, int column, int row);
  // Working tile (column, row) resampled with an area filter from the next
  // finer level, a square root of two finer (odd level distance).
  bool ResampleFromFiner(const PanoNode& node, int column, int row);
  void CopyTile(int column, int row);

  const int tileEdge_ = 256;
  FeatureImage image_;
  std::vector<uint8_t> tile_;    // the working tile being copied
  std::vector<uint8_t> source_;  // one decoded finer tile
  std::vector<uint8_t> region_;  // up to 3 x 3 finer tiles, unmirrored
  // The line pass, on the colour planes between the image and the detector.
  LineFinder lineFinder_;
};

}  // namespace tessaro
