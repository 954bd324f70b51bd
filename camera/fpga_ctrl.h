// The camera's board links and its FPGA.
//
// Lowest layer: 32-bit physical register access (himm), the GPIO lines to the
// FPGA, buzzer, LED, power switch and the power and button micro-controller
// (MCU), the bit-banged 16-bit MCU exchange, the SPI link to the FPGA over
// spidev (four-word command frames, status reads, the configuration load),
// the millisecond clock and small clamps.
//
// Above it: the FPGA's command vocabulary (one function per command), status
// reads and waits, the sensor register tables and the start-up, standby and
// wake sequences, TorvDeviceOpen and TorvDeviceClose.
//
// FPGA addressing: layer 0 carries cameras 0..8, layers 1 and 2 cameras 0..7;
// layer 3 in a command means all layers, camera 15 every camera of the
// addressed layers.
#pragma once

#include <cstdint>

struct TagControlSignals;

// ---- Clock and clamps ------------------------------------------------------

// Milliseconds of the monotonic clock, wrapping modulo 2^32. Compare times by
// unsigned difference: (now - start) >= period.
uint32_t TorvGetTime();
void TorvSleepMs(uint32_t ms);
void TorvSleepUs(uint32_t us);

uint8_t BMin(uint8_t a, uint8_t b);
uint16_t USMax(uint16_t a, uint16_t b);
uint16_t USMin(uint16_t a, uint16_t b);
int32_t LMax(int32_t a, int32_t b);
int32_t LMin(int32_t a, int32_t b);

// ---- Registers and GPIO -----------------------------------------------------

// One 32-bit access of physical register ulAddr: rw 0 reads into *ulValue,
// non-zero writes *ulValue. Always 0. When "/dev/mem" cannot be opened or the
// page cannot be mapped the failure is logged once, reads give 0 and writes
// are dropped.
int himm(unsigned rw, unsigned long ulAddr, uint32_t* ulValue);

void TorvGpioInit();
void TorvGpioSetFpgaProgramB(uint8_t isHigh);
void TorvGpioSetFpgaSuspend(uint8_t isHigh);
void TorvGpioSetFpgaResetn(uint8_t isHigh);
void TorvGpioSetAdEn(uint8_t isHigh);
void TorvGpioSetBuzzerOff(uint8_t isHigh, uint8_t muteMode);  // low is ignored while muted
void TorvGpioSetPowerEn(uint8_t isHigh);
void TorvGpioSetLedEn0(uint8_t isHigh);
void TorvGpioSetSpiSs(uint8_t isHigh);
void TorvGpioSetSpiMosi(uint8_t isHigh);
void TorvGpioSetSpiSclk(uint8_t isHigh);
uint8_t TorvGpioGetFpgaInitD();
uint8_t TorvGpioGetFpgaDone();
uint8_t TorvGpioGetSpiMiso();
// A pattern of n blinks: n steps of 100 ms, LED 0 = the step's lowest bit,
// the buzzer sounding on even steps (kept silent when `mute` is set), so 2n
// blinks give n beeps.
void TorvBlink(int n, uint8_t mute);

// ---- Power and button micro-controller ---------------------------------------

// One 16-bit exchange: the command byte (0x80 blue, 0x40 green, 0x20 red,
// +0x12 cut the power) and its complement out, the reply in. Returns the
// reply's high byte when its low byte is the complement, else 0. Exchanges
// never overlap (a mutex).
uint8_t TorvStcSpiReadWrite(uint8_t ledCtrl0B, uint8_t ledCtrl0G, uint8_t ledCtrl0R, uint8_t needShutdown);
void TorvStcSpiDelay();

// ---- SPI link to the FPGA -----------------------------------------------------

extern int g_torvSpiFd;  // -1 while closed

int TorvSpiInit();  // 0 ready (also when already open), -1 open, -2 mode, -3 word size, -4 speed
void TorvSpiExit();
int TorvSpiWrite(uint8_t layIdx, uint8_t camIdx, uint8_t spiCmd, uint8_t spiDataH, uint8_t spiDataM,
                 uint8_t spiDataL);                     // 0 sent, -1 failed
int TorvSpiRead(uint8_t layIdx, uint8_t spiCmd);        // status byte, -1 failed
int TorvSpiFpgaConf(const uint8_t* confData, int dataSize);  // 0, -1 INIT_B, -2 DONE, -3 INIT_B after

constexpr int kTorvConfDataSize = 1396280;
extern const uint8_t confData[kTorvConfDataSize];  // FPGA configuration image

// ---- FPGA commands ------------------------------------------------------------

int TorvSpiSetFifoResetAll(uint8_t isHigh);
int TorvSpiMainDelaySetupAndRunAll(uint32_t delay);
int TorvSpiWriteExpsReg(uint8_t regMode, uint8_t regIdx, uint8_t regData);
int TorvSpiSetColumnSize(uint8_t columnSize256);
int TorvSpiSetVsyncMaxCnt(uint8_t layIdx, uint8_t vsyncMaxCnt);
int TorvSpiGetRegValueAll(uint8_t regIdx);
int TorvSpiCapturePrepareAll();
int TorvSpiCaptureStartAll();
int TorvSpiSetCaptureHdrAll(uint8_t enable);
int TorvSpiCaptureLoadNew(uint8_t layIdx, uint8_t raddrH);
int TorvSpiSelectDataSrcOneLayer(uint8_t layIdx, uint8_t selSrc1);
int TorvSpiSetParalSendOneLayer(uint8_t layIdx, uint8_t enable);
int TorvSpiSetExposureOrgAll(uint16_t exposureOrg);
int TorvSpiSubDelaySetupOneCamera(uint8_t layIdx, uint8_t camIdx, uint32_t delay);
int TorvSpiSubDelaySetupAll(uint32_t delay);
int TorvSpiSubDelayRunAll();
int TorvSpiSubWaitVysncAll(uint32_t maxDelay, uint8_t selPosEdge);  // -2 when the first frame fails
int TorvSpiSetCamResetnAll(uint8_t isHigh);
int TorvSpiCciWriteOneCamera(uint8_t layIdx, uint8_t camIdx, uint16_t cciAddr, uint8_t cciData);
int TorvSpiCciWriteOneLayer(uint8_t layIdx, uint16_t cciAddr, uint8_t cciData);
int TorvSpiCciWriteAll(uint16_t cciAddr, uint8_t cciData);
int TorvSpiCciWriteCalcAll(uint16_t cciAddr);
int TorvSpiCciReadOneCamera(uint8_t layIdx, uint8_t camIdx, uint16_t cciAddr);

// ---- FPGA status reads and waits -------------------------------------------------

int TorvSpiIsReady();
int TorvSpiIsFifoAlmostFull();
int TorvSpiIsCapConfFinish();
int TorvSpiIsCapSaveFinish();
int TorvSpiReadCci(uint8_t layIdx, uint8_t isSub0);
int TorvSpiReadLoadBusy();
int TorvSpiReadHsyncErr(uint8_t layIdx, uint8_t idx);
int TorvSpiReadFifoEmpty(uint8_t layIdx);
int TorvSpiReadSaveFinish(uint8_t layIdx);
int TorvSpiReadCalcCnt();
int TorvSpiReadCamdataAvg();
int TorvSpiReadExposure();

int TorvSpiWaitReady(int waitTime);           // 0 ready, -1 read failed, -2 timed out
int TorvSpiWaitCapSaveFinish(int waitTime);   // the same over the save-finished status
int TorvSpiCciRead(uint8_t layIdx, uint8_t camIdx, uint16_t cciAddr, int waitTime);  // 0..255, -1, -2, -3
int TorvSpiCciBatchWriteAll(const uint32_t* regTable, int regNum);                   // 0, -1

// ---- Sensor tables and sequences ---------------------------------------------------

// Entries: register number in bits 23..8, value in bits 7..0.
constexpr int kReg28TableSize = 14;
constexpr int kReg20TableASize = 238;
constexpr int kReg20TableBSize = 101;
extern const uint32_t reg28Table[kReg28TableSize];
extern const uint32_t reg20TableA[kReg20TableASize];
extern uint32_t reg20TableB[kReg20TableBSize];  // lens types 12 and 13 patch four entries

// Applies the lens-type variant of reg20TableB for lens type 12 or 13.
void TorvApplyLensTypeTable(int lensType);

int TorvFpgaInit();  // 0, -1 load failed, -3 not ready after reset
void TorvFpgaStandby();
int TorvFpgaAwake();
int TorvInitAllCameras();  // 0, -1, -3
void TorvFpgaReInit();
int TorvDeviceOpen(TagControlSignals* ctrlSigs);  // 0, -1 no DCIM, -2 SPI, -3 FPGA, -4 no calibration file
void TorvDeviceClose();

// For tests on one board after another in one process: forgets the register
// mappings, closes "/dev/mem" and the SPI link and restores reg20TableB.
void TorvResetBoardLinks();
