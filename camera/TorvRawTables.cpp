#include "camera/TorvRawTables.h"

#include <sys/time.h>

#include <cstdlib>
#include <mutex>

#include "platform/TorvSys.h"

uint8_t g_rangeTable[1024];
uint8_t g_rndTable[kTorvDitherRows * kTorvRawWidth];

namespace {

void FillRandomTable() {
  for (int v = 0; v < 1024; ++v) g_rangeTable[v] = v < 64 ? 3 : v < 192 ? 2 : v < 384 ? 1 : 0;
  struct timeval now {};
  torvsys::GetWallTime(&now);
  std::srand(static_cast<unsigned>(now.tv_sec));
  for (uint8_t& r : g_rndTable) r = static_cast<uint8_t>(std::rand() % 8);
}

}  // namespace

// Filled once per program run: the recorder loop asks at its start, and a
// dump that is running must never see its dither table change.
void InitRandomTable() {
  static std::once_flag filled;
  std::call_once(filled, FillRandomTable);
}
