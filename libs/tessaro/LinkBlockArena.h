// Memory for the many small records of a node's features and of the matches'
// searches: pieces carved from blocks of the core arena's block size, never
// freed one by one. A rewind makes every piece invalid but keeps the blocks,
// which the next pieces reuse in order; Release frees them. No lock: the
// linking library runs on one thread.
#pragma once

#include <memory>
#include <vector>

#include "stitch/core/BlockArena.h"

namespace tessaro {

class LinkBlockArena {
public:
  static constexpr int kBlockSize = BlockArena::kBlockSize;  // 196,608 bytes

  // Room for that many block slots before the list grows.
  explicit LinkBlockArena(int reservedSlots = 2000);
  LinkBlockArena(const LinkBlockArena&) = delete;
  LinkBlockArena& operator=(const LinkBlockArena&) = delete;

  // size bytes rounded up to a multiple of 8 (uninitialised); null above
  // one block or below 0, or when no block can be had.
  void* Allocate(int size);
  // Every piece becomes invalid; the blocks stay for reuse.
  void Rewind();
  // Frees every block.
  void Release();

  int BlockCount() const { return static_cast<int>(blocks_.size()); }
  int CurrentBlock() const { return current_; }
  int Fill() const { return fill_; }

private:
  std::vector<std::unique_ptr<unsigned char[]>> blocks_;
  int fill_ = 0;
  int current_ = -1;
};

}  // namespace tessaro
