#include "stitch/engine/ScratchBufferPool.h"

namespace {
std::unique_ptr<uint64_t[]> NewBlock() {
  return std::unique_ptr<uint64_t[]>(new uint64_t[ScratchBufferPool::kBlockBytes / sizeof(uint64_t)]);
}
} // namespace

ScratchBufferPool::ScratchBufferPool() { blocks_.reserve(kReservedBlocks); }

void* ScratchBufferPool::Allocate(int32_t size) {
  if (size < 0 || size > kBlockBytes) return nullptr;
  if (blocks_.empty()) {
    blocks_.push_back(NewBlock());
    blockIndex_ = 0;
    usedBytes_ = 0;
  }
  if (usedBytes_ + size > kBlockBytes) {
    if (static_cast<size_t>(blockIndex_) + 1 == blocks_.size()) blocks_.push_back(NewBlock());
    ++blockIndex_;
    usedBytes_ = 0;
  }
  uint8_t* base = reinterpret_cast<uint8_t*>(blocks_[blockIndex_].get());
  void* result = base + usedBytes_;
  usedBytes_ += size;
  return result;
}

void ScratchBufferPool::Rewind() {
  usedBytes_ = 0;
  blockIndex_ = 0;
}

void ScratchBufferPool::FreeAll() {
  blocks_.clear();
  usedBytes_ = 0;
  blockIndex_ = 0;
}
