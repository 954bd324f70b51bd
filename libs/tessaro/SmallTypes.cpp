/*
 * Grows an int array on request and drops its old contents whenever the storage has to be
 * replaced.
 */
#include "libs/tessaro/SmallTypes.h"

#include <algorithm>

namespace tessaro {

bool IntBuffer::Resize(int n, bool fill, int value) {
  if (n < 0) return false;
  dims_[0] = dims_[1] = dims_[2] = 1;
  if (capacity_ < n) {
    // A request for 10 allocates 15.
    const int grown = static_cast<int>(1.5 * n);
    delete[] data_;
    data_ = nullptr;
    capacity_ = 0;
    data_ = new int[static_cast<size_t>(grown)];
    capacity_ = grown;
  }
  if (fill) std::fill(data_, data_ + n, value);
  return true;
}

}  // namespace tessaro
