// Small plain records of the linking library: integer rectangles, pairs and
// cells of the point-cloud writer, float and colour triples, a growable
// int buffer and a plain buffer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessaro {

// Integer bounds that start empty (min above max) and widen by points.
struct IntRect {
  int32_t min_x = 32767;
  int32_t min_y = 32767;
  int32_t max_x = -32767;
  int32_t max_y = -32767;

  int32_t Width() const { return max_x - min_x + 1; }
  int32_t Height() const { return max_y - min_y + 1; }
  int32_t MinX() const { return min_x; }
  int32_t MinY() const { return min_y; }
  int32_t MaxX() const { return max_x; }
  int32_t MaxY() const { return max_y; }
  void SetMinX(int32_t v) { min_x = v; }
  void SetMinY(int32_t v) { min_y = v; }
  void SetMaxX(int32_t v) { max_x = v; }
  void SetMaxY(int32_t v) { max_y = v; }
};

struct U16Pair {
  uint16_t first = 0;
  uint16_t second = 0;

  U16Pair() = default;
  U16Pair(uint16_t a, uint16_t b) : first(a), second(b) {}
  uint16_t First() const { return first; }
  uint16_t Second() const { return second; }
};

struct IntCell {
  int32_t value = 0;

  void Clear() { value = 0; }
  int32_t Get() const { return value; }
  void Set(int32_t v) { value = v; }
};

// Colour values of a node's correction field.
struct FloatTriple {
  float v[3] = {0, 0, 0};

  FloatTriple operator+(const FloatTriple& o) const { return {{v[0] + o.v[0], v[1] + o.v[1], v[2] + o.v[2]}}; }
  FloatTriple operator*(float s) const { return {{v[0] * s, v[1] * s, v[2] * s}}; }
};

// Colour sums of a point-cloud merge.
struct ColourTriple {
  double v[3] = {0, 0, 0};

  static ColourTriple FromBytes(uint8_t a, uint8_t b, uint8_t c) { return {{double(a), double(b), double(c)}}; }
  ColourTriple operator+(const ColourTriple& o) const { return {{v[0] + o.v[0], v[1] + o.v[1], v[2] + o.v[2]}}; }
  ColourTriple operator*(double s) const { return {{v[0] * s, v[1] * s, v[2] * s}}; }
};

// An int array that grows by half again its asked size and never shrinks.
class IntBuffer {
public:
  IntBuffer() = default;
  ~IntBuffer() { delete[] data_; }
  IntBuffer(const IntBuffer&) = delete;
  IntBuffer& operator=(const IntBuffer&) = delete;

  // Room for n elements (the three dimensions become 1); with fill the
  // first n elements are set to value. False when n is negative.
  bool Resize(int n, bool fill = false, int value = 0);

  int* Data() { return data_; }
  const int* Data() const { return data_; }
  int Capacity() const { return capacity_; }
  const int* Dimensions() const { return dims_; }

private:
  int* data_ = nullptr;
  int capacity_ = 0;
  int dims_[3] = {0, 0, 0};
};

// A plain buffer of bytes: data, count and capacity, freed with
// FreeVectorBuffer (the data comes from new[]).
struct PlainBuffer {
  unsigned char* data = nullptr;
  size_t count = 0;
  size_t capacity = 0;
};

// Frees the data and sets all three words to 0.
inline void FreeVectorBuffer(PlainBuffer& buffer) {
  delete[] buffer.data;
  buffer = PlainBuffer();
}

// Frees a plain data pointer and clears it.
inline void FreeVectorBuffer(unsigned char*& data) {
  delete[] data;
  data = nullptr;
}

}  // namespace tessaro
