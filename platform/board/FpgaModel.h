// The FPGA behind "/dev/spidev0.0" and its sensors.
//
// Configuration: a PROGRAM_B low pulse clears the FPGA (DONE low, INIT_B
// follows PROGRAM_B); every transfer after the pulse is image data until the
// image size is reached, when DONE rises. Commands: four 16-bit words per
// frame (address byte and payload byte each); writes act on the addressed
// sensors' register files, status reads answer in the low byte of the second
// received word. Ready (0x40) needs a configured FPGA out of suspend and out
// of reset. Faults: never ready, INIT_B stuck low, DONE low, INIT_B low after
// the load, a wrong identity on one sensor, failing transfers or set-up calls.
//
// Capture: a prepare (0xD0) counts a capture try and clears the capture
// state; after the start (0xD1) every rising frame-sync wait (0xE3) is one
// sensor frame and steps the metering count (0x4D, layer 1); the light
// average (0x4E) follows the scene light and the base exposure (0xDD). The
// sequencer (0x15) holds six slots of eight bytes; once a slot with the last
// flag (0xFF in byte 7) is written, the capture reports configured (0x43)
// after three more frames. The FIFO reset released (0x13) after that starts
// the saving, reported (0x44, 0x4C, FIFO empty 0x4B) after the board's save
// delay. A load (0xD6) names the lens and slot of the sub-image on the link
// (sub-image p x 6 + h: position p of the layer, slot h + 1), with the slot's
// shutter lines and gain and the line length 2 x the sensor's column size
// (0x380C, 0x380D); the layers report a load in progress (0x48) for 5 ms.
//
// Sensor pseudo-registers: writing 0x4D12 = 0 then 1 latches each addressed
// sensor's temperature + 64 into 0x4D13; camera 0 of layer 0 carries the GPS
// and compass at 0xFF00..0xFF0D (latitude, longitude little-endian 32-bit,
// compass X, Y, Z little-endian 16-bit) and takes the compass calibration
// start and end strobes at 0xFF0E and 0xFF0F.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/board/BoardSettings.h"

namespace board {

class EventLog;

struct FpgaFrame {
  uint16_t words[4];
  int layer, camera, code, h, m, l;
  bool read;
  int answer;  // status reads: the byte answered
};

struct FpgaConfigTransfer {
  uint32_t words;
  uint16_t firstWord, lastWord;
};

class FpgaModel {
public:
  static constexpr int kLayers = 3;
  static int Cameras(int layer) { return layer == 0 ? 9 : 8; }

  // Power-on state; faults and answers are read from `settings` as they stand.
  void Reset(const BoardSettings* settings, EventLog* events);

  // Lines.
  void SetPower(bool on);
  void SetProgramB(bool level);
  void SetSuspend(bool level);
  void SetReset(bool level);  // INIT_B line driven as the FPGA's reset
  bool InitB() const;
  bool Done() const;

  // spidev: set-up and message ioctls; 0 or -1 with errno set.
  int Ioctl(unsigned long request, void* arg, unsigned long long nowMs);

  // Inspection and test controls.
  const std::vector<FpgaFrame>& Frames() const { return frames_; }
  const std::vector<FpgaConfigTransfer>& ConfigTransfers() const { return configs_; }
  uint32_t ConfigBytes() const { return configBytes_; }
  int SetupCalls() const { return setupCalls_; }
  int Transfers() const { return transfers_; }
  bool Configured() const { return done_; }
  bool Suspended() const { return suspend_; }
  bool SensorsRunning() const { return sensorsRunning_; }
  int SensorReg(int layer, int camera, uint16_t reg) const;  // -1 never written
  void SetSensorReg(int layer, int camera, uint16_t reg, uint8_t value);
  void SetStatus(int layer, int code, int value);  // -1 removes the override
  // The last sub-image load command (layer, sub-image); -1, -1 before any.
  void LastLoad(int* layer, int* subImage) const {
    *layer = lastLoadLayer_;
    *subImage = lastLoadImage_;
  }
  // Exposure register byte `index` (0..7) of slot 1..6 as last written; -1 never.
  int ExposureByte(int slot, int index) const;
  // The sub-image a load command put on the link since the last call; false
  // when none. The board sends it once its own lock is released.
  bool TakeLinkLoad(int* lens, uint32_t* shutterLines, uint32_t* lineLength, uint32_t* gain);
  int CaptureTries() const { return captureTries_; }
  int MeterCount() const { return meterCount_; }
  void ClearRecords();

private:
  void Apply(const FpgaFrame& f);
  int Status(int layer, int code, unsigned long long nowMs) const;
  int CaptureStatus(int layer, int code, unsigned long long nowMs, bool* known) const;
  void CaptureCommand(const FpgaFrame& f, unsigned long long nowMs);
  void PowerOnSensors();

  const BoardSettings* settings_ = nullptr;
  EventLog* events_ = nullptr;
  bool power_ = true, programB_ = true, suspend_ = false, reset_ = true;
  bool configuring_ = false, done_ = false, initBLow_ = false;
  bool sensorsRunning_ = false;
  uint32_t configBytes_ = 0;
  uint8_t mode_ = 0xFF, bits_ = 0;
  uint32_t speed_ = 0;
  int setupCalls_ = 0, transfers_ = 0;
  std::map<uint16_t, uint8_t> sensors_[kLayers][9];
  uint8_t cciLatch_[kLayers][2] = {};
  std::map<int, int> statusOverride_;
  int lastLoadLayer_ = -1, lastLoadImage_ = -1;
  std::map<int, int> exposureBytes_;
  // Capture state.
  int captureTries_ = 0;
  bool captureStarted_ = false, bracketsSet_ = false, fifoReset_ = false;
  int meterCount_ = 0, framesSinceBrackets_ = 0;
  uint16_t baseExposure_ = 0;
  long long saveAtMs_ = -1, loadBusyUntilMs_ = -1;
  bool linkPending_ = false;
  int linkLens_ = 0;
  uint32_t linkLines_ = 0, linkLength_ = 0, linkGain_ = 16;
  std::vector<FpgaFrame> frames_;
  std::vector<FpgaConfigTransfer> configs_;
};

}  // namespace board
