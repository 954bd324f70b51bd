/*
 * Turns the key=value text of the board's settings file into checked field values. Load strips
 * comments and blanks from each line and hands the two halves to Set, which picks a branch by key,
 * parses the value, checks its range and stores it. The first bad value stops the load with a
 * message, and the lines before it stay applied. A later line for the same key replaces the
 * earlier one, except for mcu_at, whose lines add up to a script.
 */
#include "platform/board/BoardSettings.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <fstream>

namespace board {
namespace {

// Carriage returns count as blanks, so a file with CRLF line ends reads the same as one with plain
// line ends. Text of blanks only gives an empty string.
std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return std::string();
  const size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// The whole text must be one number within low..high, both included; on failure *out keeps its
// value. Base 0 lets the prefix choose the base: "0xF2" gives 242, "010" gives 8 and "10" gives
// 10.
bool ParseInt(const std::string& text, int64_t low, int64_t high, int64_t* out) {
  // strtoll turns empty text into 0 with its end pointer on the terminator, so without this test a
  // missing value would pass as zero.
  if (text.empty()) return false;
  // strtoll sets errno on overflow but does not clear it on success, so an older error would
  // otherwise reject a good number.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || v < low || v > high) return false;
  *out = v;
  return true;
}

}  // namespace

// The error pointer may be null, in which case only the return value tells of a failure.
bool BoardSettings::Set(const std::string& key, const std::string& value, std::string* error) {
  int64_t v = 0;
  // Parses into the shared v, which the branch then narrows to its field; the range given here is
  // what makes that cast lossless.
  auto integer = [&](int64_t low, int64_t high) {
    if (ParseInt(value, low, high, &v)) return true;
    if (error) *error = "board setting " + key + ": bad value \"" + value + "\"";
    return false;
  };
  if (key == "clock_speed") {
    char* end = nullptr;
    const double s = std::strtod(value.c_str(), &end);
    // The range test is written as a negation so that "nan", which strtod accepts, is refused:
    // each comparison with it is false. Zero is kept out because the clock divides by the speed.
    if (value.empty() || *end != '\0' || !(s >= 0.001 && s <= 100000)) {
      if (error) *error = "board setting clock_speed: bad value \"" + value + "\"";
      return false;
    }
    clockSpeed = s;
  } else if (key == "clock_mode") {
    if (value != "run" && value != "step") {
      if (error) *error = "board setting clock_mode: run or step";
      return false;
    }
    clockStep = value == "step";
  } else if (key == "power_off_exit") {
    if (!integer(0, 1)) return false;
    powerOffExits = v != 0;
  } else if (key == "mcu_at") {
    unsigned long long at = 0;
    char kind[16] = {};
    int n = 0;
    char tail = 0;
    McuScriptStep step{McuScriptStep::Button, 0, 0};
    // The trailing %c catches extra text: "1500 button 0" converts three items and passes, "1500
    // button 0 x" converts four and fails. The width 15 leaves room for the terminator in kind.
    const bool parsed = std::sscanf(value.c_str(), "%llu %15s %d %c", &at, kind, &n, &tail) == 3;
    const std::string k = kind;
    bool ok = parsed;
    if (k == "battery") {
      step.kind = McuScriptStep::Battery;
      ok = ok && n >= 0 && n <= 63;
    } else if (k == "button" || k == "charging") {
      step.kind = k == "button" ? McuScriptStep::Button : McuScriptStep::Charging;
      ok = ok && (n == 0 || n == 1);
    } else {
      // An unknown kind ends here too, as does a line too short to have one, since kind starts out
      // zeroed.
      ok = false;
    }
    if (!ok) {
      if (error) *error = "board setting mcu_at: MS button|battery|charging VALUE, got \"" + value + "\"";
      return false;
    }
    step.atMs = at;
    step.value = n;
    // Steps are kept in file order, which need not be time order.
    mcuScript.push_back(step);
  } else if (key == "sensor_temperature") {
    if (!integer(-64, 150)) return false;
    sensorTemperature = static_cast<int>(v);
  } else if (key == "gps_latitude" || key == "gps_longitude") {
    if (!integer(INT32_MIN, INT32_MAX)) return false;
    (key == "gps_latitude" ? gpsLatitude : gpsLongitude) = static_cast<int32_t>(v);
  } else if (key == "compass_xyz") {
    int x = 0, y = 0, z = 0;
    char tail = 0;
    // Three conversions mean that nothing but blanks follows the third number; a fourth would be
    // stray text.
    if (std::sscanf(value.c_str(), "%d %d %d %c", &x, &y, &z, &tail) != 3 || x < INT16_MIN || x > INT16_MAX ||
        y < INT16_MIN || y > INT16_MAX || z < INT16_MIN || z > INT16_MAX) {
      if (error) *error = "board setting compass_xyz: three signed 16-bit values";
      return false;
    }
    compassX = static_cast<int16_t>(x);
    compassY = static_cast<int16_t>(y);
    compassZ = static_cast<int16_t>(z);
  } else if (key == "motion_quat") {
    // Read wider than the 32 bits stored, so that the range check below sees a value such as
    // 3000000000 before it is narrowed. In Q30, 1073741824 stands for 1.0.
    long long q[4] = {};
    char tail = 0;
    if (std::sscanf(value.c_str(), "%lld %lld %lld %lld %c", &q[0], &q[1], &q[2], &q[3], &tail) != 4) {
      if (error) *error = "board setting motion_quat: four Q30 integers w x y z";
      return false;
    }
    for (int i = 0; i < 4; ++i) {
      if (q[i] < INT32_MIN || q[i] > INT32_MAX) {
        if (error) *error = "board setting motion_quat: values are signed 32-bit";
        return false;
      }
      motionQuat[i] = static_cast<int32_t>(q[i]);
    }
  } else if (key == "motion_fault") {
    if (value == "none") motionFault = MotionFault::None;
    else if (value == "no_ack") motionFault = MotionFault::NoAck;
    else if (value == "short_fifo") motionFault = MotionFault::ShortFifo;
    else {
      if (error) *error = "board setting motion_fault: none, no_ack or short_fifo";
      return false;
    }
  } else if (key == "clock_start_ms") {
    // The limit keeps the clock's conversion to microseconds in range: 2^50 ms times 1000 is about
    // 1.1e18, well below the 64-bit limit.
    if (!integer(0, INT64_C(1) << 50)) return false;
    clockStartMs = static_cast<uint64_t>(v);
  } else if (key == "wall_offset_s") {
    // 2^40 seconds become about 1.1e18 microseconds in the clock, which still leaves room to add
    // the host's time.
    if (!integer(-(INT64_C(1) << 40), INT64_C(1) << 40)) return false;
    wallOffsetS = v;
  } else if (key == "rtc_offset_s") {
    if (!integer(-(INT64_C(1) << 40), INT64_C(1) << 40)) return false;
    rtcOffsetS = v;
  } else if (key == "mcu_reply") {
    if (!integer(0, 255)) return false;
    mcuReply = static_cast<int>(v);
  } else if (key == "mcu_frame") {
    // -1 is the default and stands for no raw frame; the other values fill 16 bits.
    if (!integer(-1, 0xFFFF)) return false;
    mcuFrame = static_cast<int>(v);
  } else if (key == "mcu_absent") {
    if (value == "no") {
      mcuAbsent = -1;
    } else {
      // Only the two ends of the byte range are allowed, as the value stands for a line held low
      // or high throughout. The message written here replaces the general one from the integer
      // helper.
      if (!integer(0, 255) || (v != 0 && v != 255)) {
        if (error) *error = "board setting mcu_absent: 0, 255 or no";
        return false;
      }
      mcuAbsent = static_cast<int>(v);
    }
  } else if (key == "fpga_fault") {
    if (value == "none") fpgaFault = FpgaFault::None;
    else if (value == "never_ready") fpgaFault = FpgaFault::NeverReady;
    else if (value == "initb_stuck") fpgaFault = FpgaFault::InitBStuck;
    else if (value == "done_low") fpgaFault = FpgaFault::DoneLow;
    else if (value == "initb_low") fpgaFault = FpgaFault::InitBLow;
    else {
      if (error) *error = "board setting fpga_fault: unknown fault \"" + value + "\"";
      return false;
    }
  } else if (key == "fpga_wrong_id") {
    int layer = -1, camera = -1;
    char tail = 0;
    if (value == "none") {
      wrongIdLayer = wrongIdCamera = -1;
    } else if (std::sscanf(value.c_str(), "%d:%d%c", &layer, &camera, &tail) == 2 && layer >= 0 && layer <= 2 &&
               camera >= 0 && camera <= (layer == 0 ? 8 : 7)) {
      // Layer 0 has one camera position more than the others, so "0:8" is accepted and "1:8" is
      // refused.
      wrongIdLayer = layer;
      wrongIdCamera = camera;
    } else {
      if (error) *error = "board setting fpga_wrong_id: LAYER:CAMERA or none";
      return false;
    }
  } else if (key == "spi_fail_from") {
    if (!integer(0, INT32_MAX)) return false;
    spiFailFrom = static_cast<int>(v);
  } else if (key == "spi_fail_setup") {
    if (value != "mode" && value != "bits" && value != "speed" && value != "none") {
      if (error) *error = "board setting spi_fail_setup: mode, bits, speed or none";
      return false;
    }
    spiFailSetup = value == "none" ? std::string() : value;
  } else if (key == "fpga_image_size") {
    if (!integer(1, INT32_MAX)) return false;
    fpgaImageSize = static_cast<uint32_t>(v);
  } else if (key == "fpga_exposure") {
    if (!integer(0, 0xFFFFFF)) return false;
    fpgaExposure = static_cast<uint32_t>(v);
  } else if (key == "scene_light") {
    char* end = nullptr;
    const double d = std::strtod(value.c_str(), &end);
    // Negated for the same reason as the clock speed: "nan" fails the comparisons and is refused,
    // as is "inf".
    if (value.empty() || *end != 0 || !(d >= 0 && d <= 1e6)) {
      if (error) *error = "board setting scene_light: a number from 0 to 1e6";
      return false;
    }
    sceneLight = d;
  } else if (key == "capture_save_ms") {
    if (!integer(0, 600000)) return false;
    captureSaveMs = static_cast<int>(v);
  } else if (key == "capture_fault") {
    int layer = -1, tries = -1;
    char tail = 0;
    // All capture faults are cleared first, so one line selects one fault and "none" needs no
    // action of its own.
    meterUnstable = saveNeverEnds = false;
    hsyncErrorLayer = hsyncErrorTries = -1;
    if (value == "meter_unstable") meterUnstable = true;
    else if (value == "save_never_ends") saveNeverEnds = true;
    else if (value == "none") {
    } else if (std::sscanf(value.c_str(), "hsync_error:%d:%d%c", &layer, &tries, &tail) == 2 && layer >= 0 &&
               layer <= 2 && tries >= 1) {
      // "hsync_error:1:3" arrives here with layer 1 and 3 tries. "hsync_error:1:0" fails this form
      // for its zero and the shorter form for its trailing text, so it is refused.
      hsyncErrorLayer = layer;
      hsyncErrorTries = tries;
    } else if (std::sscanf(value.c_str(), "hsync_error:%d%c", &layer, &tail) == 1 && layer >= 0 && layer <= 2) {
      // Without a count the tries stay at the -1 set above, which means every preparation.
      hsyncErrorLayer = layer;
    } else {
      if (error) *error = "board setting capture_fault: meter_unstable, save_never_ends, hsync_error:LAYER[:TRIES] or none";
      return false;
    }
  } else if (key == "mem_map_fail") {
    if (!integer(0, 1)) return false;
    memMapFail = v != 0;
  } else if (key == "storage_free_kb") {
    if (!integer(-1, INT64_C(1) << 50)) return false;
    storageFreeKb = v;
  } else if (key == "http_command_port" || key == "http_file_port") {
    if (!integer(0, 65535)) return false;
    (key == "http_command_port" ? httpCommandPort : httpFilePort) = static_cast<int>(v);
  } else if (key == "usb_dongles") {
    // Collected in locals, so an unknown name leaves the current dongles as they were.
    bool wifi = false, ethernet = false, serial = false;
    size_t start = 0;
    while (value != "none" && start <= value.size()) {
      // The last name has no comma after it, so the end of the text takes its place. For "wifi,
      // serial" (12 characters) the names end at 4 and 12, and start then becomes 13, which ends
      // the loop. An empty value or a trailing comma yields an empty name and is refused.
      const size_t comma = std::min(value.find(',', start), value.size());
      const std::string name = Trim(value.substr(start, comma - start));
      if (name == "wifi") wifi = true;
      else if (name == "ethernet") ethernet = true;
      else if (name == "serial") serial = true;
      else {
        if (error) *error = "board setting usb_dongles: wifi, ethernet, serial (comma separated) or none";
        return false;
      }
      start = comma + 1;
    }
    // The list replaces the whole set: a dongle it does not name is off, including ethernet, which
    // is on by default.
    dongleWifi = wifi;
    dongleEthernet = ethernet;
    dongleSerial = serial;
  } else if (key == "wifi_access_point") {
    if (!integer(0, 1)) return false;
    wifiAccessPoint = v != 0;
  } else if (key == "storage_total_kb") {
    if (!integer(-1, INT64_C(1) << 50)) return false;
    storageTotalKb = v;
  }
  // An unknown key matches no branch and arrives here as well, so it counts as success.
  return true;
}

bool BoardSettings::Load(const std::string& path, std::string* error) {
  std::ifstream in(path);
  if (!in) return true;
  std::string line;
  while (std::getline(in, line)) {
    const size_t hash = line.find('#');
    // The cut is made before the line is split, so a value cannot contain "#".
    if (hash != std::string::npos) line.resize(hash);
    const size_t eq = line.find('=');
    // Blank lines and lines that held only a comment end here, as does other text without "=".
    if (eq == std::string::npos) continue;
    if (!Set(Trim(line.substr(0, eq)), Trim(line.substr(eq + 1)), error)) return false;
  }
  return true;
}

}  // namespace board
