/*
 * Lays out on disk the folder tree that a simulated camera runs from. MakeBoard goes from the
 * folders and the USB disk through settings, device nodes and boot files to the lens pictures and
 * calibration records. It can run again on a folder it filled before: optional parts are deleted
 * first, so one left out this time does not survive from the last run. A failed write ends the
 * work with false, and what was written until then stays.
 */
#include "tests/support/BoardMaker.h"

#include <filesystem>
#include <fstream>

#include "platform/soc/LensPictureFile.h"
#include "tests/support/CaptureFixtures.h"

namespace testsupport {
namespace {

namespace fs = std::filesystem;

// A stream that failed to open ignores the write and keeps its failed state, so one test after the
// write covers both cases. error may be null.
bool WriteFile(const fs::path& path, const void* data, size_t size, std::string* error) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out) {
    if (error) *error = "cannot write " + path.string();
    return false;
  }
  return true;
}

bool WriteText(const fs::path& path, const std::string& text, std::string* error) {
  return WriteFile(path, text.data(), text.size(), error);
}

template <typename Record>
bool WriteRecords(const fs::path& path, const std::vector<Record>& records, CalibrationFile form, std::string* error) {
  // Missing counts as success and touches nothing, so the caller must have deleted an older file
  // itself.
  if (form == CalibrationFile::Missing) return true;
  // Short needs at least 3 records in the vector, since the count is not checked against its size.
  const size_t count = form == CalibrationFile::Short ? 3 : records.size();
  return WriteFile(path, records.data(), count * sizeof(Record), error);
}

}  // namespace

std::string SampleBootScript() {
  return "#!/bin/sh\n"
         "# Start the camera program once the USB disk is mounted.\n"
         "mount -t vfat /dev/sda1 /mnt/udisk\n"
         "cd /mnt/local\n"
         "/mnt/local/torvan &\n";
}

std::string SampleHostapdConf() {
  return "interface=wlan0\n"
         "driver=nl80211\n"
         "ssid=TORVAN-CAM\n"
         "hw_mode=g\n"
         "channel=6\n";
}

bool MakeBoard(const std::string& root, const BoardOptions& options, std::string* error) {
  std::error_code ec;
  const fs::path base(root);
  for (const char* dir : {"dev", "etc/init.d", "mnt/local", "var/lib/dhcp", "var/run/hostapd"}) {
    fs::create_directories(base / dir, ec);
    if (ec) {
      if (error) *error = "cannot create " + (base / dir).string() + ": " + ec.message();
      return false;
    }
  }
  // With a disk, just its DCIM folder is emptied and other files on the disk stay; without one,
  // the whole mount folder goes.
  fs::remove_all(base / (options.usbDisk ? "mnt/udisk/DCIM" : "mnt/udisk"), ec);
  if (options.usbDisk) fs::create_directories(base / (options.dcim ? "mnt/udisk/DCIM" : "mnt/udisk"), ec);
  if (ec) {
    if (error) *error = "cannot create the USB disk folder: " + ec.message();
    return false;
  }

  for (const std::string& name : options.dcimCaptures) {
    const fs::path path = base / "mnt/udisk/DCIM" / (name + ".ori");
    // Asking for captures on a board without a disk or DCIM folder is an error, not a request to
    // skip them.
    if (!options.usbDisk || !options.dcim || !WriteCaptureOfSize(path.string(), options.dcimCaptureBytes)) {
      if (error) *error = "cannot write the capture " + path.string();
      return false;
    }
  }

  std::string ini = "# simulated board settings\n";
  for (const auto& kv : options.settings) ini += kv.first + "=" + kv.second + "\n";
  if (!WriteText(base / "board.ini", ini, error)) return false;

  const std::pair<bool, const char*> devices[] = {
      {options.memDevice, "dev/mem"}, {options.spiDevice, "dev/spidev0.0"}, {options.rtcDevice, "dev/hi_rtc"},
      {options.mipiDevice, "dev/hi_mipi"}};
  // The nodes are plain empty files. Each is removed before the choice is looked at, so a device
  // switched off now is really absent.
  for (const auto& d : devices) {
    fs::remove(base / d.second, ec);
    if (d.first && !WriteText(base / d.second, "", error)) return false;
  }

  if (!WriteText(base / "etc/init.d/S90user", SampleBootScript(), error)) return false;
  if (!WriteText(base / "mnt/local/hostapd.conf", SampleHostapdConf(), error)) return false;
  fs::remove(base / "mnt/local/id", ec);
  if (options.id) {
    std::string id = options.idBytes;
    // The file holds exactly 16 bytes: "AB" is filled up with fourteen '0' characters, and a
    // longer text is cut.
    id.resize(16, '0');
    if (!WriteText(base / "mnt/local/id", id, error)) return false;
  }

  SyntheticOptions capture = options.capture;
  // The board's lens type overrides the one inside options.capture, for the pictures and the
  // calibration records alike.
  capture.lensType = options.lensType;
  fs::remove_all(base / "lenses", ec);
  if (options.lensPictures) {
    fs::create_directories(base / "lenses", ec);
    soc::LensPicture picture;
    picture.width = kOriFullWidth / 4;
    picture.height = kOriFullHeight / 4;
    picture.brightness = capture.brightness;
    // One picture object serves each lens in turn: the callback swaps in the samples and writes
    // the file with the referenceExposure held at that moment.
    const bool ok = RenderLensLight(
        capture, picture.width, picture.height,
        [&](int lens, const std::vector<uint16_t>& light) {
          picture.samples = light;
          return soc::WriteLensPicture(soc::LensPicturePath(root, lens), picture, error);
        },
        &picture.referenceExposure, error);
    if (!ok) return false;
  }
  std::vector<TagCameraConfInfo> lenses;
  std::vector<TagCameraVignetInfo> vignets;
  if (!MakeCalibrationRecords(capture, &lenses, &vignets, error)) return false;
  fs::remove(base / "mnt/local/CameraConf_800", ec);
  fs::remove(base / "mnt/local/CameraVignet_800", ec);
  return WriteRecords(base / "mnt/local/CameraConf_800", lenses, options.conf, error) &&
         WriteRecords(base / "mnt/local/CameraVignet_800", vignets, options.vignet, error);
}

}  // namespace testsupport
