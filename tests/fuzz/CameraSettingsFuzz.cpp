// The camera program's settings and number files on any bytes, on a
// simulated board: setting.ini loads into fields that stay within their
// ranges and survive a save and a load unchanged; thumbnail.txt and
// wireless_id.txt give a camera index or a wireless identifier in range or
// nothing, and leave the disk's file renamed; wb.ini and wifi.txt are read
// without harm. The key=value splitter yields keys and values without line
// ends.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "camera/TorvFiles.h"
#include "camera/TorvLog.h"
#include "camera/TorvStartup.h"
#include "camera/fpga_ctrl.h"
#include "platform/board/Board.h"
#include "tests/fuzz/FuzzScratch.h"
#include "tests/support/BoardMaker.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

struct Camera {
  std::string root;
  Camera() {
    root = fuzzsupport::ScratchFolder() + "settings_board";
    testsupport::BoardOptions options;
    std::string error;
    Require(testsupport::MakeBoard(root, options, &error));
    TorvResetBoardLinks();
    Require(board::Board::Start(root, &error));
    g_torvDebug = std::fopen("/dev/null", "w");
  }
  void Put(const std::string& name, const uint8_t* data, size_t size) {
    std::ofstream out(root + "/mnt/udisk/" + name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  bool Exists(const std::string& name) const { return std::ifstream(root + "/mnt/udisk/" + name).good(); }
};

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
  static Camera camera;
  const std::string text(reinterpret_cast<const char*>(data), size);
  TorvForEachKeyValue(text, [](const std::string& key, const std::string& value) {
    Require(key.find('\n') == std::string::npos && value.find('\n') == std::string::npos);
  });

  camera.Put("DCIM/setting.ini", data, size);
  std::unique_ptr<TagControlSignals> c(new TagControlSignals());
  std::memset(c.get(), 0, sizeof(TagControlSignals));
  Require(TorvLoadSetting(c.get()));
  RequireInRange(*c);
  TorvSaveSetting(c.get());
  std::unique_ptr<TagControlSignals> again(new TagControlSignals());
  std::memset(again.get(), 0, sizeof(TagControlSignals));
  Require(TorvLoadSetting(again.get()));
  Require(std::memcmp(c.get(), again.get(), sizeof(TagControlSignals)) == 0);

  camera.Put("thumbnail.txt", data, size);
  camera.Put("wireless_id.txt", data, size);
  TorvSetThumbCamIdx(c.get());
  TorvSetWirelessId(c.get());
  RequireInRange(*c);
  Require(!camera.Exists("thumbnail.txt") && !camera.Exists("wireless_id.txt"));

  camera.Put("wb.ini", data, size);
  camera.Put("wifi.txt", data, size);
  TorvLoadWBFile();
  TorvSetWifiName();
  return 0;
}
