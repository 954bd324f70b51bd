/*
 * Keeps the simulated registers and ties host pointers to physical addresses. Map hands out host
 * memory and records which physical range it stands for, Resolve turns a pointer into it back into
 * a physical address, and Load and Store act on that address. GPIO addresses are decoded into
 * latches, directions and listener calls, while other registers live in a map of values. The
 * region list is shared by the whole process under its own mutex; the remaining state belongs to
 * one RegisterMap and its recursive mutex.
 */
#include "platform/board/RegisterMap.h"

#include <cstdlib>
#include <memory>
#include <vector>

namespace board {
namespace {

struct Region {
  uintptr_t host;
  size_t length;
  uint64_t phys;
};

// Host memory standing behind the mappings; kept for the whole process.
std::mutex& RegionMutex() {
  static std::mutex m;
  return m;
}
std::vector<Region>& Regions() {
  // Allocated once and not deleted, so the list still exists while static objects are destroyed at
  // exit.
  static std::vector<Region>* regions = new std::vector<Region>();
  return *regions;
}

}  // namespace

// The region list is untouched, so pointers from earlier mappings still resolve. Lines return to
// inputs without a call to the listener.
void RegisterMap::Reset() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  values_.clear();
  for (int g = 0; g < kGpioGroups; ++g) gpioData_[g] = gpioDir_[g] = 0;
  mapCalls_ = 0;
  pageMaps_.clear();
}

void* RegisterMap::Map(uint64_t phys, size_t length) {
  if (length == 0 || phys % kPageSize != 0) return nullptr;
  // Rounds up to whole pages, as 5000 bytes become 8192; aligned_alloc needs a multiple of the
  // alignment.
  const size_t rounded = (length + kPageSize - 1) / kPageSize * kPageSize;
  void* mem = std::aligned_alloc(kPageSize, rounded);
  if (!mem) return nullptr;
  {
    std::lock_guard<std::mutex> lock(RegionMutex());
    Regions().push_back(Region{reinterpret_cast<uintptr_t>(mem), rounded, phys});
  }
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  ++mapCalls_;
  // Counts each page the mapping covers, so overlapping mappings raise the count of their shared
  // pages.
  for (uint64_t p = phys; p < phys + rounded; p += kPageSize) ++pageMaps_[p];
  return mem;
}

bool RegisterMap::Resolve(const volatile void* p, uint64_t* phys) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  std::lock_guard<std::mutex> lock(RegionMutex());
  for (const Region& r : Regions()) {
    if (a >= r.host && a < r.host + r.length) {
      *phys = r.phys + (a - r.host);
      return true;
    }
  }
  return false;
}

uint32_t RegisterMap::Load(uint64_t phys) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (phys >= kGpioBase && phys < kGpioBase + kGpioGroups * 0x1000) {
    const int group = static_cast<int>((phys - kGpioBase) >> 12);
    const uint32_t offset = static_cast<uint32_t>(phys & 0xFFF);
    if (offset == 0x400) return gpioDir_[group];
    if (offset < 0x400) {
      const uint8_t mask = static_cast<uint8_t>(offset >> 2);
      uint8_t level = 0;
      for (int bit = 0; bit < 8; ++bit) {
        if (!(mask & (1u << bit))) continue;
        // An output reads back its latch; an input is asked of the listener, with the mutex held.
        const bool high = (gpioDir_[group] & (1u << bit)) ? (gpioData_[group] & (1u << bit)) != 0
                                                         : listener_->GpioInput(group, bit);
        if (high) level |= static_cast<uint8_t>(1u << bit);
      }
      return level;
    }
  }
  const auto it = values_.find(phys);
  return it == values_.end() ? 0 : it->second;
}

void RegisterMap::Store(uint64_t phys, uint32_t value) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (phys >= kGpioBase && phys < kGpioBase + kGpioGroups * 0x1000) {
    const int group = static_cast<int>((phys - kGpioBase) >> 12);
    const uint32_t offset = static_cast<uint32_t>(phys & 0xFFF);
    if (offset == 0x400) {
      const uint8_t before = gpioDir_[group];
      gpioDir_[group] = static_cast<uint8_t>(value);
      // A line turned into an output starts driving its latched level.
      for (int bit = 0; bit < 8; ++bit)
        if ((gpioDir_[group] & ~before) & (1u << bit)) listener_->OnGpioDrive(group, bit, Latch(group, bit));
        else if ((before & ~gpioDir_[group]) & (1u << bit)) listener_->OnGpioRelease(group, bit);
      return;
    }
    if (offset < 0x400) {
      const uint8_t mask = static_cast<uint8_t>(offset >> 2);
      gpioData_[group] = static_cast<uint8_t>((gpioData_[group] & ~mask) | (value & mask));
      for (int bit = 0; bit < 8; ++bit)
        if ((mask & (1u << bit)) && (gpioDir_[group] & (1u << bit)))
          listener_->OnGpioDrive(group, bit, (gpioData_[group] & (1u << bit)) != 0);
      return;
    }
  }
  values_[phys] = value;
}

int RegisterMap::MapCalls() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return mapCalls_;
}

int RegisterMap::PageMaps(uint64_t page) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const auto it = pageMaps_.find(page);
  return it == pageMaps_.end() ? 0 : it->second;
}

int RegisterMap::MostMapsOfAnyPage() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  int most = 0;
  for (const auto& p : pageMaps_) most = p.second > most ? p.second : most;
  return most;
}

// GPIO data and direction writes do not reach values_, so they read as 0 here; use Latch and
// IsOutput for them.
uint32_t RegisterMap::Value(uint64_t phys) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const auto it = values_.find(phys);
  return it == values_.end() ? 0 : it->second;
}

bool RegisterMap::Latch(int group, int bit) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return (gpioData_[group] & (1u << bit)) != 0;
}

bool RegisterMap::IsOutput(int group, int bit) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return (gpioDir_[group] & (1u << bit)) != 0;
}

}  // namespace board
