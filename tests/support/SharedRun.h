// What a costly run of the code under test leaves, recorded once for the
// several tests that only read it. Each test is a process of its own under
// ctest: the first that asks makes the record and keeps it in the build
// tree's test cache; the others, in this process or another, read it. A
// record belongs to one build of the test program (its file carries the
// program's size, time and inode), so a rebuilt program runs the code anew
// and never reads what an older build left.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

namespace testsupport {

// Values and vectors of plain values appended to a byte string.
class RecordWriter {
public:
  template <typename T>
  void Put(const T& value) {
    static_assert(std::is_trivially_copyable<T>::value, "plain values only");
    const size_t at = bytes_.size();
    bytes_.resize(at + sizeof(T));
    std::memcpy(&bytes_[at], &value, sizeof(T));
  }
  template <typename T>
  void PutVector(const std::vector<T>& values) {
    Put(static_cast<uint64_t>(values.size()));
    for (const T& v : values) Put(v);
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
  std::vector<uint8_t> bytes_;
};

// Reads them back in the same order; ok() turns false for good once a read
// runs past the end, and the values read from then on are zero.
class RecordReader {
public:
  explicit RecordReader(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}
  template <typename T>
  T Get() {
    static_assert(std::is_trivially_copyable<T>::value, "plain values only");
    T value{};
    if (!ok_ || bytes_.size() - at_ < sizeof(T)) {
      ok_ = false;
      return value;
    }
    std::memcpy(&value, &bytes_[at_], sizeof(T));
    at_ += sizeof(T);
    return value;
  }
  template <typename T>
  std::vector<T> GetVector() {
    const uint64_t n = Get<uint64_t>();
    std::vector<T> values;
    if (!ok_ || n > (bytes_.size() - at_) / sizeof(T)) {
      ok_ = false;
      return values;
    }
    for (uint64_t i = 0; i < n; ++i) values.push_back(Get<T>());
    return values;
  }
  // True when every read was whole and nothing is left over.
  bool ok() const { return ok_ && at_ == bytes_.size(); }

private:
  const std::vector<uint8_t>& bytes_;
  size_t at_ = 0;
  bool ok_ = true;
};

// The size, modification time and inode of the running program, as a name
// part ("" when it cannot be read).
std::string ProgramStamp();

// The record `name` of this build of the program: read from the cache, or
// made by `make` (under the cache's lock, so that of several processes one
// runs it and the others wait) and kept. Made in every process when the
// program's stamp cannot be read or the cache cannot be written. `make`
// must only observe: the tests check what it recorded.
std::vector<uint8_t> SharedRecord(const std::string& name, const std::function<std::vector<uint8_t>()>& make);

}  // namespace testsupport
