// The camera program's settings and number files on any bytes, on a
// simulated board: setting.ini loads into fields that stay within their
// ranges and survive a save and a load unchanged; thumbnail.txt and
// wireless_id.txt give a camera index or a wireless identifier in range or
// nothing, and leave the disk's file renamed; wb.ini and wifi.txt are read
// without harm. The key=value splitter yields keys and values without line
// ends. info.ini is adopted from the disk whole when it is 1 to 1,023 bytes
// long; vertex.ini and info.ini in the working folder give any tilt offsets,
// a camera kind below 10 and a LAN address that parses, or leave them.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <arpa/inet.h>

#include "camera/TorvFiles.h"
#include "camera/TorvStartup.h"
#include "tests/fuzz/FuzzBoard.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

void RequireInRange(const TagControlSignals& c) {
  Require(c.captureMode <= 7 && c.strobeMode <= 3 && c.isoMode <= 3);
  Require(c.evCompVal >= -16 && c.evCompVal <= 16);
  Require(c.manualExpsUs >= 0 && c.manualExpsUs <= 9000000 && c.manualIso >= 0 && c.manualIso <= 1600);
  Require(c.delayMode <= 8 && c.saveRaw == 0 && c.btnSetting <= 2 && c.shutdownMode <= 5 && c.muteMode <= 1);
  Require(c.thumbCamIdx <= 24 && c.wirelessId <= 9);
  Require(c.prefixLen >= 0 && c.prefixLen <= 11 && TorvValidPrefix(c.prefix, static_cast<size_t>(c.prefixLen)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fuzzsupport::FuzzBoard camera("settings_board");
  const std::string text(reinterpret_cast<const char*>(data), size);
  TorvForEachKeyValue(text, [](const std::string& key, const std::string& value) {
    Require(key.find('\n') == std::string::npos && value.find('\n') == std::string::npos);
  });

  camera.Put("mnt/udisk/DCIM/setting.ini", data, size);
  std::unique_ptr<TagControlSignals> c(new TagControlSignals());
  std::memset(c.get(), 0, sizeof(TagControlSignals));
  Require(TorvLoadSetting(c.get()));
  RequireInRange(*c);
  TorvSaveSetting(c.get());
  std::unique_ptr<TagControlSignals> again(new TagControlSignals());
  std::memset(again.get(), 0, sizeof(TagControlSignals));
  Require(TorvLoadSetting(again.get()));
  Require(std::memcmp(c.get(), again.get(), sizeof(TagControlSignals)) == 0);

  camera.Put("mnt/udisk/thumbnail.txt", data, size);
  camera.Put("mnt/udisk/wireless_id.txt", data, size);
  TorvSetThumbCamIdx(c.get());
  TorvSetWirelessId(c.get());
  RequireInRange(*c);
  Require(!camera.Exists("mnt/udisk/thumbnail.txt") && !camera.Exists("mnt/udisk/wireless_id.txt"));

  camera.Put("mnt/udisk/wb.ini", data, size);
  camera.Put("mnt/udisk/wifi.txt", data, size);
  TorvLoadWBFile();
  TorvSetWifiName();

  // info.ini comes from the disk when it is 1 to 1,023 bytes long.
  camera.Remove("mnt/udisk/info_updated.ini");
  camera.Put("mnt/udisk/info.ini", data, size);
  const bool adopted = TorvAdoptUdiskFile("info.ini", 1, 1023);
  Require(adopted == (size >= 1 && size <= 1023));
  Require(camera.Exists("mnt/udisk/info.ini") == !adopted && camera.Exists("mnt/udisk/info_updated.ini") == adopted);
  if (adopted) Require(camera.Read("mnt/local/info.ini") == text);
  camera.Put("mnt/local/vertex.ini", data, size);
  camera.Put("mnt/local/info.ini", data, size);
  c->deviceId = 2;
  TorvLoadDeviceFiles(c.get());
  // The working folder's CameraConf_800 (lens type 10) leaves the kind to info.ini.
  Require(c->deviceId >= 0 && c->deviceId < 10);
  in_addr address;
  Require(inet_pton(AF_INET, TorvLanAddress().c_str(), &address) == 1);
  return 0;
}
