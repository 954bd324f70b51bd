/*
 * Holds the settings as an array of atomics whose positions come from one table of keys and
 * defaults. Access by key scans that table and uses the position found as the array index. Parse
 * stores line by line without a lock, so another thread can see a text half applied.
 */
#include "apps/miravo/SettingsBlock.h"

#include <climits>
#include <cstdlib>

namespace {

// Row order is the index order of values_. A missing row would leave a null key for Index to
// compare with.
const struct {
  const char* key;
  int defaultValue;
} kSettings[SettingsBlock::kCount] = {
    {"autostitch", 1},    {"stitchout", 1},   {"modelout", 0},      {"stitchhdr", 0},      {"stitchquality", 2},
    {"stitchwb", 0},      {"gamma", 2},       {"luminance", 3},     {"contrast", 5},       {"stitchtripod", 0},
    {"stitchlogo", 0},    {"stitchmode", 0},  {"stitcheven", 0},    {"stitchgyro", 0},     {"stitchsaveori", 0},
    {"stitchorder", 0},   {"capdelay", 0},    {"automode", 0},      {"hdrmode", 0},        {"strobemode", 0},
    {"timelapse", 0},     {"capout", 0},      {"gpsmode", 0},       {"shutdownmode", 0},   {"mutemode", 0},
    {"isomode", 1},       {"capev", 9},       {"exposure", 16},     {"iso", 0},            {"bottommode", 0},
    {"velt3dmode", 0},
};

}  // namespace

SettingsBlock::SettingsBlock() {
  for (int i = 0; i < kCount; ++i) values_[i].store(kSettings[i].defaultValue);
}

const char* SettingsBlock::Key(int index) { return index >= 0 && index < kCount ? kSettings[index].key : ""; }

int SettingsBlock::Index(const std::string& key) {
  for (int i = 0; i < kCount; ++i)
    if (key == kSettings[i].key) return i;
  return -1;
}

// A setting that holds -1 looks the same as an unknown key.
int SettingsBlock::Get(const std::string& key) const {
  const int index = Index(key);
  return index < 0 ? -1 : values_[index].load();
}

void SettingsBlock::Parse(const std::string& text, const std::function<void(int index, int value)>& onSet) {
  // The added line end lets a last line without one be read; otherwise it yields a blank line,
  // which the colon test drops.
  const std::string all = text + "\r\n";
  size_t start = 0;
  for (size_t end = all.find('\n'); end != std::string::npos; start = end + 1, end = all.find('\n', start)) {
    std::string line = all.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t colon = line.find(':');
    // ":5" and "gamma:" are skipped, but "gamma:x" passes and stores 0.
    if (colon == std::string::npos || colon == 0 || colon + 1 == line.size()) continue;
    const int index = Index(line.substr(0, colon));
    if (index < 0) continue;
    // Leading digits as atoi reads them, held within the int range.
    const long read = std::strtol(line.c_str() + colon + 1, nullptr, 10);
    // Needed where long is wider than int. No setting's own range is checked here.
    const int value = read > INT_MAX ? INT_MAX : read < INT_MIN ? INT_MIN : static_cast<int>(read);
    values_[index].store(value);
    if (onSet) onSet(index, value);
  }
}
