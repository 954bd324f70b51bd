// Board maker: lays out a simulated camera board folder for the camera
// program (platform/board/).
//
//   testsupport::BoardOptions options;            // a fresh, complete board
//   options.lensType = 12;                        // or a missing / short calibration file ...
//   options.settings.push_back({"fpga_fault", "never_ready"});
//   std::string error;
//   testsupport::MakeBoard(dir, options, &error);
//
// Layout (paths as the camera sees them, under the board folder):
//   board.ini                      board settings (options.settings)
//   dev/mem, dev/spidev0.0, dev/hi_rtc, dev/hi_mipi   device nodes (each can be left out)
//   lenses/lensNN.pic              compact lens renderings (options.lensPictures)
//   etc/init.d/S90user             boot script that mounts the USB disk and starts the program
//   mnt/local/                     program folder: CameraConf_800, CameraVignet_800,
//                                  id (16 bytes), hostapd.conf
//   mnt/udisk/DCIM/                USB disk with its capture folder (and options.dcimCaptures)
//   var/lib/dhcp/                  leases folder
//   var/run/hostapd/               access-point state folder
// The calibration files hold the records of the synthetic capture generator
// for the same options (seed, perturbation, lens type), so captures taken on
// the board carry records that match the rendered scene.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/SyntheticCapture.h"

namespace testsupport {

enum class CalibrationFile { Whole, Missing, Short };  // Short: 3 records, as 3-lens kinds save them

struct BoardOptions {
  SyntheticOptions capture;  // generator options the calibration records come from
  int lensType = 10;         // lens type of every lens record
  CalibrationFile conf = CalibrationFile::Whole;
  CalibrationFile vignet = CalibrationFile::Whole;
  bool id = true;            // mnt/local/id
  bool usbDisk = true;       // mnt/udisk (without it the capture folder cannot be made)
  bool dcim = true;          // mnt/udisk/DCIM
  bool memDevice = true, spiDevice = true, rtcDevice = true, mipiDevice = true;
  std::string idBytes = "TORVAN-SIM-00001";  // 16 bytes
  std::vector<std::pair<std::string, std::string>> settings;  // board.ini lines
  // Captures placed in mnt/udisk/DCIM as NAME.ori: generator captures of at
  // least dcimCaptureBytes bytes (WriteCaptureOfSize) that a stitch can decode.
  std::vector<std::string> dcimCaptures;
  int64_t dcimCaptureBytes = 2000000;
  // Per lens of capture.lenses (empty: all 25) the compact linear rendering
  // the simulated SoC exposes and codes (lenses/lensNN.pic, a quarter of the
  // full size: 816 x 612).
  bool lensPictures = false;
};

bool MakeBoard(const std::string& root, const BoardOptions& options, std::string* error);

// The sample boot script and hostapd.conf the maker writes.
std::string SampleBootScript();
std::string SampleHostapdConf();

}  // namespace testsupport
