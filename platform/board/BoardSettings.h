// Settings of the simulated board, read from "board.ini" in the board folder:
// lines of key=value, "#" starts a comment. Unknown keys are ignored.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace board {

enum class FpgaFault {
  None,
  NeverReady,  // configures, but never reports ready
  InitBStuck,  // INIT_B stays low after the PROGRAM_B pulse
  DoneLow,     // DONE stays low after a full image
  InitBLow,    // INIT_B drops after a full image
};

enum class MotionFault {
  None,
  NoAck,      // the sensor never acknowledges its address
  ShortFifo,  // the FIFO never holds a whole packet
};

// One step of the MCU script: from `atMs` (simulated ms after the board's
// start) the button, battery or charging state of the reply byte changes.
struct McuScriptStep {
  enum Kind { Button, Battery, Charging } kind;
  uint64_t atMs;
  int value;  // button 1 released / 0 pressed; battery 0..63; charging 0/1
};

struct BoardSettings {
  // Clock: simulated time runs `clockSpeed` times as fast as the host's and
  // starts at `clockStartMs` on the monotonic clock. With `clockStep`
  // ("clock_mode = step") it moves only when the program sleeps: each sleep
  // advances it by the time asked for, so a single sleeping thread sees the
  // same times on every run, whatever the host's load.
  double clockSpeed = 1.0;
  uint64_t clockStartMs = 10000;
  bool clockStep = false;
  // Wall clock and RTC: offsets in seconds from the host's time at start.
  int64_t wallOffsetS = 0;
  int64_t rtcOffsetS = 0;

  // Power and button micro-controller: its reply byte (sent with its
  // complement); with mcuAbsent the data-in line stays at 0 or 255 (-1: fitted).
  int mcuReply = 0xF2;     // button released, not charging, battery sample 50
  int mcuFrame = -1;       // raw 16-bit reply frame instead of reply + complement
  int mcuAbsent = -1;
  // Timeline of button presses, battery samples and charging ("mcu_at =
  // MS button|battery|charging VALUE", one line each, in any order). Without
  // the MCU (mcuAbsent) the button steps drive its data-in line.
  std::vector<McuScriptStep> mcuScript;
  // The power-off command ends the process with 0 (else it is only logged).
  bool powerOffExits = true;

  // FPGA.
  FpgaFault fpgaFault = FpgaFault::None;
  int wrongIdLayer = -1, wrongIdCamera = -1;  // sensor answering a wrong identity
  int spiFailFrom = 0;       // transfers from this one on (1-based) fail; 0 never
  std::string spiFailSetup;  // "mode", "bits" or "speed": that set-up ioctl fails
  uint32_t fpgaImageSize = 1396280;  // bytes after which DONE rises
  uint32_t fpgaExposure = 6000;      // 24-bit exposure readback (codes 0x50..0x52)
  // Capture model: the light average (0x4E) is sceneLight x base exposure /
  // 32 (28 at the capture's base exposure 32 meters the exposure readback
  // as it stands); the sub-images are saved captureSaveMs after the FIFO
  // reset that follows a configured capture.
  double sceneLight = 28;
  int captureSaveMs = 300;
  // Capture faults: the count never settles (the average alternates by a
  // factor 2 every two frames); a line-sync error on a layer for the first
  // hsyncErrorTries capture preparations (-1: every one); saving never ends.
  bool meterUnstable = false;
  int hsyncErrorLayer = -1, hsyncErrorTries = -1;
  bool saveNeverEnds = false;
  // Sensor temperature in degrees: camera position p of layer l reads
  // sensorTemperature + 10 l + p (+ 64 in register 0x4D13 after the strobe).
  int sensorTemperature = 30;
  // GPS and compass behind camera 0 of layer 0 (pseudo-registers 0xFF00..):
  // latitude and longitude as the receiver gives them (degrees x 1e7 with
  // minutes in the remainder), compass X, Y, Z raw signed 16-bit.
  int32_t gpsLatitude = 0, gpsLongitude = 0;
  int16_t compassX = 0, compassY = 0, compassZ = 0;

  // Motion sensor on the I2C lines (GPIO 6.3, 6.4): the quaternion its
  // motion processor delivers (w x y z in Q30) and a fault.
  int32_t motionQuat[4] = {1 << 30, 0, 0, 0};
  MotionFault motionFault = MotionFault::None;

  // "/dev/mem" opens but no page can be mapped.
  bool memMapFail = false;

  // USB disk figures in KB (-1: the host's statfs of the folder).
  int64_t storageFreeKb = -1;
  int64_t storageTotalKb = -1;

  // HTTP servers: ports bound on 127.0.0.1 (0: a free port).
  int httpCommandPort = 8080;
  int httpFilePort = 8081;
  // USB dongles that lsusb lists: any of "wifi", "ethernet", "serial",
  // separated by commas, or "none".
  bool dongleWifi = false, dongleEthernet = true, dongleSerial = false;
  // The Wi-Fi start script brings the access point up (its marker
  // var/run/hostapd/wlan0 appears).
  bool wifiAccessPoint = true;

  // Reads `path`; a missing file leaves the defaults. False with a message
  // on a malformed value.
  bool Load(const std::string& path, std::string* error);
  // Applies one key=value; false when the key is known and the value is not valid.
  bool Set(const std::string& key, const std::string& value, std::string* error);
};

}  // namespace board
