// Settings of the simulated board, read from "board.ini" in the board folder:
// lines of key=value, "#" starts a comment. Unknown keys are ignored.
#pragma once

#include <cstdint>
#include <string>

namespace board {

enum class FpgaFault {
  None,
  NeverReady,  // configures, but never reports ready
  InitBStuck,  // INIT_B stays low after the PROGRAM_B pulse
  DoneLow,     // DONE stays low after a full image
  InitBLow,    // INIT_B drops after a full image
};

struct BoardSettings {
  // Clock: simulated time runs `clockSpeed` times as fast as the host's and
  // starts at `clockStartMs` on the monotonic clock.
  double clockSpeed = 1.0;
  uint64_t clockStartMs = 10000;
  // Wall clock and RTC: offsets in seconds from the host's time at start.
  int64_t wallOffsetS = 0;
  int64_t rtcOffsetS = 0;

  // Power and button micro-controller: its reply byte (sent with its
  // complement); with mcuAbsent the data-in line stays at 0 or 255 (-1: fitted).
  int mcuReply = 0xF2;     // button released, not charging, battery sample 50
  int mcuFrame = -1;       // raw 16-bit reply frame instead of reply + complement
  int mcuAbsent = -1;

  // FPGA.
  FpgaFault fpgaFault = FpgaFault::None;
  int wrongIdLayer = -1, wrongIdCamera = -1;  // sensor answering a wrong identity
  int spiFailFrom = 0;       // transfers from this one on (1-based) fail; 0 never
  std::string spiFailSetup;  // "mode", "bits" or "speed": that set-up ioctl fails
  uint32_t fpgaImageSize = 1396280;  // bytes after which DONE rises
  uint32_t fpgaExposure = 0;         // 24-bit exposure readback (codes 0x50..0x52)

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
