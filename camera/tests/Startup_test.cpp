// The camera's start-up in this process: configuration files adopted from
// the USB disk, settings of the last run, dongles and network.
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>

#include "camera/TorvRecorder.h"
#include "camera/TorvStartup.h"
#include "camera/tests/BoardFixture.h"
#include "stitch/core/OriRecords.h"
#include "tests/support/CaptureFixtures.h"
#include "tests/support/Unprivileged.h"

namespace {

using testsupport::ReadWholeFile;

// Runs the camera's start-up steps against a simulated board whose disks live under a temporary
// root, and checks the files, control signals, log and shell commands they leave behind. EdgeCases
// walks a table: for each row it builds a fresh board, brings it to a known state, lets the row
// place its files, runs Start and then the row's checks. Start also tears the program down, so the
// checks see the state after both. A second test calls TorvSaveVertex directly and checks that a
// failed save leaves the old file whole.
bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }
// The temporary stream closes at the end of the statement, so the file is complete on return. An
// existing file is replaced, and binary mode keeps the bytes as given.
void StartupWrite(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

class StartupTest : public BoardTest {
protected:
  std::string Disk(const std::string& name) const { return Root() + "/mnt/udisk/" + name; }
  std::string Local(const std::string& name) const { return Root() + "/mnt/local/" + name; }
  std::string Commands() const { return ReadWholeFile(Root() + "/commands.log"); }

  // One start (and tear-down) of the program's start-up steps.
  int Start() {
    // Cleared first, so a true value afterwards can only come from this start.
    hasNet_ = false;
    const int rc = TorvStartUp(ctrl_.get(), &hasNet_);
    // Only a start that succeeded is torn down. The commands log therefore also holds the
    // tear-down's lines, such as the umount and rmmod calls.
    if (rc == 0) TorvTearDown(ctrl_.get());
    return rc;
  }

  std::unique_ptr<TagControlSignals> ctrl_{new TagControlSignals};
  bool hasNet_ = false;
  std::string vignet_;  // CameraVignet_800 as the board maker wrote it
};

// One row of the table. The settings go to the board before it starts, prepare runs on the running
// board just before Start and may be null, and check runs only after Start returned 0.
struct StartupEdgeCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> settings;
  std::function<void()> prepare;
  std::function<void()> check;
};

TEST_F(StartupTest, EdgeCases) {
  const std::string logo1024(1024, 'L'), logo1025(1025, 'L');
  // The file names on the USB disk tell the outcome: an adopted file is renamed to _updated and a
  // refused one to _error, while a logo that is too small or could not be copied keeps its name.
  // The logo rows show the size limit: 1,024 bytes are ignored, 1,025 are taken.
  const StartupEdgeCase cases[] = {
      {"logo of 1,024 bytes", {},
       [&]() { StartupWrite(Disk("logo.jpg"), logo1024); },
       [this]() {
         EXPECT_FALSE(Exists(Local("logo.jpg")));
         EXPECT_TRUE(Exists(Disk("logo.jpg")));
       }},
      {"logo of 1,025 bytes", {},
       [&]() { StartupWrite(Disk("logo.jpg"), logo1025); },
       [&]() {
         EXPECT_EQ(ReadWholeFile(Local("logo.jpg")), logo1025);
         EXPECT_TRUE(Exists(Disk("logo_updated.jpg")));
         EXPECT_FALSE(Exists(Disk("logo.jpg")));
       }},
      {"logo whose working copy cannot be written", {},
       [&]() {
         StartupWrite(Disk("logo.jpg"), logo1025);
         // A folder stops the copy even for root, whom file permissions would not hold back.
         std::filesystem::create_directory(Local("logo.jpg"));  // a folder where the copy goes
       },
       [this]() {
         EXPECT_TRUE(LogHas("copy logo.jpg error"));
         EXPECT_TRUE(Exists(Disk("logo.jpg")));  // tried again at the next start
         EXPECT_FALSE(Exists(Disk("logo_updated.jpg")));
       }},
      {"wifi.txt with a line feed", {},
       [this]() { StartupWrite(Disk("wifi.txt"), "CAM-7\n"); },
       [this]() {
         EXPECT_TRUE(Exists(Disk("wifi_ssid_error.txt")));
         // The name is refused as it stands, not trimmed, and the access point's configuration
         // stays as it was.
         EXPECT_EQ(ReadWholeFile(Local("hostapd.conf")), testsupport::SampleHostapdConf());
       }},
      {"valid wifi.txt", {},
       [this]() { StartupWrite(Disk("wifi.txt"), "CAM-7.b_x"); },
       [this]() {
         EXPECT_TRUE(Exists(Disk("wifi_updated.txt")));
         // The neighbouring lines are part of the search text, so the new name must sit in its own
         // place and leave the next line intact.
         EXPECT_NE(ReadWholeFile(Local("hostapd.conf")).find("\nssid=CAM-7.b_x\nhw_mode=g\n"), std::string::npos);
       }},
      {"wb.ini with blue 1.3", {},
       [this]() { StartupWrite(Disk("wb.ini"), "blue=1.3\ngreen=1.0\nred=1.0\n"); },
       [this]() {
         EXPECT_TRUE(Exists(Disk("wb_error.ini")));
         // One value out of range refuses the whole file: the calibration stays byte for byte the
         // same.
         EXPECT_EQ(ReadWholeFile(Local("CameraVignet_800")), vignet_);
       }},
      {"valid wb.ini", {},
       [this]() { StartupWrite(Disk("wb.ini"), "red=1.25\nblue=0.8\ngreen=1.1\n"); },
       [this]() {
         EXPECT_TRUE(Exists(Disk("wb_updated.ini")));
         const std::string patched = ReadWholeFile(Local("CameraVignet_800"));
         ASSERT_EQ(patched.size(), vignet_.size());
         // The factors lie in the order blue, green, red, whatever the order in wb.ini, as doubles
         // at offsets 512, 1536 and 2560.
         const double expected[3] = {0.8, 1.1, 1.25};
         for (int k = 0; k < 3; ++k) {
           double v = 0;
           // The offsets point into a character buffer, so the value is copied out instead of
           // being read through a double pointer, which would break the aliasing rules.
           std::memcpy(&v, patched.data() + 512 + 1024 * k, sizeof v);
           // Exact equality is meant: the text must parse to the same double as the literal here.
           EXPECT_EQ(v, expected[k]);
         }
         EXPECT_EQ(patched.substr(3080), vignet_.substr(3080));
       }},
      {"12-character prefix", {},
       [this]() { StartupWrite(Root() + "/mnt/udisk/DCIM/setting.ini", "capturemode=3\nprefix=ABCDEFGHIJKL\n"); },
       [this]() {
         // Only the prefix is dropped; the capture mode from the same file still counts.
         EXPECT_EQ(ctrl_->captureMode, 3);
         EXPECT_EQ(ctrl_->prefixLen, 0);
         EXPECT_STREQ(ctrl_->prefix, "");
       }},
      {"prefix with a space", {},
       [this]() { StartupWrite(Root() + "/mnt/udisk/DCIM/setting.ini", "prefix=A B\n"); },
       [this]() { EXPECT_EQ(ctrl_->prefixLen, 0); }},
      {"saveraw=1", {},
       [this]() { StartupWrite(Root() + "/mnt/udisk/DCIM/setting.ini", "saveraw=1\nmutemode=1\nprefix=Ab-1_\n"); },
       [this]() {
         // The setting is not taken over, although the mute mode and prefix beside it are.
         EXPECT_EQ(ctrl_->saveRaw, 0);
         EXPECT_EQ(ctrl_->muteMode, 1);
         EXPECT_STREQ(ctrl_->prefix, "Ab-1_");
       }},
      {"no id", {},
       [this]() { std::remove(Local("id").c_str()); },
       [this]() {
         // A missing id does not stop the start-up: the serial number falls to 0 and the log tells
         // of it.
         EXPECT_EQ(ctrl_->serialNo, 0u);
         EXPECT_TRUE(LogHas("fopen(/mnt/local/id) error"));
       }},
      {"deviceid 10 in info.ini", {},
       [this]() { StartupWrite(Disk("info.ini"), "deviceid=10\n"); },
       [this]() {
         // The file counts as adopted and is renamed, yet the device id ends up as 2 and not 10.
         EXPECT_EQ(ctrl_->deviceId, 2);
         EXPECT_TRUE(Exists(Disk("info_updated.ini")));
       }},
      {"both dongles", {{"usb_dongles", "wifi,ethernet"}},
       nullptr,
       [this]() {
         // The dongles are bits of one mask, so both can be present at once. The Ethernet driver
         // is then loaded and no 80211 script runs.
         EXPECT_EQ(ctrl_->usbMode, kTorvUsbWifi | kTorvUsbEthernet);
         EXPECT_TRUE(hasNet_);
         EXPECT_NE(Commands().find("insmod r8152.ko"), std::string::npos);
         EXPECT_EQ(Commands().find("80211"), std::string::npos);
       }},
      {"Wi-Fi without an access point", {{"usb_dongles", "wifi"}, {"wifi_access_point", "0"}},
       nullptr,
       [this]() {
         EXPECT_FALSE(hasNet_);
         EXPECT_TRUE(LogHas("Has Net?:No"));
         EXPECT_NE(Commands().find("./80211_shutdown.sh"), std::string::npos);
       }},
      {"serial dongle alone", {{"usb_dongles", "serial"}},
       nullptr,
       [this]() {
         // With no setting.ini present, the serial dongle brings its own defaults; the next row
         // shows that they give way once the file exists.
         EXPECT_EQ(ctrl_->captureMode, 4);
         EXPECT_EQ(ctrl_->isoMode, 1);
         EXPECT_EQ(ctrl_->evCompVal, 0);
         EXPECT_FALSE(hasNet_);
         // The whole log is compared, so an extra command fails the test as well. The order
         // matters: usbserial is loaded before cp210x and removed after it, and sync comes before
         // the umount.
         EXPECT_EQ(Commands(), "lsusb\ninsmod usbserial.ko\ninsmod cp210x.ko\nsleep 1\nsync\numount /mnt/udisk\n"
                                  "rmmod cp210x.ko\nrmmod usbserial.ko\n");
       }},
      {"serial dongle with settings", {{"usb_dongles", "serial"}},
       [this]() { StartupWrite(Root() + "/mnt/udisk/DCIM/setting.ini", "capturemode=2\n"); },
       [this]() {
         EXPECT_EQ(ctrl_->captureMode, 2);
         EXPECT_EQ(ctrl_->isoMode, 0);
       }},
      {"second start", {},
       nullptr,
       [this]() {
         const std::string once = ReadWholeFile(Root() + "/etc/init.d/S90user");
         // The loop has already run the first start, so this is the second on the same disks. The
         // boot script must not change again, and each patch may be logged just once over both
         // starts.
         ASSERT_EQ(Start(), 0);
         EXPECT_EQ(ReadWholeFile(Root() + "/etc/init.d/S90user"), once);
         EXPECT_EQ(LogCount("Add Retry mount to S90User"), 1);
         EXPECT_EQ(LogCount("Add Update firmware to S90User"), 1);
         // The update block stands behind the line that starts the program.
         const size_t program = once.find("/mnt/local/torvan &\n");
         ASSERT_NE(program, std::string::npos);
         EXPECT_LT(program, once.find("--verify-firmware /mnt/local/firmware.new /mnt/local/firmware.pub"));
         EXPECT_NE(once.find("mount -t vfat /dev/sda1 /mnt/udisk\nif [ $? -ne 0 ]; then\n"), std::string::npos);
       }},
  };
  for (const StartupEdgeCase& c : cases) {
    // The checks inside the lambdas do not name their row, so the trace adds it to each failure.
    SCOPED_TRACE(c.name);
    // Shuts down the board of the previous row by hand, since the test framework does this only
    // once per test. The old root goes next, and the options return to their defaults so that no
    // setting leaks into the next row.
    TearDown();
    if (!Root().empty()) std::filesystem::remove_all(Root());
    Options() = testsupport::BoardOptions();
    Set("clock_speed", "50");
    for (const auto& kv : c.settings) Set(kv.first, kv.second);
    StartBoard();
    // Removes what the fresh board brings along, so that commands.log holds only what Start runs
    // and a row sees only the files it placed itself.
    std::remove((Root() + "/commands.log").c_str());
    std::remove((Root() + "/mnt/udisk/DCIM/setting.ini").c_str());
    for (const char* stale : {"logo.jpg", "info.ini", "dhcpd.conf", "vertex.ini"}) std::remove(Local(stale).c_str());
    StartupWrite(Root() + "/etc/init.d/S90user", testsupport::SampleBootScript());
    // Read before prepare and Start, as the reference for the white balance rows.
    vignet_ = ReadWholeFile(Local("CameraVignet_800"));
    if (c.prepare) c.prepare();
    ASSERT_EQ(Start(), 0) << Log();
    c.check();
  }
}

// The tilt offsets go to a new vertex.ini (another inode, so never a file
// cut half-way through a rewrite); when it cannot be written, the old file
// stays whole and the log says why.
TEST_F(StartupTest, VertexOffsetsReplaceTheFileWholeOrKeepIt) {
  StartBoard();
  // The ways a save can go: undisturbed, with a folder sitting on the temporary name, or with too
  // little room for the new text.
  enum class Fault { kNone, kTemporaryTaken, kDiskFull };
  const struct {
    const char* name;
    Fault fault;
  } cases[] = {{"written", Fault::kNone}, {"temporary name taken", Fault::kTemporaryTaken}, {"disk full", Fault::kDiskFull}};
  const std::string old = "plusvertexx=5\nplusvertexy=6\n";
  for (const auto& c : cases) {
    // All cases share one board, so each begins by putting the old content back.
    StartupWrite(Local("vertex.ini"), old);
    struct stat before {};
    ASSERT_EQ(stat(Local("vertex.ini").c_str(), &before), 0);
    TagControlSignals signals;
    TorvInitControlSignals(&signals);
    signals.plusVertexX = -1234;
    signals.plusVertexY = 77;
    if (c.fault == Fault::kTemporaryTaken) {
      ASSERT_EQ(mkdir(Local("vertex.ini.tmp").c_str(), 0700), 0);
    }
    if (c.fault == Fault::kDiskFull) {
      // The disk takes 8 bytes of a file.
      testsupport::FileSizeLimit full(8);
      TorvSaveVertex(&signals);
    } else {
      TorvSaveVertex(&signals);
    }
    struct stat after {};
    ASSERT_EQ(stat(Local("vertex.ini").c_str(), &after), 0);
    if (c.fault == Fault::kNone) {
      EXPECT_EQ(ReadWholeFile(Local("vertex.ini")), "plusvertexx=-1234\nplusvertexy=77\n");
      // The old file still exists while the new one is being written, so the new one cannot be
      // given the same inode number.
      EXPECT_NE(after.st_ino, before.st_ino);
    } else {
      EXPECT_EQ(ReadWholeFile(Local("vertex.ini")), old) << c.name;
      // (A full disk takes the log's line too.)
      if (c.fault == Fault::kTemporaryTaken) {
        EXPECT_TRUE(LogHas("SaveVertex: vertex.ini not written: Is a directory"));
      }
    }
    if (c.fault == Fault::kTemporaryTaken) {
      // rmdir takes only an empty folder, so this also shows that the save put nothing inside. It
      // must come before the check below, which expects the temporary name to be free in each
      // case.
      ASSERT_EQ(rmdir(Local("vertex.ini.tmp").c_str()), 0);
    }
    EXPECT_FALSE(Exists(Local("vertex.ini.tmp"))) << c.name;
  }
}

}  // namespace
