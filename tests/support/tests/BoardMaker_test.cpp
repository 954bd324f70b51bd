// The board maker's folder: calibration files from the generator's records,
// lens type and file switches.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/support/BoardMaker.h"

namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& p) {
  // A file that can't be opened reads as an empty string, so a missing file shows up as a failed
  // size or text check below.
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(BoardMakerTest, CalibrationFilesCarryTheGeneratorsRecords) {
  const fs::path root = fs::path(::testing::TempDir()) / "maker-board";
  testsupport::BoardOptions options;
  options.lensType = 12;
  // Must come out as the line "mcu_absent=255" in board.ini, checked further down.
  options.settings.push_back({"mcu_absent", "255"});
  std::string error;
  ASSERT_TRUE(testsupport::MakeBoard(root.string(), options, &error)) << error;

  // A second run of the generator, apart from MakeBoard, supplies the expected bytes. The
  // comparison holds only while the same options give the same records and the defaults left
  // untouched here match those MakeBoard uses.
  testsupport::SyntheticOptions capture;
  capture.lensType = 12;
  std::vector<TagCameraConfInfo> lenses;
  std::vector<TagCameraVignetInfo> vignets;
  ASSERT_TRUE(testsupport::MakeCalibrationRecords(capture, &lenses, &vignets, &error)) << error;
  const std::string conf = Read(root / "mnt/local/CameraConf_800");
  const std::string vignet = Read(root / "mnt/local/CameraVignet_800");
  // ASSERT, not EXPECT: the memcmp calls below read 800 and 77000 bytes, and would run past the
  // end of a shorter string.
  ASSERT_EQ(conf.size(), 800u);
  ASSERT_EQ(vignet.size(), 77000u);
  EXPECT_EQ(std::memcmp(conf.data(), lenses.data(), 800), 0);
  EXPECT_EQ(std::memcmp(vignet.data(), vignets.data(), 77000), 0);
  for (const TagCameraConfInfo& r : lenses) EXPECT_EQ(r.lensType, 12);
  for (const TagCameraVignetInfo& v : vignets) EXPECT_LE(v.vignettingNum, 64);

  EXPECT_EQ(Read(root / "mnt/local/id").size(), 16u);
  // The leading newline ties the match to the start of a line, so a longer key that ends in
  // "ssid=" doesn't count.
  EXPECT_NE(Read(root / "mnt/local/hostapd.conf").find("\nssid="), std::string::npos);
  const std::string boot = Read(root / "etc/init.d/S90user");
  EXPECT_NE(boot.find("mount -t vfat /dev/sda1 /mnt/udisk\n"), std::string::npos);
  EXPECT_NE(boot.find("/mnt/local/torvan"), std::string::npos);
  EXPECT_NE(Read(root / "board.ini").find("mcu_absent=255\n"), std::string::npos);
  for (const char* p : {"dev/mem", "dev/spidev0.0", "dev/hi_rtc", "mnt/udisk/DCIM", "var/lib/dhcp"})
    EXPECT_TRUE(fs::exists(root / p)) << p;

  // Remade with switches: short and missing files, no id, no USB disk.
  options.conf = testsupport::CalibrationFile::Short;
  options.vignet = testsupport::CalibrationFile::Missing;
  options.id = false;
  options.usbDisk = false;
  options.spiDevice = false;
  // Uses the same root without clearing it, so the checks for absent files also prove that
  // MakeBoard removes what the first call left there.
  ASSERT_TRUE(testsupport::MakeBoard(root.string(), options, &error)) << error;
  // Short still makes a file, but with 96 bytes in place of 800.
  EXPECT_EQ(fs::file_size(root / "mnt/local/CameraConf_800"), 96u);
  EXPECT_FALSE(fs::exists(root / "mnt/local/CameraVignet_800"));
  EXPECT_FALSE(fs::exists(root / "mnt/local/id"));
  EXPECT_FALSE(fs::exists(root / "mnt/udisk"));
  EXPECT_FALSE(fs::exists(root / "dev/spidev0.0"));
}

}  // namespace
