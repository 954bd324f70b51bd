/*
 * Simulates an FPGA behind SPI ioctls. Ioctl checks a transfer, then takes it as image data while
 * a configuration is running, or else decodes a four-word frame. Reads are answered by Status,
 * which tries overrides, then CaptureStatus, then the plain registers; writes pass through Apply
 * for register state and CaptureCommand for the capture sequence. Reset must run first, since it
 * supplies the settings and the event log that the other methods use. There is no locking here, so
 * callers must not let calls overlap.
 */
#include "platform/board/FpgaModel.h"

#include <linux/spi/spidev.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/board/EventLog.h"

namespace board {

void FpgaModel::Reset(const BoardSettings* settings, EventLog* events) {
  settings_ = settings;
  events_ = events;
  power_ = programB_ = reset_ = true;
  suspend_ = false;
  configuring_ = done_ = initBLow_ = false;
  configBytes_ = 0;
  // Neither value is accepted by a transfer, so the mode and word-size calls must both succeed
  // after a reset before data can move.
  mode_ = 0xFF;
  bits_ = 0;
  speed_ = 0;
  setupCalls_ = transfers_ = 0;
  statusOverride_.clear();
  lastLoadLayer_ = lastLoadImage_ = -1;
  exposureBytes_.clear();
  captureTries_ = 0;
  captureStarted_ = bracketsSet_ = fifoReset_ = false;
  meterCount_ = framesSinceBrackets_ = 0;
  baseExposure_ = 0;
  // -1 means nothing is scheduled. CaptureStatus tests the save time for this, and a busy time of
  // -1 is already past at any clock value.
  saveAtMs_ = loadBusyUntilMs_ = -1;
  linkPending_ = false;
  ClearRecords();
  // Reads settings_ for the identities, position and compass, so it has to follow the assignment
  // above.
  PowerOnSensors();
}

void FpgaModel::ClearRecords() {
  frames_.clear();
  configs_.clear();
}

void FpgaModel::PowerOnSensors() {
  sensorsRunning_ = false;
  std::memset(cciLatch_, 0, sizeof cciLatch_);
  for (int layer = 0; layer < kLayers; ++layer) {
    for (int cam = 0; cam < 9; ++cam) {
      sensors_[layer][cam].clear();
      // A layer or camera number outside the loop ranges matches no sensor and leaves every
      // identity intact.
      const bool wrong = layer == settings_->wrongIdLayer && cam == settings_->wrongIdCamera;
      sensors_[layer][cam][0x300B] = wrong ? 0x00 : 0x88;
      sensors_[layer][cam][0x300C] = wrong ? 0x00 : 0x65;
    }
  }
  std::map<uint16_t, uint8_t>& gps = sensors_[0][0];
  const uint32_t lat = static_cast<uint32_t>(settings_->gpsLatitude);
  const uint32_t lon = static_cast<uint32_t>(settings_->gpsLongitude);
  const int16_t compass[3] = {settings_->compassX, settings_->compassY, settings_->compassZ};
  for (int i = 0; i < 4; ++i) {
    // Lowest byte first: a latitude of 0x01020304 puts 0x04 at 0xFF00 and 0x01 at 0xFF03. The
    // unsigned copy keeps the bit pattern of negative coordinates.
    gps[static_cast<uint16_t>(0xFF00 + i)] = static_cast<uint8_t>(lat >> (8 * i));
    gps[static_cast<uint16_t>(0xFF04 + i)] = static_cast<uint8_t>(lon >> (8 * i));
  }
  for (int i = 0; i < 3; ++i) {
    const uint16_t v = static_cast<uint16_t>(compass[i]);
    gps[static_cast<uint16_t>(0xFF08 + 2 * i)] = static_cast<uint8_t>(v);
    gps[static_cast<uint16_t>(0xFF09 + 2 * i)] = static_cast<uint8_t>(v >> 8);
  }
}

int FpgaModel::ExposureByte(int slot, int index) const {
  const auto it = exposureBytes_.find(slot << 8 | index);
  return it == exposureBytes_.end() ? -1 : it->second;
}

void FpgaModel::SetPower(bool on) {
  // Only the falling edge clears state. Switching power back on does not start a configuration;
  // that takes a PROGRAM_B pulse.
  if (power_ && !on) {  // power cut: configuration and sensor registers are lost
    configuring_ = done_ = initBLow_ = false;
    configBytes_ = 0;
    PowerOnSensors();
  }
  power_ = on;
}

void FpgaModel::SetProgramB(bool level) {
  // Works on edges, so setting the same level again changes nothing. The fall discards the old
  // image, and the rise opens the phase in which Ioctl counts transfers as image data.
  if (programB_ && !level) {  // clear for a new configuration
    done_ = false;
    initBLow_ = false;
    configuring_ = false;
    configBytes_ = 0;
  } else if (!programB_ && level) {
    configuring_ = true;
  }
  programB_ = level;
}

void FpgaModel::SetSuspend(bool level) { suspend_ = level; }
void FpgaModel::SetReset(bool level) { reset_ = level; }

bool FpgaModel::InitB() const {
  if (!power_ || !programB_) return false;
  if (settings_->fpgaFault == FpgaFault::InitBStuck) return false;
  return !initBLow_;
}

bool FpgaModel::Done() const { return power_ && done_; }

int FpgaModel::SensorReg(int layer, int camera, uint16_t reg) const {
  if (layer < 0 || layer >= kLayers || camera < 0 || camera >= Cameras(layer)) return -1;
  const auto it = sensors_[layer][camera].find(reg);
  return it == sensors_[layer][camera].end() ? -1 : it->second;
}

void FpgaModel::SetSensorReg(int layer, int camera, uint16_t reg, uint8_t value) {
  if (layer < 0 || layer >= kLayers || camera < 0 || camera >= Cameras(layer)) return;
  sensors_[layer][camera][reg] = value;
}

void FpgaModel::SetStatus(int layer, int code, int value) {
  // Layer and code share one integer key, for example layer 1 and code 0x4E give 0x14E. Status
  // builds the same key.
  const int key = layer << 8 | code;
  if (value < 0) statusOverride_.erase(key);
  else statusOverride_[key] = value;
}

bool FpgaModel::TakeLinkLoad(int* lens, uint32_t* shutterLines, uint32_t* lineLength, uint32_t* gain) {
  // One load is held at a time: a newer load replaces one not yet taken. The outputs stay
  // untouched when nothing is pending.
  if (!linkPending_) return false;
  linkPending_ = false;
  *lens = linkLens_;
  *shutterLines = linkLines_;
  *lineLength = linkLength_;
  *gain = linkGain_;
  return true;
}

int FpgaModel::CaptureStatus(int layer, int code, unsigned long long nowMs, bool* known) const {
  *known = true;
  const bool saved = saveAtMs_ >= 0 && static_cast<long long>(nowMs) >= saveAtMs_ && !settings_->saveNeverEnds;
  switch (code) {
    case 0x41:  // FIFO almost full
      return 0;
    case 0x43:  // capture configured
      return bracketsSet_ && framesSinceBrackets_ >= 3 ? 1 : 0;
    case 0x44:  // sub-images saved
    case 0x4C:
    case 0x4B:  // FIFO empty
      return saved ? 1 : 0;
    case 0x48:  // load in progress
      return static_cast<long long>(nowMs) < loadBusyUntilMs_ ? 1 : 0;
    case 0x49:
    case 0x4A: {  // line-sync error count, high and low byte
      // A negative try count makes the fault permanent. With 2, the first and second tries report
      // three errors in the low byte and the third reports none.
      const bool fault = layer == settings_->hsyncErrorLayer &&
                         (settings_->hsyncErrorTries < 0 || captureTries_ <= settings_->hsyncErrorTries);
      return fault && code == 0x4A ? 3 : 0;
    }
    case 0x4D:
      return layer == 1 ? meterCount_ & 0xFF : 0;
    case 0x4E: {
      if (layer != 1) return 0;
      // Scene light 2 with base exposure 800 gives 50. The unstable setting doubles the average at
      // metering counts 2, 3, 6, 7 and so on, so successive pairs of frames disagree.
      double average = settings_->sceneLight * baseExposure_ / 32.0;
      if (settings_->meterUnstable && (meterCount_ / 2) % 2 == 1) average *= 2;
      return average >= 255 ? 255 : static_cast<int>(average + 0.5);
    }
    default:
      *known = false;
      return 0;
  }
}

void FpgaModel::CaptureCommand(const FpgaFrame& f, unsigned long long nowMs) {
  switch (f.code) {
    case 0xD0:  // prepare: a new try
      ++captureTries_;
      // Progress flags and counters start over with each try, but the base exposure and the stored
      // slot bytes carry across.
      captureStarted_ = bracketsSet_ = fifoReset_ = false;
      meterCount_ = framesSinceBrackets_ = 0;
      saveAtMs_ = -1;
      break;
    case 0xD1:
      captureStarted_ = true;
      break;
    case 0xDD:
      baseExposure_ = static_cast<uint16_t>(f.h << 8 | f.m);
      break;
    case 0xE3:  // a rising frame-sync edge: one sensor frame
      if (!captureStarted_) break;
      // Wraps from 255 to 0 because it is reported as one byte. The count since the brackets does
      // not wrap, as it is compared with 3.
      meterCount_ = (meterCount_ + 1) & 0xFF;
      if (bracketsSet_) ++framesSinceBrackets_;
      break;
    case 0x15:
      // Byte index 7 is the last of a slot: h = 0x3C is slot 1, byte 7. The flag is ignored before
      // the start command.
      if (captureStarted_ && (f.h & 0x1F) >> 2 == 7 && f.m == 0xFF) bracketsSet_ = true;
      break;
    case 0x12:
      fifoReset_ = true;
      break;
    case 0x13:
      // Saving needs a FIFO reset before this release and three frames after the brackets. The
      // test for a negative time keeps a later release from postponing a save already scheduled.
      // The reset flag is dropped either way, so a release that came too early needs a new reset.
      if (fifoReset_ && bracketsSet_ && framesSinceBrackets_ >= 3 && saveAtMs_ < 0)
        saveAtMs_ = static_cast<long long>(nowMs) + settings_->captureSaveMs;
      fifoReset_ = false;
      break;
    case 0xD6: {  // load: the sub-image goes out over the link
      // Sub-image 13 splits into position 2 and slot 2.
      const int sub = f.h & 0x3F, position = sub / 6, slot = sub % 6 + 1;
      // Rejects the broadcast layer 3 before it can index `first`, and positions beyond the
      // layer's cameras, as the six-bit number reaches position 10.
      if (f.layer > 2 || position >= Cameras(f.layer)) break;
      const int first[kLayers] = {0, 9, 16};
      // Lenses 9 to 15 are layer 1 positions 0 to 6, and 16 to 23 belong to layer 2. Position 7 of
      // layer 1 would collide with 16, so it becomes 24.
      linkLens_ = f.layer == 1 && position == 7 ? 24 : first[f.layer] + position;
      auto byte = [&](int index) {
        const int v = ExposureByte(slot, index);
        return static_cast<uint32_t>(v < 0 ? 0 : v);
      };
      const uint32_t shutter = byte(0) << 16 | byte(1) << 8 | byte(2);
      // The stored shutter counts sixteenths of a line: bytes 0x00, 0x10, 0x00 make 4096, which is
      // 256 lines. A remainder below 16 is dropped.
      linkLines_ = shutter / 16;
      // The factors range over 1 to 64 and 16 to 31. Byte 5 = 1 and byte 6 = 0x40 give 2 x 24 =
      // 48; bytes never written count as 0 and give 16.
      const uint32_t gainA = (byte(5) & 63) + 1, gainB = 16 + ((byte(6) & 0x7F) >> 3);
      linkGain_ = gainA * gainB;
      const int high = SensorReg(f.layer, position, 0x380C), low = SensorReg(f.layer, position, 0x380D);
      // If either half of the column size was never written, 1944 stands in and the line length
      // becomes 3888.
      const uint32_t columns = high < 0 || low < 0 ? 1944u : static_cast<uint32_t>(high << 8 | low);
      linkLength_ = 2 * columns;
      linkPending_ = true;
      loadBusyUntilMs_ = static_cast<long long>(nowMs) + 5;
      break;
    }
    default:
      break;
  }
}

int FpgaModel::Status(int layer, int code, unsigned long long nowMs) const {
  // Overrides come before the power and DONE test, so a forced status answers even on an
  // unconfigured FPGA.
  const auto it = statusOverride_.find(layer << 8 | code);
  if (it != statusOverride_.end()) return it->second;
  if (!done_ || !power_) return 0;
  // A capture status may itself be 0, so a separate flag tells that answer from a code
  // CaptureStatus does not handle.
  bool known = false;
  const int capture = CaptureStatus(layer, code, nowMs, &known);
  if (known) return capture;
  switch (code) {
    case 0x40:
      return (!suspend_ && reset_ && settings_->fpgaFault != FpgaFault::NeverReady) ? 1 : 0;
    case 0x45:
    case 0x46:
      return layer < kLayers ? cciLatch_[layer][code - 0x45] : 0;
    case 0x50:
      return layer == 1 ? (settings_->fpgaExposure >> 16) & 0xFF : 0;
    case 0x51:
      return layer == 1 ? (settings_->fpgaExposure >> 8) & 0xFF : 0;
    case 0x52:
      return layer == 1 ? settings_->fpgaExposure & 0xFF : 0;
    default:
      return 0;
  }
}

void FpgaModel::Apply(const FpgaFrame& f) {
  // Layer 3 addresses all three layers; camera 15 below addresses all cameras of a layer.
  const int firstLayer = f.layer == 3 ? 0 : f.layer, lastLayer = f.layer == 3 ? 2 : f.layer;
  switch (f.code) {
    case 0xF0: {  // sensor register write
      const uint16_t reg = static_cast<uint16_t>(f.h << 8 | f.m);
      auto write = [&](int layer, int cam) {
        std::map<uint16_t, uint8_t>& regs = sensors_[layer][cam];
        // The temperature strobe: 0 then 1 latches the reading.
        if (reg == 0x4D12 && f.l == 1 && regs.count(0x4D12) && regs[0x4D12] == 0)
          regs[0x4D13] = static_cast<uint8_t>(settings_->sensorTemperature + 10 * layer + cam + 64);
        regs[reg] = static_cast<uint8_t>(f.l);
      };
      for (int layer = firstLayer; layer <= lastLayer; ++layer) {
        if (f.camera == 15) {
          for (int cam = 0; cam < Cameras(layer); ++cam) write(layer, cam);
        } else if (f.camera < Cameras(layer)) {
          write(layer, f.camera);
        }
      }
      break;
    }
    case 0xD6:  // load a stored sub-image
      lastLoadLayer_ = f.layer;
      lastLoadImage_ = f.h & 0x3F;
      break;
    case 0x15:  // exposure register byte: slot in bits 7..5, byte index x 4 in 4..0
      // h = 0x34 is slot 1, byte 5. The key matches the one ExposureByte looks up.
      exposureBytes_[(f.h >> 5) << 8 | ((f.h & 0x1F) >> 2)] = f.m;
      break;
    case 0xF2: {  // sensor register read into the layer's latch
      if (f.layer == 3 || f.camera >= Cameras(f.layer)) break;
      const auto it = sensors_[f.layer][f.camera].find(static_cast<uint16_t>(f.h << 8 | f.m));
      // Reading a sensor register takes two frames: this one fills the latch, then status 0x45
      // returns it for cameras 0 to 6 and 0x46 for the rest. A register never written latches 0.
      cciLatch_[f.layer][f.camera < 7 ? 0 : 1] = it == sensors_[f.layer][f.camera].end() ? 0 : it->second;
      break;
    }
    case 0xE5:
      sensorsRunning_ = true;
      break;
    case 0xE6:
      sensorsRunning_ = false;
      break;
    default:
      break;
  }
}

int FpgaModel::Ioctl(unsigned long request, void* arg, unsigned long long nowMs) {
  if (!arg) {
    errno = EFAULT;
    return -1;
  }
  if (request == SPI_IOC_WR_MODE || request == SPI_IOC_WR_BITS_PER_WORD || request == SPI_IOC_WR_MAX_SPEED_HZ) {
    ++setupCalls_;
    const char* which = request == SPI_IOC_WR_MODE ? "mode" : request == SPI_IOC_WR_BITS_PER_WORD ? "bits" : "speed";
    if (settings_->spiFailSetup == which) {
      errno = EINVAL;
      return -1;
    }
    if (request == SPI_IOC_WR_MODE) mode_ = *static_cast<uint8_t*>(arg);
    else if (request == SPI_IOC_WR_BITS_PER_WORD) bits_ = *static_cast<uint8_t*>(arg);
    else speed_ = *static_cast<uint32_t*>(arg);
    char text[64];
    std::snprintf(text, sizeof text, "SPI_SETUP %s %u", which,
                  request == SPI_IOC_WR_MAX_SPEED_HZ ? speed_ : request == SPI_IOC_WR_MODE ? mode_ : bits_);
    events_->Add(nowMs, text);
    return 0;
  }
  // The size test admits a message of exactly one transfer, so an ioctl carrying several segments
  // is refused.
  if (_IOC_TYPE(request) != SPI_IOC_MAGIC || _IOC_NR(request) != 0 ||
      _IOC_SIZE(request) != sizeof(struct spi_ioc_transfer)) {
    errno = ENOTTY;
    return -1;
  }
  struct spi_ioc_transfer* t = static_cast<struct spi_ioc_transfer*>(arg);
  ++transfers_;
  // The count includes the current transfer: with 3, two succeed and every later one fails. Zero
  // or less turns the fault off.
  if (settings_->spiFailFrom > 0 && transfers_ >= settings_->spiFailFrom) {
    errno = EIO;
    return -1;
  }
  if (bits_ != 16 || mode_ != 0 || t->len % 2 != 0 || t->tx_buf == 0 || t->cs_change != 1) {
    errno = EINVAL;
    return -1;
  }
  const uint16_t* tx = reinterpret_cast<const uint16_t*>(static_cast<uintptr_t>(t->tx_buf));
  uint16_t* rx = reinterpret_cast<uint16_t*>(static_cast<uintptr_t>(t->rx_buf));
  const uint32_t words = t->len / 2;
  // Cleared before decoding, so words without an answer read as 0.
  if (rx) std::memset(rx, 0, t->len);
  char text[128];
  // Tested before the frame length, so a four-word transfer during configuration is still image
  // data.
  if (configuring_ && power_) {
    configs_.push_back(FpgaConfigTransfer{words, words ? tx[0] : uint16_t(0), words ? tx[words - 1] : uint16_t(0)});
    configBytes_ += t->len;
    std::snprintf(text, sizeof text, "CONFIG %u words", words);
    events_->Add(nowMs, text);
    // The phase ends once the size is reached, even when a fault holds DONE low. Later transfers
    // are then decoded as frames, but their writes have no effect.
    if (configBytes_ >= settings_->fpgaImageSize) {
      configuring_ = false;
      done_ = settings_->fpgaFault != FpgaFault::DoneLow;
      initBLow_ = settings_->fpgaFault == FpgaFault::InitBLow;
    }
    return static_cast<int>(t->len);
  }
  if (words != 4) {
    std::snprintf(text, sizeof text, "SPI %u words ignored", words);
    events_->Add(nowMs, text);
    return static_cast<int>(t->len);
  }
  FpgaFrame f{};
  std::memcpy(f.words, tx, sizeof f.words);
  // The address byte holds the layer in bits 7..6, the camera in 5..2 and the read flag in bit 1:
  // 0x4A is a read from layer 1, camera 2.
  const int address = f.words[0] >> 8;
  f.layer = address >> 6;
  f.camera = (address >> 2) & 15;
  f.read = (address & 2) != 0;
  f.code = f.words[0] & 0xFF;
  f.h = f.words[1] & 0xFF;
  f.m = f.words[2] & 0xFF;
  f.l = f.words[3] & 0xFF;
  f.answer = -1;
  if (f.read) {
    f.answer = Status(f.layer, f.code, nowMs);
    if (rx) rx[1] = static_cast<uint16_t>(f.answer & 0xFF);
    std::snprintf(text, sizeof text, "READ %d 0x%02X -> %d", f.layer, f.code, f.answer);
  } else {
    // Without a configured, powered FPGA a write changes no state, yet it is still recorded and
    // logged below.
    if (done_ && power_) {
      Apply(f);
      CaptureCommand(f, nowMs);
    }
    std::snprintf(text, sizeof text, "FRAME %d %d 0x%02X 0x%02X 0x%02X 0x%02X", f.layer, f.camera, f.code, f.h, f.m,
                  f.l);
  }
  frames_.push_back(f);
  events_->Add(nowMs, text);
  return static_cast<int>(t->len);
}

}  // namespace board
