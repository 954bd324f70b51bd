// Bump allocator for many small pieces of memory that all die together.
// Pieces are carved from fixed 196,608-byte blocks and are never freed one by
// one; Clear (or the destructor) releases every block at once.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

class BlockArena {
public:
  // Size of every block, and the largest piece the arena hands out.
  static constexpr int kBlockSize = 0x30000;

  BlockArena();
  ~BlockArena();
  BlockArena(const BlockArena&) = delete;
  BlockArena& operator=(const BlockArena&) = delete;

  // Returns size bytes (rounded up to a multiple of 8, uninitialised) from the
  // current block, or from a new block when they do not fit. Null for a size
  // above kBlockSize or below 0. Size 0 returns the current position without
  // using memory. Safe to call from several threads at once.
  void* Allocate(int size);

  // Frees every block; every piece handed out becomes invalid. The arena stays
  // usable. Must not run while another thread allocates.
  void Clear();

  // Number of blocks allocated since construction or the last Clear.
  int BlockCount() const { return static_cast<int>(blocks_.size()); }

private:
  std::vector<std::unique_ptr<unsigned char[]>> blocks_;
  int fill_ = 0;           // bytes used in the current block
  int currentBlock_ = -1;  // index into blocks_, -1 when there is none
  std::recursive_mutex lock_;
};
