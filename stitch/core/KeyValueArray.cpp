#include "stitch/core/KeyValueArray.h"

#include <cstddef>
#include <limits>
#include <new>
#include <utility>
#include <vector>

namespace {

// Runs of fewer than this many entries beyond the first are sorted by insertion.
constexpr int kInsertionRun = 7;
// Initial room of the explicit stack (index pairs); it grows when needed.
constexpr int kInitialStack = 80;

struct Ascending {
  bool operator()(double a, double b) const { return a < b; }
};
struct Descending {
  bool operator()(double a, double b) const { return a > b; }
};

inline void SwapEntries(double* keys, int64_t* values, int a, int b) {
  std::swap(keys[a], keys[b]);
  std::swap(values[a], values[b]);
}

// Orders entries lo, lo + 1 and hi so that none stands before an entry it
// should follow; the middle one becomes the partition pivot.
template <class Before>
void OrderThree(double* keys, int64_t* values, int lo, int hi, Before before) {
  if (before(keys[hi], keys[lo])) SwapEntries(keys, values, lo, hi);
  if (before(keys[hi], keys[lo + 1])) SwapEntries(keys, values, lo + 1, hi);
  if (before(keys[lo + 1], keys[lo])) SwapEntries(keys, values, lo, lo + 1);
}

// Partitions lo .. hi around the pivot at lo + 1 (entries lo and hi act as
// sentinels) and puts the pivot at its final index. Returns that index (j);
// *upper receives where the upward scan stopped.
template <class Before>
int Partition(double* keys, int64_t* values, int lo, int hi, Before before, int* upper) {
  int i = lo + 1;
  int j = hi;
  const double pivot = keys[lo + 1];
  const int64_t pivotValue = values[lo + 1];
  for (;;) {
    do ++i; while (before(keys[i], pivot));
    do --j; while (before(pivot, keys[j]));
    if (j < i) break;
    SwapEntries(keys, values, i, j);
  }
  keys[lo + 1] = keys[j];
  values[lo + 1] = values[j];
  keys[j] = pivot;
  values[j] = pivotValue;
  *upper = i;
  return j;
}

// Quicksort with median-of-three pivots, insertion sort for short runs and an
// explicit stack; the smaller side is always worked on first, so the stack
// holds at most about log2(count) pairs.
template <class Before>
void Sort(double* keys, int64_t* values, int count, Before before) {
  std::vector<int> stack;
  stack.reserve(kInitialStack);
  int l = 0;
  int r = count - 1;
  for (;;) {
    if (r - l < kInsertionRun) {
      for (int j = l + 1; j <= r; ++j) {
        const double key = keys[j];
        const int64_t value = values[j];
        int i = j - 1;
        for (; i >= l && before(key, keys[i]); --i) {
          keys[i + 1] = keys[i];
          values[i + 1] = values[i];
        }
        keys[i + 1] = key;
        values[i + 1] = value;
      }
      if (stack.empty()) return;
      r = stack.back();
      stack.pop_back();
      l = stack.back();
      stack.pop_back();
      continue;
    }
    SwapEntries(keys, values, (l + r) / 2, l + 1);
    OrderThree(keys, values, l, r, before);
    int i = 0;
    const int j = Partition(keys, values, l, r, before, &i);
    if (r - i + 1 >= j - l) {
      stack.push_back(i);
      stack.push_back(r);
      r = j - 1;
    } else {
      stack.push_back(l);
      stack.push_back(j - 1);
      l = i;
    }
  }
}

}  // namespace

KeyValueArray::KeyValueArray(KeyValueArray&& other) noexcept
    : keys(other.keys), values(other.values), count(other.count), capacity(other.capacity) {
  other.keys = nullptr;
  other.values = nullptr;
  other.count = 0;
  other.capacity = 0;
}

KeyValueArray& KeyValueArray::operator=(KeyValueArray&& other) noexcept {
  if (this != &other) {
    Free();
    keys = std::exchange(other.keys, nullptr);
    values = std::exchange(other.values, nullptr);
    count = std::exchange(other.count, 0);
    capacity = std::exchange(other.capacity, 0);
  }
  return *this;
}

void KeyValueArray::SortAscending() { Sort(keys, values, count, Ascending()); }

void KeyValueArray::SortDescending() { Sort(keys, values, count, Descending()); }

double KeyValueArray::SelectNth(int k) {
  if (count < 1) return std::numeric_limits<double>::quiet_NaN();
  if (k < 0) k = 0;
  if (k > count - 1) k = count - 1;
  const Ascending before;
  int lo = 0;
  int hi = count - 1;
  while (lo + 1 < hi) {
    SwapEntries(keys, values, (lo + hi) / 2, lo + 1);
    OrderThree(keys, values, lo, hi, before);
    int i = 0;
    const int j = Partition(keys, values, lo, hi, before, &i);
    if (j >= k) hi = j - 1;
    if (j <= k) lo = i;
  }
  if (hi == lo + 1 && keys[hi] < keys[lo]) SwapEntries(keys, values, lo, hi);
  return keys[k];
}

void KeyValueArray::Free() {
  delete[] keys;
  delete[] values;
  keys = nullptr;
  values = nullptr;
  capacity = 0;
}

bool KeyValueArray::Init(int32_t n) {
  Free();
  count = 0;
  if (n < 0) return false;
  keys = new (std::nothrow) double[static_cast<size_t>(n)];
  values = new (std::nothrow) int64_t[static_cast<size_t>(n)];
  if ((!keys || !values) && n > 0) {
    Free();
    return false;
  }
  count = capacity = n;
  return true;
}
