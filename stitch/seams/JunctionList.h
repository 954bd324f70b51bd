// The node penalty pass of the seam path marking. It floods the search nodes
// of a box from the new lens's side and from the old owner's side, groups the
// seam cells that earlier paths linked together into chain groups, and
// spreads a load from the junctions of those groups in order of their side
// ratio. Each node ends with a penalty (its group's load) and a fixed byte,
// which the path search reads.
#pragma once

#include <cstdint>
#include <vector>

#include "stitch/engine/PanoCellGrid.h"

class CellArena;
struct SearchNode;

struct ChainGroup {
  static constexpr int kMaxNeighbours = 8;
  float cost;
  float load;
  ChainGroup* neighbours[kMaxNeighbours];
  int neighbourCount;
  int junction; // index of its junction record, -1 for none

  void AddNeighbour(ChainGroup* g);
};

struct SeamJunction {
  ChainGroup* group;
  int links[8]; // junction indexes, -1 for none
  uint8_t cut[8];
  int neighbourCount;
  uint8_t done;
  float weight;
};

class JunctionList {
public:
  JunctionList(PanoCellGrid* grid, CellArena* arena) : grid_(grid), arena_(arena) {}

  void DeleteAll() { junctions_.clear(); }
  void RankJunctions(const CellBox& box, int startColumn, int startRow, int endColumn, int endRow);

  bool HasAssignedNode(const CellBox& box);
  void FloodFromSide(const CellBox& box, SearchNode* start, SearchNode* end, int side);
  bool NextChainGroup(const CellBox& box);

  const std::vector<SeamJunction>& Junctions() const { return junctions_; }

private:
  ChainGroup* NewGroup(SearchNode* node, bool replace);
  void LinkJunctions();
  void Spread();
  void SpreadAlong(SeamJunction& from, int link, float value);
  ChainGroup* WalkChain(ChainGroup* from, ChainGroup* first);

  PanoCellGrid* grid_;
  CellArena* arena_;
  std::vector<SeamJunction> junctions_;
  std::vector<SearchNode*> marked_;
  std::vector<SearchNode*> stack_;
  int seedRow_ = -1, seedColumn_ = 0; // the last seed's place in the box scan (row -1: none yet)
};
