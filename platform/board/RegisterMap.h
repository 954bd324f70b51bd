// Physical register space of the simulated board. Mappings made through
// "/dev/mem" are host memory regions that stand for physical pages; every
// register access through them comes here and is resolved to its physical
// address. The GPIO groups (0x12140000 + group x 0x1000) are modelled as the
// SoC has them: the data register at group base + (line mask x 4) touches only
// the masked lines, the direction register at group base + 0x400 chooses
// outputs. Output changes and input reads go to a listener (the board's
// device models); every other register keeps the value last written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

namespace board {

class GpioListener {
public:
  virtual ~GpioListener() = default;
  virtual void OnGpioDrive(int group, int bit, bool level) = 0;  // an output line written
  virtual bool GpioInput(int group, int bit) = 0;               // level of an input line
  virtual void OnGpioRelease(int /*group*/, int /*bit*/) {}     // an output line turned into an input
};

class RegisterMap {
public:
  static constexpr uint64_t kPageSize = 4096;
  static constexpr uint64_t kGpioBase = 0x12140000;
  static constexpr int kGpioGroups = 16;

  explicit RegisterMap(GpioListener* listener) : listener_(listener) {}

  void Reset();  // register values, line states and map counts back to power-on

  // A mapping of `length` bytes from the page-aligned `phys`; null when
  // `phys` is not page aligned or `length` is 0. Mappings live as long as the
  // process (a camera keeps its pointers).
  void* Map(uint64_t phys, size_t length);
  // Physical address of a pointer into a mapping; false when it is in none.
  static bool Resolve(const volatile void* p, uint64_t* phys);

  uint32_t Load(uint64_t phys);
  void Store(uint64_t phys, uint32_t value);

  int MapCalls() const;
  // Times a page was part of a mapping.
  int PageMaps(uint64_t page) const;
  int MostMapsOfAnyPage() const;
  // Value last stored at a plain register (0 when never written).
  uint32_t Value(uint64_t phys) const;
  // Level of a GPIO line as its data latch holds it, and its direction.
  bool Latch(int group, int bit) const;
  bool IsOutput(int group, int bit) const;

private:
  GpioListener* listener_;
  mutable std::recursive_mutex mutex_;
  std::map<uint64_t, uint32_t> values_;
  uint8_t gpioData_[kGpioGroups] = {};
  uint8_t gpioDir_[kGpioGroups] = {};
  int mapCalls_ = 0;
  std::map<uint64_t, int> pageMaps_;
};

}  // namespace board
