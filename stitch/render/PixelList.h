// A growable work list of the full-resolution mask passes that reports a
// failed growth instead of throwing: Push and Reserve return false when the
// storage cannot grow (out of memory, or past the list's cap), and the list
// then keeps what it held.
#pragma once

#include <cstddef>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

template <typename T>
class PixelList {
public:
  bool Push(T value) {
    if (items_.size() >= cap_) return false;
    try {
      items_.push_back(value);
    } catch (const std::bad_alloc&) {
      return false;
    } catch (const std::length_error&) {
      return false;
    }
    return true;
  }
  // Empties the list and makes room for `count` entries.
  bool Reset(size_t count) {
    items_.clear();
    if (count > cap_) count = cap_;
    try {
      items_.reserve(count);
    } catch (const std::bad_alloc&) {
      return false;
    } catch (const std::length_error&) {
      return false;
    }
    return true;
  }
  void Clear() { items_.clear(); }
  void SetCap(size_t entries) { cap_ = entries; }
  size_t Size() const { return items_.size(); }
  bool Empty() const { return items_.empty(); }
  const T& operator[](size_t i) const { return items_[i]; }
  typename std::vector<T>::const_iterator begin() const { return items_.begin(); }
  typename std::vector<T>::const_iterator end() const { return items_.end(); }
  void Swap(PixelList& other) {
    items_.swap(other.items_);
    std::swap(cap_, other.cap_);
  }

private:
  std::vector<T> items_;
  size_t cap_ = std::numeric_limits<size_t>::max();
};
