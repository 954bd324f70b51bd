// Register access through "/dev/mem", the GPIO lines, the MCU exchange, the
// millisecond clock and the clamps.
#include <fcntl.h>

#include <mutex>
#include <vector>

#include "camera/TorvLog.h"
#include "camera/fpga_ctrl.h"
#include "platform/TorvSys.h"

namespace {

constexpr unsigned long kPageSize = 4096;
constexpr unsigned long kWindow = 128;  // bytes that one register access may need mapped

// One mapped stretch of physical memory; never removed, so every register
// page is mapped once for the life of the program.
struct MemMapNode {
  unsigned long physStart;
  volatile uint8_t* virtStart;
  unsigned long length;
  int refCount;
};

std::mutex g_memMutex;
std::vector<MemMapNode> g_memMapList;
int g_memFd = -1;
// Set by the first attempt, so a failed open is not repeated at every register access until
// TorvResetMemLinks clears it.
bool g_memOpenTried = false;
// Shared by the open and the mapping failure: one message in total, or each register access would
// add a line to the log.
bool g_memFailLogged = false;

// Finds a mapping that covers the address or adds one, all under the lock because several threads
// touch registers. The caller uses the pointer after the lock is released, so a mapping must not
// be undone while a register access may be running.
volatile uint32_t* RegisterPointer(unsigned long addr) {
  std::lock_guard<std::mutex> lock(g_memMutex);
  for (MemMapNode& node : g_memMapList) {
    // The whole 128-byte window has to fit. An address in the last 127 bytes of a one-page mapping
    // therefore misses and gets a mapping of its own.
    if (node.physStart <= addr && addr + kWindow <= node.physStart + node.length) {
      ++node.refCount;
      return reinterpret_cast<volatile uint32_t*>(node.virtStart + (addr - node.physStart));
    }
  }
  if (!g_memOpenTried) {
    g_memOpenTried = true;
    g_memFd = torvsys::Open("/dev/mem", O_RDWR | O_SYNC);
  }
  if (g_memFd < 0) {
    if (!g_memFailLogged) TORV_LOG("Open %s error!\n", "/dev/mem");
    g_memFailLogged = true;
    return nullptr;
  }
  const unsigned long pageStart = addr & ~(kPageSize - 1);
  const unsigned long pageDiff = addr - pageStart;
  // Rounds window plus offset up to whole pages: offset 0x400 gives 4096 bytes, offset 0xFC0 gives
  // 4032 + 128 = 4160 and so 8192 bytes.
  const unsigned long size = ((kWindow + pageDiff - 1) & ~(kPageSize - 1)) + kPageSize;
  void* va = torvsys::MapPhys(g_memFd, pageStart, size);
  if (!va) {
    if (!g_memFailLogged) TORV_LOG("mmap error, addr = 0x%lx\n", addr);
    g_memFailLogged = true;
    return nullptr;
  }
  g_memMapList.push_back(MemMapNode{pageStart, static_cast<volatile uint8_t*>(va), size, 1});
  return reinterpret_cast<volatile uint32_t*>(static_cast<volatile uint8_t*>(va) + pageDiff);
}

// GPIO data addresses: group base + (1 << bit) x 4.
constexpr unsigned long GpioData(int group, int bit) { return 0x12140000ul + group * 0x1000ul + (1ul << bit) * 4; }
constexpr unsigned long GpioDir(int group) { return 0x12140000ul + group * 0x1000ul + 0x400; }

void GpioSet(unsigned long addr, uint8_t isHigh) {
  uint32_t v = isHigh ? 0xFF : 0;
  himm(1, addr, &v);
}

uint8_t GpioGet(unsigned long addr) {
  uint32_t v = 0;
  himm(0, addr, &v);
  // The line reads back at its own bit position, 0x80 for bit 7, so any nonzero value counts as
  // high.
  return v ? 1 : 0;
}

// A set bit makes the line an output, a cleared one an input, and the group's other lines keep
// their direction. With setBits 5 and clearBits 2, a register of 3 becomes 5.
void GpioDirection(int group, uint32_t setBits, uint32_t clearBits) {
  uint32_t v = 0;
  himm(0, GpioDir(group), &v);
  v = (v & ~clearBits) | setBits;
  himm(1, GpioDir(group), &v);
}

void RegWrite(unsigned long addr, uint32_t value) { himm(1, addr, &value); }

// Held for a whole exchange, since two callers toggling the same clock and data lines would mix
// their bits.
std::mutex g_stcMutex;

}  // namespace

// Wraps to 0 after 2^32 ms, about 49.7 days. Differences must be taken in uint32_t, which stays
// right over the wrap: 5 - 4294967290 gives 11.
uint32_t TorvGetTime() {
  struct timespec ts;
  torvsys::MonotonicTime(&ts);
  return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

// Widened before the multiplication, which would overflow 32 bits above 4,294,967 ms.
void TorvSleepMs(uint32_t ms) { torvsys::SleepUs(static_cast<uint64_t>(ms) * 1000); }
void TorvSleepUs(uint32_t us) { torvsys::SleepUs(us); }

uint8_t BMin(uint8_t a, uint8_t b) { return a < b ? a : b; }
uint16_t USMax(uint16_t a, uint16_t b) { return a > b ? a : b; }
uint16_t USMin(uint16_t a, uint16_t b) { return a < b ? a : b; }
int32_t LMax(int32_t a, int32_t b) { return a > b ? a : b; }
int32_t LMin(int32_t a, int32_t b) { return a < b ? a : b; }

// A nonzero rw writes, 0 reads. Without a mapping a write is dropped and a read gives 0; the
// return value is 0 in every case, so callers cannot tell from it.
int himm(unsigned rw, unsigned long ulAddr, uint32_t* ulValue) {
  volatile uint32_t* reg = RegisterPointer(ulAddr);
  if (!reg) {
    if (!rw) *ulValue = 0;
    return 0;
  }
  if (rw) torvsys::RegWrite(reg, *ulValue);
  else *ulValue = torvsys::RegRead(reg);
  return 0;
}

void TorvGpioSetFpgaProgramB(uint8_t isHigh) { GpioSet(GpioData(6, 0), isHigh); }
void TorvGpioSetFpgaSuspend(uint8_t isHigh) { GpioSet(GpioData(6, 2), isHigh); }
void TorvGpioSetFpgaResetn(uint8_t isHigh) { GpioSet(GpioData(5, 7), isHigh); }
void TorvGpioSetAdEn(uint8_t isHigh) { GpioSet(GpioData(2, 1), isHigh); }
void TorvGpioSetBuzzerOff(uint8_t isHigh, uint8_t muteMode) {
  // Mute drops only the low level. The high level still passes, so the buzzer can be switched off
  // in mute mode too.
  if (!isHigh && muteMode) return;
  GpioSet(GpioData(0, 1), isHigh);
}
void TorvGpioSetPowerEn(uint8_t isHigh) { GpioSet(GpioData(0, 2), isHigh); }
void TorvGpioSetLedEn0(uint8_t isHigh) { GpioSet(GpioData(0, 4), isHigh); }
void TorvGpioSetSpiSs(uint8_t isHigh) { GpioSet(GpioData(0, 5), isHigh); }
void TorvGpioSetSpiMosi(uint8_t isHigh) { GpioSet(GpioData(0, 6), isHigh); }
void TorvGpioSetSpiSclk(uint8_t isHigh) { GpioSet(GpioData(0, 7), isHigh); }
// Same data address as TorvGpioSetFpgaResetn; the pin must be an input for the level to be the
// FPGA's own.
uint8_t TorvGpioGetFpgaInitD() { return GpioGet(GpioData(5, 7)); }
uint8_t TorvGpioGetFpgaDone() { return GpioGet(GpioData(6, 1)); }
uint8_t TorvGpioGetSpiMiso() { return GpioGet(GpioData(0, 0)); }

// Each step lasts 100 ms, even steps driving low and odd ones high. An even n ends with both lines
// high, as TorvGpioInit leaves them: 6 gives three low phases in 600 ms.
void TorvBlink(int n, uint8_t mute) {
  for (int i = 0; i < n; ++i) {
    TorvSleepMs(100);
    TorvGpioSetLedEn0(static_cast<uint8_t>(i & 1));
    TorvGpioSetBuzzerOff(static_cast<uint8_t>(i & 1), mute);
  }
}

// Must run before other code drives the lines: it sets up the pins, then the directions and then
// the idle levels.
void TorvGpioInit() {
  RegWrite(0x12040000, 1);
  for (unsigned long a : {0x12040010ul, 0x12040014ul, 0x1204008Cul, 0x12040090ul, 0x12040094ul, 0x12040098ul,
                          0x1204009Cul, 0x120400A0ul, 0x120400C8ul, 0x120400CCul, 0x120400D0ul, 0x120400D8ul,
                          0x120400DCul, 0x120400E0ul, 0x120400E4ul})
    RegWrite(a, 0);
  RegWrite(0x12040800, 0x100);
  RegWrite(0x12040814, 0x130);
  RegWrite(0x1204087C, 0x100);
  RegWrite(0x12040880, 0x100);
  for (unsigned long a : {0x12040888ul, 0x12040890ul, 0x12040898ul, 0x1204089Cul, 0x120408A0ul}) RegWrite(a, 0x110);
  for (unsigned long a : {0x120408DCul, 0x120408E0ul, 0x120408E8ul, 0x120408ECul, 0x120408F0ul, 0x120408F4ul})
    RegWrite(a, 0x130);
  RegWrite(0x12010040, 4);

  GpioDirection(2, 1u << 1, 1u << 0);             // AD_EN out
  GpioDirection(5, 0, 1u << 7);                   // INIT_B in
  GpioDirection(6, (1u << 0) | (1u << 2), 1u << 1);  // PROGRAM_B, SUSPEND out; DONE in
  // Outputs are bits 1, 2 and 4 to 7 (0xF6), while bit 0, the MCU's data line, is an input.
  GpioDirection(0, (1u << 1) | (1u << 2) | (1u << 4) | (1u << 5) | (1u << 6) | (1u << 7), 1u << 0);

  TorvGpioSetPowerEn(1);
  TorvGpioSetFpgaProgramB(1);
  // Suspend starts high; TorvFpgaInit lowers it before loading the configuration.
  TorvGpioSetFpgaSuspend(1);
  TorvGpioSetAdEn(1);
  TorvGpioSetBuzzerOff(1, 0);
  TorvGpioSetLedEn0(1);
  TorvGpioSetSpiSs(1);
  TorvGpioSetSpiMosi(1);
  TorvGpioSetSpiSclk(1);
}

void TorvStcSpiDelay() {
  // The volatile counters keep the compiler from removing the empty loops. The 40 x 47 = 1880
  // passes take a time that depends on the processor speed.
  for (volatile int i = 0; i < 40; ++i)
    for (volatile int j = 0; j < 47; ++j) {
    }
}

// Swaps one 16-bit frame with the MCU, highest bit first: the command byte, then its complement.
// All three LED bits without shutdown give 0xE0 and the frame 0xE01F.
uint8_t TorvStcSpiReadWrite(uint8_t ledCtrl0B, uint8_t ledCtrl0G, uint8_t ledCtrl0R, uint8_t needShutdown) {
  std::lock_guard<std::mutex> lock(g_stcMutex);
  const uint8_t command = static_cast<uint8_t>((ledCtrl0B ? 0x80 : 0) | (ledCtrl0G ? 0x40 : 0) |
                                               (ledCtrl0R ? 0x20 : 0) | (needShutdown ? 0x12 : 0));
  uint16_t frame = static_cast<uint16_t>(command << 8 | static_cast<uint8_t>(~command));
  uint16_t reply = 0;
  TorvGpioSetSpiSs(0);
  // The first bit is on the line before the clock starts. Each pass then samples the reply after
  // the rising edge and only afterwards puts out the next bit.
  TorvGpioSetSpiMosi((frame >> 15) & 1);
  frame = static_cast<uint16_t>(frame << 1);
  TorvStcSpiDelay();
  for (int i = 0; i < 16; ++i) {
    TorvGpioSetSpiSclk(0);
    TorvStcSpiDelay();
    TorvGpioSetSpiSclk(1);
    reply = static_cast<uint16_t>(reply << 1 | (TorvGpioGetSpiMiso() ? 1 : 0));
    TorvGpioSetSpiMosi((frame >> 15) & 1);
    frame = static_cast<uint16_t>(frame << 1);
    TorvStcSpiDelay();
  }
  TorvGpioSetSpiSs(1);
  TorvGpioSetSpiMosi(1);
  // Keeps select high for a while with the lock still held, so the next exchange cannot follow too
  // closely.
  for (int i = 0; i < 20; ++i) TorvStcSpiDelay();
  const uint8_t high = static_cast<uint8_t>(reply >> 8), low = static_cast<uint8_t>(reply);
  // The low byte must be the complement of the high one: 0x5AA5 returns 0x5A, while a line stuck
  // high reads 0xFFFF and returns 0. Callers therefore treat 0 as no answer.
  return high == static_cast<uint8_t>(~low) ? high : 0;
}

// Clears the flags along with the list and the descriptor, so the next register access opens the
// device again and may log a failure again.
void TorvResetMemLinks() {
  std::lock_guard<std::mutex> lock(g_memMutex);
  g_memMapList.clear();
  if (g_memFd >= 0) torvsys::Close(g_memFd);
  g_memFd = -1;
  g_memOpenTried = false;
  g_memFailLogged = false;
}
