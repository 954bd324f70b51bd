#include "stitch/core/BlockArena.h"

namespace {
constexpr int kReservedBlockSlots = 2000;
}

BlockArena::BlockArena() { blocks_.reserve(kReservedBlockSlots); }

BlockArena::~BlockArena() { Clear(); }

void* BlockArena::Allocate(int size) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Checked before rounding: rounding a size near INT_MAX would overflow, and a
  // negative size would move the fill back over pieces already handed out.
  if (size < 0 || size > kBlockSize) return nullptr;
  size = (size + 7) & ~7;
  if (currentBlock_ < 0 || fill_ + size > kBlockSize) {
    blocks_.emplace_back(new unsigned char[kBlockSize]);
    currentBlock_ = static_cast<int>(blocks_.size()) - 1;
    fill_ = 0;
  }
  unsigned char* piece = blocks_[currentBlock_].get() + fill_;
  fill_ += size;
  return piece;
}

void BlockArena::Clear() {
  blocks_.clear();
  fill_ = 0;
  currentBlock_ = -1;
}
