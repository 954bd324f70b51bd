/*
 * Brings the camera from power-on to a running device and takes it down again. TorvStartUp first
 * adopts files a user left on the USB disk, then loads settings and device data into the control
 * record, opens the device and at last starts the USB network or serial adapters found. Adopted
 * files are renamed on the disk, so they are applied once and their new name shows the result.
 * Most steps log a failure and go on; a failed device open ends the start with -1. TorvTearDown
 * uses the usbMode found at the start to stop the same adapters.
 */
#include "camera/TorvStartup.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "camera/TorvFiles.h"
#include "camera/TorvLog.h"
#include "camera/fpga_ctrl.h"
#include "platform/TorvSys.h"
#include "stitch/core/OriRecords.h"

namespace {

constexpr const char* kUdisk = "/mnt/udisk/";
constexpr const char* kSettingPath = "/mnt/udisk/DCIM/setting.ini";

// Kernel module images the program carries (written once to /mnt/local).
const uint8_t miiKoData[6976] = {0x7F, 'E', 'L', 'F'};
const uint8_t r8152KoData[37784] = {0x7F, 'E', 'L', 'F'};
const uint8_t usbserialKoData[35276] = {0x7F, 'E', 'L', 'F'};
const uint8_t cp210xKoData[23660] = {0x7F, 'E', 'L', 'F'};

}  // namespace

// The image is copied off the USB disk first, and that copy is verified and
// installed: the file port may replace the disk's image at any time, so the
// bytes checked are the bytes installed.
const char kTorvFirmwareBootBlock[] =
    "\n"
    "if [ -f /mnt/udisk/firmware ]; then\n"
    "  rm -f /mnt/local/firmware.new\n"
    "  if cp /mnt/udisk/firmware /mnt/local/firmware.new &&\n"
    "     /mnt/local/torvan --verify-firmware /mnt/local/firmware.new /mnt/local/firmware.pub; then\n"
    "    chmod +x /mnt/local/firmware.new\n"
    "    mv /mnt/local/firmware.new /mnt/local/torvan\n"
    "    rm -f /mnt/udisk/firmware\n"
    "  fi\n"
    "  rm -f /mnt/local/firmware.new\n"
    "fi\n";

namespace {

// The block older programs added, which verified the disk's image in place.
const char kOldFirmwareBootBlock[] =
    "\n"
    "if [ -f /mnt/udisk/firmware ]; then\n"
    "  if /mnt/local/torvan --verify-firmware /mnt/udisk/firmware /mnt/local/firmware.pub; then\n"
    "    mv /mnt/udisk/firmware /mnt/local/torvan\n"
    "    chmod +x /mnt/local/torvan\n"
    "  fi\n"
    "fi\n";

}  // namespace

namespace {

// Replaced by a valid "lanaddress" of info.ini; TorvLoadDeviceFiles must therefore run before
// TorvEthOpen uses it.
std::string g_lanAddress = kTorvDefaultLanAddress;

// The exit status is dropped, so a failing command, such as insmod for a module already loaded,
// doesn't stop the sequence.
void Run(std::vector<std::string> argv) { torvsys::RunCommand(argv); }

// "name.ext" -> "name_SUFFIX.ext"
std::string WithSuffix(const std::string& name, const char* suffix) {
  // The last dot counts: "thumbnail.txt" with "updated" becomes "thumbnail_updated.txt", and a
  // name without a dot gets the suffix at its end.
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return name + "_" + suffix;
  return name.substr(0, dot) + "_" + suffix + name.substr(dot);
}

long FileSize(const std::string& path) {
  // -1 stands for a file that can't be examined, which keeps it apart from an empty file with size
  // 0.
  struct stat info;
  if (stat(torvsys::MapPath(path).c_str(), &info) != 0) return -1;
  return static_cast<long>(info.st_size);
}

bool FileExists(const std::string& path) { return access(torvsys::MapPath(path).c_str(), F_OK) == 0; }

long Clamp(long v, long low, long high) { return v < low ? low : v > high ? high : v; }

// A small number file of the USB disk (thumbnail.txt, wireless_id.txt):
// the value when valid, -1 otherwise; renamed to _updated or _error.
int AdoptNumberFile(const char* name, int high) {
  std::string text;
  const std::string path = std::string(kUdisk) + name;
  if (!TorvReadFile(path, 128, &text)) return -1;
  const long v = std::atol(text.c_str());
  const bool valid = !text.empty() && v >= 0 && v <= high;
  // The file is renamed whether its value is valid or not, so the next start doesn't find it again
  // under the old name.
  TorvRenameFile(path, std::string(kUdisk) + WithSuffix(name, valid ? "updated" : "error"));
  return valid ? static_cast<int>(v) : -1;
}

}  // namespace

bool TorvValidPrefix(const char* text, size_t length) {
  // At most 11 characters, the same limit as the "%.11s" in TorvSaveSetting. An empty prefix
  // passes, which lets a setting file clear it.
  if (length > 11) return false;
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (!std::isalnum(c) && c != '-' && c != '_') return false;
  }
  return true;
}

void TorvSaveSetting(const TagControlSignals* c) {
  char text[512];
  // The keys must match those TorvLoadSetting compares with; a key written differently here would
  // be skipped at the next start.
  std::snprintf(text, sizeof text,
                "capturemode=%d\nstrobemode=%d\nisomode=%d\nevcompval=%d\nmanualexpsus=%d\nmanualiso=%d\n"
                "delaymode=%d\nsaveraw=%d\nbtnsetting=%d\nshutdownmode=%d\nmutemode=%d\nthumbcamidx=%d\n"
                "wirelessid=%d\nprefix=%.11s\n",
                c->captureMode, c->strobeMode, c->isoMode, c->evCompVal, c->manualExpsUs, c->manualIso, c->delayMode,
                c->saveRaw, c->btnSetting, c->shutdownMode, c->muteMode, c->thumbCamIdx, c->wirelessId, c->prefix);
  if (!TorvWriteFileAtomic(kSettingPath, text)) TORV_LOG("fopen(%s) error", kSettingPath);
  TORV_LOG("SaveSettingStr:%s", text);
}

bool TorvLoadSetting(TagControlSignals* c) {
  std::string text;
  // False tells TorvStartUp that no settings were stored, and the record keeps the values it had.
  if (!TorvReadFile(kSettingPath, 1023, &text)) return false;
  TORV_LOG("LoadSettingStr:%s", text.c_str());
  TorvForEachKeyValue(text, [c](const std::string& key, const std::string& value) {
    const long v = std::atol(value.c_str());
    // Bit fields are masked and numbers are clamped, so a value out of range is changed, not
    // refused: capturemode=9 becomes 1, while evcompval=20 becomes 16. Keys not listed here are
    // ignored.
    if (key == "capturemode") c->captureMode = static_cast<uint8_t>(v & 7);
    else if (key == "strobemode") c->strobeMode = static_cast<uint8_t>(v & 3);
    else if (key == "isomode") c->isoMode = static_cast<uint8_t>(v & 3);
    else if (key == "evcompval") c->evCompVal = static_cast<int8_t>(Clamp(v, -16, 16));
    else if (key == "manualexpsus") c->manualExpsUs = static_cast<int32_t>(Clamp(v, 0, 9000000));
    else if (key == "manualiso") c->manualIso = static_cast<int32_t>(Clamp(v, 0, 1600));
    else if (key == "delaymode") c->delayMode = static_cast<uint8_t>(Clamp(v, 0, 8));
    else if (key == "saveraw") c->saveRaw = 0;  // the raw dump never survives a restart
    else if (key == "btnsetting") c->btnSetting = static_cast<uint8_t>(Clamp(v, 0, 2));
    else if (key == "shutdownmode") c->shutdownMode = static_cast<uint8_t>(Clamp(v, 0, 5));
    else if (key == "mutemode") c->muteMode = static_cast<uint8_t>(v & 1);
    else if (key == "thumbcamidx") c->thumbCamIdx = static_cast<uint8_t>(Clamp(v, 0, 24));
    else if (key == "wirelessid") c->wirelessId = static_cast<uint8_t>(Clamp(v, 0, 9));
    else if (key == "prefix" && TorvValidPrefix(value.data(), value.size())) {
      // Clearing the whole field first leaves no tail of a longer old prefix behind a shorter new
      // one.
      std::memset(c->prefix, 0, sizeof c->prefix);
      std::memcpy(c->prefix, value.data(), value.size());
      c->prefixLen = static_cast<int32_t>(value.size());
    }
  });
  return true;
}

bool TorvAdoptUdiskFile(const char* name, long minSize, long maxSize) {
  const std::string source = std::string(kUdisk) + name;
  const long size = FileSize(source);
  // A missing file has size -1 and fails here as well, because the callers pass a minimum of at
  // least 1.
  if (size < minSize || size > maxSize) return false;
  std::string data;
  // The second size test catches a file that was cut short or could not be read whole after its
  // size was taken.
  if (!TorvReadFile(source, static_cast<size_t>(size), &data) || static_cast<long>(data.size()) != size) return false;
  if (!TorvWriteFileAtomic(name, data)) {
    // Not adopted: the source keeps its name, so that it does not read as
    // updated and the next start tries again.
    TORV_LOG("copy %s error", name);
    return false;
  }
  // Renamed only after the copy is written, so the name "_updated" stands for a file that was
  // really adopted.
  TorvRenameFile(source, std::string(kUdisk) + WithSuffix(name, "updated"));
  return true;
}

void TorvLoadWBFile() {
  const std::string source = std::string(kUdisk) + "wb.ini";
  std::string text;
  if (!TorvReadFile(source, 1022, &text)) return;
  // Ends the last line in case the file has no newline there.
  text += "\n";
  TORV_LOG("LoadWBStr:%s", text.c_str());
  // The zeros lie outside the accepted range, so a file that lacks one of the three colours is
  // rejected as a whole.
  double gain[3] = {0, 0, 0};  // blue, green, red
  TorvForEachKeyValue(text, [&gain](const std::string& key, const std::string& value) {
    const int k = key == "blue" ? 0 : key == "green" ? 1 : key == "red" ? 2 : -1;
    if (k >= 0) gain[k] = std::atof(value.c_str());
  });
  bool written = false;
  // The gains are applied together or not at all; a single one outside 0.8..1.25 leaves the
  // vignetting file as it is.
  if (gain[0] >= 0.8 && gain[0] <= 1.25 && gain[1] >= 0.8 && gain[1] <= 1.25 && gain[2] >= 0.8 && gain[2] <= 1.25) {
    std::string vignet;
    if (TorvReadFile("CameraVignet_800", 64 << 20, &vignet) && vignet.size() >= sizeof(TagCameraVignetInfo)) {
      // The three gains go to byte offsets 512, 1536 and 2560, as blue, green and red. memcpy is
      // used because the string's bytes needn't be aligned for a double.
      for (int k = 0; k < 3; ++k) std::memcpy(&vignet[512 + 1024 * static_cast<size_t>(k)], &gain[k], sizeof(double));
      written = TorvWriteFileAtomic("CameraVignet_800", vignet);
    }
  }
  // "wb_updated.ini" requires both valid gains and a successful write; the other outcomes give
  // "wb_error.ini".
  TorvRenameFile(source, std::string(kUdisk) + (written ? "wb_updated.ini" : "wb_error.ini"));
}

void TorvSetWifiName() {
  const std::string source = std::string(kUdisk) + "wifi.txt";
  std::string name;
  if (!TorvReadFile(source, 128, &name)) return;
  // 32 bytes is the longest network name that Wi-Fi allows.
  bool valid = !name.empty() && name.size() <= 32;
  // The narrow character set also keeps line breaks out, so the name can't add further lines to
  // hostapd.conf.
  for (const char ch : name) {
    const unsigned char u = static_cast<unsigned char>(ch);
    if (!std::isalnum(u) && u != '-' && u != '_' && u != '.') valid = false;
  }
  TorvRenameFile(source, std::string(kUdisk) + (valid ? "wifi_updated.txt" : "wifi_ssid_error.txt"));
  if (!valid) return;
  std::string conf;
  if (!TorvReadFile("hostapd.conf", 2097151, &conf)) return;
  // The leading newline ties the match to the start of a line, so a key that merely ends in
  // "ssid=" isn't taken.
  const size_t marker = conf.find("\nssid=");
  if (marker == std::string::npos) return;
  // 6 is the length of "\nssid=", so start is the first character of the old name.
  const size_t start = marker + 6;
  const size_t end = conf.find('\n', start);
  // The old name must end with a newline; otherwise the configuration is left alone.
  if (end == std::string::npos) return;
  conf.replace(start, end - start, name);
  if (!TorvWriteFileAtomic("hostapd.conf", conf)) TORV_LOG("write hostapd.conf error");
}

// Edits the boot script in place. Each edit first looks for a text that it leaves behind or
// replaces, so running this at every start doesn't add a block twice.
void TorvModifyS90User() {
  const char* path = "/etc/init.d/S90user";
  const long size = FileSize(path);
  std::string text;
  // A script that wasn't read whole must not be written back, as the missing part would be lost
  // from the boot sequence.
  if (size < 0 || !TorvReadFile(path, static_cast<size_t>(size), &text) || static_cast<long>(text.size()) != size) return;
  bool changed = false;
  const std::string mountLine = "mount -t vfat /dev/sda1 /mnt/udisk\n";
  const size_t mount = text.find(mountLine);
  // The echoed words "Retry mount" double as the mark that this edit was already made.
  if (text.find("Retry mount") == std::string::npos && mount != std::string::npos) {
    text.insert(mount + mountLine.size(),
                "if [ $? -ne 0 ]; then\n"
                "sleep 2\n"
                "echo \"Retry mount\"\n" +
                    mountLine + "fi\n");
    TORV_LOG("Add Retry mount to S90User");
    changed = true;
  }
  const size_t oldBlock = text.find(kOldFirmwareBootBlock);
  if (oldBlock != std::string::npos) {
    // The -1 leaves out the terminating zero, which is not part of the script.
    text.replace(oldBlock, sizeof kOldFirmwareBootBlock - 1, kTorvFirmwareBootBlock);
    TORV_LOG("Update firmware block of S90User");
    changed = true;
  }
  const size_t program = text.find("/mnt/local/torvan");
  // Tested after the replacement above: a script whose old block was just exchanged already
  // contains "firmware" and gets no second block.
  if (text.find("firmware") == std::string::npos && program != std::string::npos) {
    // Behind the line that starts the program: an update is installed for
    // the next start, and only when the installed program verifies its
    // signature with the working folder's public key.
    size_t at = text.find('\n', program);
    // The program's line may be the last one without a newline; one is added so that the block
    // doesn't continue that command.
    if (at == std::string::npos) {
      text += "\n";
      at = text.size();
    } else {
      ++at;
    }
    text.insert(at, kTorvFirmwareBootBlock);
    TORV_LOG("Add Update firmware to S90User");
    changed = true;
  }
  if (changed && !TorvWriteFileAtomic(path, text)) TORV_LOG("write %s error", path);
}

void TorvSetThumbCamIdx(TagControlSignals* c) {
  const int v = AdoptNumberFile("thumbnail.txt", 24);
  if (v < 0) return;
  c->thumbCamIdx = static_cast<uint8_t>(v);
  // Saved at once, because the number file has been renamed and won't supply the value at the next
  // start.
  TorvSaveSetting(c);
}

void TorvSetWirelessId(TagControlSignals* c) {
  const int v = AdoptNumberFile("wireless_id.txt", 9);
  if (v < 0) return;
  c->wirelessId = static_cast<uint8_t>(v);
  TorvSaveSetting(c);
}

uint32_t CalcSerailNo() {
  std::string id;
  // At most 16 bytes of the id enter the number.
  if (!TorvReadFile("/mnt/local/id", 16, &id)) {
    TORV_LOG("fopen(/mnt/local/id) error");
    return 0;
  }
  uint32_t hash = 0;
  // Multiply by 33 and add, wrapping at 32 bits. The id "AB" gives 65 * 33 + 66 = 2211 and so the
  // number 1000002211.
  for (const char ch : id) hash = hash * 33 + static_cast<unsigned char>(ch);
  // The result lies in 1000000000..1999999999, always ten digits, so the 0 returned for an
  // unreadable id can't be a real number.
  return hash % 1000000000u + 1000000000u;
}

void TorvInitKOFiles() {
  const struct {
    const char* path;
    const uint8_t* data;
    size_t size;
  } modules[] = {{"/mnt/local/mii.ko", miiKoData, sizeof miiKoData},
                 {"/mnt/local/r8152.ko", r8152KoData, sizeof r8152KoData},
                 {"/mnt/local/usbserial.ko", usbserialKoData, sizeof usbserialKoData},
                 {"/mnt/local/cp210x.ko", cp210xKoData, sizeof cp210xKoData}};
  // A module file that exists is kept whatever it contains; only missing ones are written.
  for (const auto& m : modules)
    if (!FileExists(m.path) && !TorvWriteFileAtomic(m.path, std::string(reinterpret_cast<const char*>(m.data), m.size)))
      TORV_LOG("write %s error", m.path);
}

void TorvResetDhcpcdLeases() {
  // The lease file is reduced to a single newline, so leases from earlier runs are forgotten.
  if (!TorvWriteFileAtomic("/var/lib/dhcp/dhcpcd.leases", "\n")) TORV_LOG("write dhcpcd.leases error");
}

void TorvLoadDeviceFiles(TagControlSignals* c) {
  std::string text;
  if (TorvReadFile("vertex.ini", 1023, &text)) {
    TORV_LOG("LoadVertexStr:%s", text.c_str());
    TorvForEachKeyValue(text, [c](const std::string& key, const std::string& value) {
      if (key == "plusvertexx") c->plusVertexX = static_cast<int32_t>(std::atol(value.c_str()));
      else if (key == "plusvertexy") c->plusVertexY = static_cast<int32_t>(std::atol(value.c_str()));
    });
  }
  if (TorvReadFile("info.ini", 1023, &text)) {
    TORV_LOG("LoadInfoStr:%s", text.c_str());
    TorvForEachKeyValue(text, [c](const std::string& key, const std::string& value) {
      if (key == "deviceid") {
        const long v = std::atol(value.c_str());
        // Kinds 10 and up are 3-lens cameras: this 25-lens body's captures would read as such.
        if (v < 0 || v >= 10) TORV_LOG("deviceid %ld ignored", v);
        else c->deviceId = static_cast<int32_t>(v);
      } else if (key == "lanaddress") {
        // Only text that parses as an IPv4 address is taken, since it is later passed to ifconfig;
        // a bad one keeps the previous address.
        struct in_addr addr;
        if (inet_pton(AF_INET, value.c_str(), &addr) == 1) g_lanAddress = value;
        else TORV_LOG("lanaddress %s ignored", value.c_str());
      }
    });
  }
  std::string conf;
  // The file must hold exactly 800 bytes; otherwise its lens type isn't looked at.
  if (TorvReadFile("CameraConf_800", 800, &conf) && conf.size() == 800) {
    TagCameraConfInfo first;
    std::memcpy(&first, conf.data(), sizeof first);
    // This comes after info.ini and so overrides a deviceid given there.
    if (first.lensType > 10) c->deviceId = 4;
  }
}

const std::string& TorvLanAddress() { return g_lanAddress; }

int GetUsbMode() {
  std::string out;
  // A failing lsusb is still evaluated if it printed something; without output no adapter is
  // assumed.
  if (torvsys::RunCommand({"lsusb"}, &out) != 0 && out.empty()) return 0;
  int mode = 0;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(start, end - start);
    if (line.size() > 20) {
      // The adapters are recognised by their USB vendor and product ids. A line sets one flag, and
      // the flags of several lines are combined, so Ethernet and serial can both be reported.
      if (line.find("0bda:b720") != std::string::npos) mode |= kTorvUsbWifi;
      else if (line.find("0bda:8152") != std::string::npos) mode |= kTorvUsbEthernet;
      else if (line.find("10c4:ea60") != std::string::npos) mode |= kTorvUsbSerial;
    }
    start = end + 1;
  }
  return mode;
}

void TorvWifiOpen() { Run({"./80211_start.sh"}); }
void TorvWifiClose() { Run({"./80211_shutdown.sh"}); }

void TorvEthOpen() {
  // insmod doesn't load dependencies, so mii.ko must go in before r8152.ko, which uses it.
  Run({"insmod", "mii.ko"});
  Run({"insmod", "r8152.ko"});
  // Gives the driver a second to create eth0 before it is configured.
  Run({"sleep", "1"});
  Run({"ifconfig", "eth0", g_lanAddress, "netmask", "255.255.255.0", "up"});
}

void TorvEthClose() {
  Run({"ifconfig", "eth0", "down"});
  Run({"sleep", "1"});
  // Removed in the reverse order of loading, as a module still used by another can't be unloaded.
  Run({"rmmod", "r8152.ko"});
  Run({"rmmod", "mii.ko"});
}

void TorvUsbSerialOpen() {
  // usbserial.ko is the base that cp210x.ko builds on, so it goes first here and last in
  // TorvUsbSerialClose.
  Run({"insmod", "usbserial.ko"});
  Run({"insmod", "cp210x.ko"});
  Run({"sleep", "1"});
}

void TorvUsbSerialClose() {
  Run({"rmmod", "cp210x.ko"});
  Run({"rmmod", "usbserial.ko"});
}

void TorvSystemSync() {
  // The log is flushed before the sync so that its last lines reach the disk before the unmount.
  TorvFlushLog();
  Run({"sync"});
  TorvSleepMs(1000);
  Run({"umount", "/mnt/udisk"});
  TorvSleepMs(100);
}

int TorvStartUp(TagControlSignals* c, bool* hasNet) {
  // The record is initialised first, because the later steps fill it in and leave defaults where a
  // file is missing.
  TorvInitControlSignals(c);
  TorvOpenDebugFile();
  TORV_LOG("Full Start");

  // Adoption precedes loading: an info.ini taken from the disk here is the one TorvLoadDeviceFiles
  // reads in this same start.
  TorvAdoptUdiskFile("logo.jpg", 1025, 2097151);
  TorvAdoptUdiskFile("info.ini", 1, 1023);
  TorvAdoptUdiskFile("hostapd.conf", 1025, 2097151);
  TorvAdoptUdiskFile("dhcpd.conf", 65, 1023);
  TorvLoadWBFile();
  TorvSetWifiName();
  TorvModifyS90User();

  c->serialNo = CalcSerailNo();
  TorvInitKOFiles();
  TorvResetDhcpcdLeases();

  // The stored settings must be loaded before the two number files are applied, because applying
  // one saves the whole record and would otherwise overwrite setting.ini with defaults.
  const bool hadSetting = TorvLoadSetting(c);
  TorvSetThumbCamIdx(c);
  TorvSetWirelessId(c);
  TorvLoadDeviceFiles(c);

  if (TorvDeviceOpen(c) != 0) {
    TORV_LOG("TorvDeviceOpen error");
    return -1;
  }

  c->usbMode = static_cast<uint8_t>(GetUsbMode());
  TORV_LOG("UsbMode:%d", c->usbMode);
  if (c->usbMode & kTorvUsbSerial) {
    // With a serial adapter and no stored settings, these three values replace the initial ones; a
    // user's saved choice is left alone.
    if (!hadSetting) {
      c->captureMode = 4;
      c->evCompVal = 0;
      c->isoMode = 1;
    }
    TorvUsbSerialOpen();
  }

  *hasNet = false;
  // Ethernet wins when both network adapters are present, and Wi-Fi is then not started.
  // TorvTearDown makes the same choice, so it stops the one that was started.
  if (c->usbMode & kTorvUsbEthernet) {
    TorvEthOpen();
    *hasNet = true;
  } else if (c->usbMode & kTorvUsbWifi) {
    // The network counts as up when hostapd's control entry for wlan0 exists after the start
    // script, whereas Ethernet is reported as present without such a check.
    TorvWifiOpen();
    *hasNet = FileExists("/var/run/hostapd/wlan0");
  }
  TORV_LOG("Has Net?:%s", *hasNet ? "Yes" : "No");
  return 0;
}

void TorvTearDown(TagControlSignals* c) {
  // The disk is synced and unmounted first, before the adapters and the device are shut down.
  TorvSystemSync();
  if (c->usbMode & kTorvUsbEthernet) TorvEthClose();
  else if (c->usbMode & kTorvUsbWifi) TorvWifiClose();
  if (c->usbMode & kTorvUsbSerial) TorvUsbSerialClose();
  TorvDeviceClose();
  // The quit request has been served; cleared, it won't end a loop that is started afterwards with
  // the same record.
  c->needQuit = 0;
}
