// Block pool for the short-lived records of feature matching. Each refinement
// step takes its records from the pool and rewinds it afterwards, so the same
// blocks serve every step instead of one allocation per record.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

class ScratchBufferPool {
public:
  static constexpr int32_t kBlockBytes = 196608;
  static constexpr size_t kReservedBlocks = 2000;

  ScratchBufferPool();
  ScratchBufferPool(const ScratchBufferPool&) = delete;
  ScratchBufferPool& operator=(const ScratchBufferPool&) = delete;

  // Memory for `size` bytes (a multiple of 8, callers round up), 8-byte
  // aligned, valid until the next Rewind or FreeAll. Served from the current
  // block when it still has room, else from the start of the next block
  // (appended when the current one is the last). Null for sizes that are
  // negative or larger than one block.
  void* Allocate(int32_t size);
  // Starts again at the first block; the blocks stay for reuse.
  void Rewind();
  // Frees every block.
  void FreeAll();

  size_t BlockCount() const { return blocks_.size(); }
  int32_t UsedBytes() const { return usedBytes_; }
  int32_t BlockIndex() const { return blockIndex_; }

private:
  std::vector<std::unique_ptr<uint64_t[]>> blocks_;
  int32_t usedBytes_ = 0;
  int32_t blockIndex_ = 0;
};
