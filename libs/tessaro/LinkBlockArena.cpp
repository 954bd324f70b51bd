/*
 * Carves pieces from the front of one block after another: current_ and fill_ mark the next free
 * byte, and a rewind moves the mark back so that the kept blocks are filled again.
 */
#include "libs/tessaro/LinkBlockArena.h"

#include <new>

namespace tessaro {

LinkBlockArena::LinkBlockArena(int reservedSlots) {
  if (reservedSlots > 0) blocks_.reserve(static_cast<size_t>(reservedSlots));
}

void* LinkBlockArena::Allocate(int n) {
  if (n < 0) return nullptr;
  const int size = (n + 7) & ~7;
  if (size > kBlockSize) return nullptr;
  if (current_ < 0 || fill_ + size > kBlockSize) {
    if (current_ + 1 < static_cast<int>(blocks_.size())) {
      ++current_;  // a block kept by a rewind
    } else {
      std::unique_ptr<unsigned char[]> block(new (std::nothrow) unsigned char[kBlockSize]);
      if (!block) return nullptr;
      blocks_.push_back(std::move(block));
      current_ = static_cast<int>(blocks_.size()) - 1;
    }
    // The tail left in the block before is given up, since a piece has to lie within one block.
    fill_ = 0;
  }
  void* piece = blocks_[static_cast<size_t>(current_)].get() + fill_;
  fill_ += size;
  return piece;
}

void LinkBlockArena::Rewind() {
  current_ = blocks_.empty() ? -1 : 0;
  fill_ = 0;
}

void LinkBlockArena::Release() {
  blocks_.clear();
  current_ = -1;
  fill_ = 0;
}

}  // namespace tessaro
