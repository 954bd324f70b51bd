// The SPI link to the FPGA: set-up, four-word command frames, status reads
// and the configuration load.
#include <fcntl.h>
#include <linux/spi/spidev.h>

#include <cstring>
#include <memory>
#include <new>

#include "camera/TorvLog.h"
#include "camera/fpga_ctrl.h"
#include "platform/TorvSys.h"

// Open spidev descriptor shared by all transfers, -1 while closed.
int g_torvSpiFd = -1;

namespace {

const char kSpiDevice[] = "/dev/spidev0.0";
constexpr uint32_t kSpiSpeedHz = 25000000;
constexpr int kConfChunkWords = 524288;  // 1 MiB per configuration transfer

void SetPinMux(unsigned long addr, uint32_t value) { himm(1, addr, &value); }

// One spidev message of one transfer: chip-select change set, no delay, the
// device's default speed.
int Transfer(const void* tx, void* rx, uint32_t bytes) {
  struct spi_ioc_transfer t;
  // The zeroed speed and word size make the driver use the device's settings, so the 16-bit words
  // chosen in TorvSpiInit apply to each transfer.
  std::memset(&t, 0, sizeof t);
  t.tx_buf = reinterpret_cast<uintptr_t>(tx);
  t.rx_buf = reinterpret_cast<uintptr_t>(rx);
  t.len = bytes;
  t.cs_change = 1;
  return torvsys::Ioctl(g_torvSpiFd, SPI_IOC_MESSAGE(1), &t);
}

}  // namespace

// The pins are switched to SPI at every call, but an open descriptor is kept and not configured
// again. TorvSpiExit has to run first for a fresh set-up.
int TorvSpiInit() {
  for (unsigned long a : {0x1204007Cul, 0x12040080ul, 0x12040084ul, 0x12040088ul}) SetPinMux(a, 1);
  if (g_torvSpiFd >= 0) return 0;
  // Read-only is enough, as data goes both ways through ioctl and not through write.
  g_torvSpiFd = torvsys::Open(kSpiDevice, O_RDONLY);
  if (g_torvSpiFd < 0) {
    TORV_LOG("Open %s error!\n", kSpiDevice);
    return -1;
  }
  uint8_t mode = SPI_MODE_0;
  if (torvsys::Ioctl(g_torvSpiFd, SPI_IOC_WR_MODE, &mode) < 0) {
    TORV_LOG("ioctl SPI_IOC_WR_MODE error, value = %d\n", mode);
    return -2;
  }
  uint8_t bits = 16;
  if (torvsys::Ioctl(g_torvSpiFd, SPI_IOC_WR_BITS_PER_WORD, &bits) < 0) {
    TORV_LOG("ioctl SPI_IOC_WR_BITS_PER_WORD error, value = %d\n", bits);
    return -3;
  }
  uint32_t speed = kSpiSpeedHz;
  if (torvsys::Ioctl(g_torvSpiFd, SPI_IOC_WR_MAX_SPEED_HZ, &speed) < 0) {
    TORV_LOG("ioctl SPI_IOC_WR_MAX_SPEED_HZ error, value = %d\n", static_cast<int>(speed));
    return -4;
  }
  return 0;
}

void TorvSpiExit() {
  if (g_torvSpiFd >= 0) torvsys::Close(g_torvSpiFd);
  g_torvSpiFd = -1;
}

int TorvSpiWrite(uint8_t layIdx, uint8_t camIdx, uint8_t spiCmd, uint8_t spiDataH, uint8_t spiDataM,
                 uint8_t spiDataL) {
  // Layer in bits 7 and 6, camera in bits 5 to 2; bit 0 is set in the first word only and marks
  // the command. Layer 1, camera 3 gives 0x4C, so command 0x10 goes out as 0x4D10 and the data
  // words start with 0x4C.
  const uint8_t address = static_cast<uint8_t>((layIdx & 3) << 6 | (camIdx & 15) << 2);
  const uint16_t tx[4] = {static_cast<uint16_t>((address | 1) << 8 | spiCmd),
                          static_cast<uint16_t>(address << 8 | spiDataH), static_cast<uint16_t>(address << 8 | spiDataM),
                          static_cast<uint16_t>(address << 8 | spiDataL)};
  uint16_t rx[4] = {};
  if (Transfer(tx, rx, sizeof tx) < 0) {
    TORV_LOG("ioctl SPI_IOC_MESSAGE error, layIdx = %d, camIdx = %d, spiCmd = %d, spiDataH = %d, spiDataM = %d, "
             "spiDataL = %d\n",
             layIdx, camIdx, spiCmd, spiDataH, spiDataM, spiDataL);
    return -1;
  }
  return 0;
}

int TorvSpiRead(uint8_t layIdx, uint8_t spiCmd) {
  // Bit 1 marks a read and the camera bits stay 0: layer 2 gives 0x82, with 0x83 in the command
  // word.
  const uint8_t address = static_cast<uint8_t>((layIdx & 3) << 6 | 2);
  const uint16_t tx[4] = {static_cast<uint16_t>((address | 1) << 8 | spiCmd), static_cast<uint16_t>(address << 8),
                          static_cast<uint16_t>(address << 8), static_cast<uint16_t>(address << 8)};
  uint16_t rx[4] = {};
  if (Transfer(tx, rx, sizeof tx) < 0) {
    TORV_LOG("ioctl SPI_IOC_MESSAGE error, layIdx = %d, spiCmd = %d\n", layIdx, spiCmd);
    return -1;
  }
  // The answer arrives during the second word, in its low byte. It is 0 to 255, so -1 stays free
  // for a failed transfer.
  return rx[1] & 0xFF;
}

// INIT_B must be an input here, which TorvFpgaInit arranges before the call. -1 means that the
// load did not get through, -2 that DONE stayed low, -3 that INIT_B was low at the end.
int TorvSpiFpgaConf(const uint8_t* confData, int dataSize) {
  // A low pulse on PROGRAM_B as long as four reads of INIT_B.
  TorvGpioSetFpgaProgramB(0);
  for (int i = 0; i < 4; ++i) TorvGpioGetFpgaInitD();
  TorvGpioSetFpgaProgramB(1);

  const uint32_t start = TorvGetTime();
  uint8_t rlt = TorvGpioGetFpgaInitD();
  // Waits up to 100 ms for INIT_B to rise, the sign that the FPGA is ready for data.
  while (!rlt && TorvGetTime() - start < 100) {
    TorvSleepUs(10);
    rlt = TorvGpioGetFpgaInitD();
  }
  if (!rlt) {
    TORV_LOG("TorvGpioGetFpgaInitD error, rlt = %d\n", rlt);
    return -1;
  }
  TorvSleepUs(10);

  // The non-throwing new turns a lack of memory into the -1 below, and the owning pointers free
  // both buffers on each early return.
  std::unique_ptr<uint16_t[]> tx(new (std::nothrow) uint16_t[kConfChunkWords]);
  std::unique_ptr<uint16_t[]> rx(new (std::nothrow) uint16_t[kConfChunkWords]);
  if (!tx || !rx) {
    TORV_LOG("malloc error, bufSize = %d\n", kConfChunkWords * 2);
    return -1;
  }
  int pos = 0;
  while (pos < dataSize) {
    const int remaining = dataSize - pos;
    // Rounds up to whole words and caps them at one chunk. 1,048,579 bytes go out as 524,288 words
    // and then 2 more, the last one padded with a 0 byte.
    const int words = (remaining + 1) / 2 < kConfChunkWords ? (remaining + 1) / 2 : kConfChunkWords;
    for (int w = 0; w < words; ++w) {
      const uint8_t high = confData[pos + 2 * w];
      const uint8_t low = pos + 2 * w + 1 < dataSize ? confData[pos + 2 * w + 1] : 0;
      // First byte in the high half: words leave highest bit first, so the bytes reach the FPGA in
      // the order of the array.
      tx[w] = static_cast<uint16_t>(high << 8 | low);
    }
    if (Transfer(tx.get(), rx.get(), static_cast<uint32_t>(words) * 2) < 0) {
      TORV_LOG("ioctl SPI_IOC_MESSAGE error, bufSize = %d\n", words * 2);
      return -1;
    }
    // Passes dataSize by one when the size is odd, which still ends the loop.
    pos += 2 * words;
  }
  tx.reset();
  rx.reset();

  rlt = TorvGpioGetFpgaDone();
  if (!rlt) {
    TORV_LOG("TorvGpioGetFpgaDone error, rlt = %d\n", rlt);
    return -2;
  }
  // Tested even though DONE is high: a low INIT_B after the load still counts as a failed
  // configuration.
  rlt = TorvGpioGetFpgaInitD();
  if (!rlt) {
    TORV_LOG("TorvGpioGetFpgaInitD error, rlt = %d\n", rlt);
    return -3;
  }
  return 0;
}
