// Parallel arrays of double keys and 64-bit values (an index, a pointer or a
// packed pair), sorted or partially ordered in place by key; every value moves
// with its key.
//
// The user allocates both arrays with new[] (same length, at least count
// entries) and hands them over; Free or the destructor releases them.
#pragma once

#include <cstdint>

struct KeyValueArray {
  double* keys = nullptr;
  int64_t* values = nullptr;
  int32_t count = 0;     // number of valid entries
  int32_t capacity = 0;  // entries allocated by Init (0 for handed-over arrays)

  KeyValueArray() = default;
  ~KeyValueArray() { Free(); }
  KeyValueArray(const KeyValueArray&) = delete;
  KeyValueArray& operator=(const KeyValueArray&) = delete;
  KeyValueArray(KeyValueArray&& other) noexcept;
  KeyValueArray& operator=(KeyValueArray&& other) noexcept;

  // The capacity form: n entries of both arrays, allocated here (count and
  // capacity n); false when they cannot be had (the array is then empty).
  bool Init(int32_t n);
  // Key and value of entry i (0 .. capacity - 1).
  void Set(int32_t i, double key, int64_t value) {
    keys[i] = key;
    values[i] = value;
  }
  int64_t Value(int32_t i) const { return values[i]; }

  // Sorts entries 0 .. count - 1 by increasing key. Not stable.
  void SortAscending();
  // Sorts entries 0 .. count - 1 by decreasing key. Not stable.
  void SortDescending();

  // Moves the k-th smallest key (k from 0, clipped into 0 .. count - 1) with
  // its value to index k, no larger key before it and no smaller one after it,
  // and returns that key. An empty array is left alone and gives NaN.
  double SelectNth(int k);

  // Releases both arrays and nulls the pointers; count is left as it is,
  // capacity becomes 0.
  void Free();
};
