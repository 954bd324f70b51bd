// Links of a lidar tour that matching did not make: within every group of
// three or more nodes, each node is joined to those of its eight nearest
// group members that it can see by its own depth data, the link geometry
// taken from the two placed poses.
#pragma once

namespace tessaro {

class PanoNode;

// True when A's depth towards B is shorter than their distance (always for
// a node without a depth grid).
bool IsLineOfSightBlocked(const PanoNode& a, const PanoNode& b);

}  // namespace tessaro
