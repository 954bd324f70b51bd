// Resident memory of this process, for benchmarks that report the peak a
// case adds (Linux /proc).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace benchsupport {

// A value of /proc/self/status in kB ("VmRSS:", "VmHWM:" ...), 0 when absent.
inline long StatusKb(const char* key) {
  std::ifstream status("/proc/self/status");
  const std::string k(key);
  for (std::string line; std::getline(status, line);)
    if (line.compare(0, k.size(), k) == 0) return std::atol(line.c_str() + k.size());
  return 0;
}

// Resets the peak resident size to the current one; returns the current
// resident size in kB.
inline long ResetPeak() {
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
  return StatusKb("VmRSS:");
}

// Peak resident size since the last reset, MiB.
inline double PeakMiB() { return static_cast<double>(StatusKb("VmHWM:")) / 1024.0; }

}  // namespace benchsupport
