// Link model files: for a link without depth data, the room ring around it
// as each of the two panoramas sees it. Per node a coarse grid of distances
// to the ring's walls, floor and ceiling, the ring's corners in the picture
// and the points where its edges cross the grid's cell boundaries; written
// as "<lower>_<higher>_0.dat" (coarse) and "_1.dat" (fine) into the work
// folder, the array of the node whose name sorts first before the other.
//
// One array, all words unsigned 16-bit: columns, rows, corner words,
// crossing words, the distance grid row by row, the corner triples and the
// crossing triples (x, y in 1/512 cell from the grid's first column and row,
// distance). A distance d in the link's unit is stored as
// min(int(sqrt(d) 2000 + 0.5), 65535); a cell without a hit holds 2000.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "libs/tessaro/SphereGeometry.h"
#include "libs/tessaro/WallSegment.h"

namespace tessaro {

class PanoMatch;

// The arrays being written, one per side, and the outline's corners and
// segments of the side being built (points relative to its camera).
struct LinkModelBuffers {
  std::vector<uint16_t> model[2];
  std::vector<Vec3> corners;
  std::vector<Vec3> segment_starts;
  std::vector<Vec3> segment_ends;
};

// The stored word of a distance; d not positive or not finite: 2000.
uint16_t EncodeLinkDistance(double d);

// The grid of one side at a level (0 coarse, 1 fine): its angular step,
// columns and rows over the node's bounds.
struct LinkModelGrid {
  LinkModelGrid(const PanoMatch& match, int level, int side);

  double step = 0;
  int columns = 0, rows = 0;
  double lonMin = 0, lonMax = 0, polarMin = 0, polarMax = 0;
  int W = 0, H = 0;  // extents in 1/512 cell

  // Positions in 1/512 cell; never on a cell boundary.
  int XOf(double longitude) const;
  int YOf(double polar) const;
  // Longitude moved by whole turns into [lonMin, lonMax].
  double IntoRange(double longitude) const;
};

// Follows the ring from `first` and fills `ring` with its walls; false when
// a next index leads nowhere or the ring does not come back within as many
// steps as there are walls.
bool CollectRing(const std::vector<WallSegment>& walls, int first, std::vector<int>* ring);

// Builds both sides' coarse arrays and writes "_0.dat", then the fine ones
// and "_1.dat", into the settings' work folder. Writes nothing when the
// walls hold no closed ring from `first`.
void WriteLinkModels(LinkModelBuffers& buffers, PanoMatch& match, const std::vector<WallSegment>& walls, int first);
// Fills the side's array for the level and sets the other side's icon
// elevation (side 1 sets icon_y0, side 0 icon_y1).
void BuildLinkModelGrid(LinkModelBuffers& buffers, PanoMatch& match, const std::vector<WallSegment>& walls,
                        const std::vector<int>& ring, int level, int side);
// The two arrays in one file named by the two nodes and the level; nothing
// when the file cannot be created.
void WriteLinkModelFile(const LinkModelBuffers& buffers, const PanoMatch& match, const std::string& folder, int level);
// "<lower>_<higher>_<level>.dat" of the two names in byte order.
std::string LinkModelFileName(const std::string& nameA, const std::string& nameB, int level);

}  // namespace tessaro
