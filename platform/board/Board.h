// The simulated camera board: one folder that holds every fixed path of the
// camera ("<root>/mnt/local", "<root>/mnt/udisk", "<root>/dev/spidev0.0" ...),
// its settings ("<root>/board.ini"), its clock, register map, device models
// and event log ("<root>/events.log"). The camera reaches it only through
// platform/TorvSys.h.
//
// The folder is the one given to Board::Start, else the environment variable
// TORVAN_BOARD, else "board" in the current folder.
//
// GPIO lines modelled (group.line): 5.7 INIT_B / FPGA reset, 6.1 DONE,
// 6.0 PROGRAM_B, 6.2 SUSPEND, 2.1 AD_EN, 0.1 buzzer, 0.2 power enable,
// 0.4 LED 0, 0.5/0.6/0.7 MCU select, data out and clock, 0.0 MCU data in
// (the button's line without the MCU), 6.3/6.4 the motion sensor's I2C SDA
// and SCL.
// Writes to the output lines are logged as "AD_EN 1", "BUZZER 0", "LED0 1",
// "POWER_EN 1", "PROGRAM_B 0", "SUSPEND 1", "FPGA_RESET 1"; MCU commands as
// "MCU_LED b g r"; the power-off command logs "POWER OFF" and ends the
// process with 0 (with power_off_exit = 0 it is only logged). A line turned
// into an output drives its latched level.
#pragma once

#include <poll.h>

#include <atomic>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/board/BoardClock.h"
#include "platform/board/BoardSettings.h"
#include "platform/board/EventLog.h"
#include "platform/board/FpgaModel.h"
#include "platform/board/McuModel.h"
#include "platform/board/MotionSensorModel.h"
#include "platform/board/RegisterMap.h"

namespace board {

enum class DeviceKind { Mem, Spidev, Rtc, Other };

// ioctl(2) of a device node that another model serves; 0 or -1 with errno set.
using IoctlHandler = std::function<int(unsigned long request, void* arg)>;

// One sub-image the FPGA sends over its LVDS link to the SoC: the lens
// (0..24) and the exposure programmed for it (shutter lines, line length in
// clocks, gain in sixteenths).
struct LinkSubImage {
  int lens = 0;
  uint32_t shutterLines = 0, lineLength = 0, gain = 16;
};
using LinkReceiver = std::function<void(const LinkSubImage&)>;
// True while another model is still making something that will make one of
// these descriptors readable (host work that takes no board time).
using PollProbe = std::function<bool(const struct pollfd* fds, unsigned long count)>;
// Run on the sleeping thread before each sleep of the program.
using SleepObserver = std::function<void()>;

class Board : public GpioListener {
public:
  // The running board, started from TORVAN_BOARD (or "board") on first use.
  static Board& Get();
  // Starts the board on `root` anew (settings, clock, models, event log);
  // returns false with a message when board.ini is malformed. Open device
  // descriptors of an earlier start are forgotten.
  static bool Start(const std::string& root, std::string* error);

  const std::string& Root() const { return root_; }
  std::string MapPath(const std::string& path) const;

  BoardSettings& Settings() { return settings_; }
  BoardClock& Clock() { return clock_; }
  EventLog& Events() { return events_; }
  RegisterMap& Registers() { return registers_; }
  McuModel& Mcu() { return mcu_; }
  FpgaModel& Fpga() { return fpga_; }
  MotionSensorModel& Motion() { return motion_; }
  std::recursive_mutex& Mutex() { return mutex_; }
  unsigned long long NowMs() const { return clock_.NowUs() / 1000; }
  void Event(const std::string& text) { events_.Add(NowMs(), text); }
  // Adds a step to the MCU script while the board runs.
  void AddMcuStep(const McuScriptStep& step) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    settings_.mcuScript.push_back(step);
  }

  // Device descriptors handed out by torvsys::Open.
  void AddDevice(int fd, DeviceKind kind) {
    devices_[fd] = kind;
    ++opens_[kind];
  }
  bool DeviceOf(int fd, DeviceKind* kind) const;
  void RemoveDevice(int fd) {
    devices_.erase(fd);
    handledFds_.erase(fd);
  }
  int DeviceOpens(DeviceKind kind) const;
  // Device nodes served by other models (the SoC's receiver "/dev/hi_mipi"):
  // descriptors opened on `path` are devices of kind Other whose ioctls go
  // to the handler. Handlers stay across starts.
  void SetIoctlHandler(const std::string& path, IoctlHandler handler);
  // The SoC's video input at the end of the FPGA's link; a sub-image sent
  // while no receiver is set is lost.
  void SetLinkReceiver(LinkReceiver receiver);
  void SendOverLink(const LinkSubImage& image);
  // The SoC's probe for descriptor waits (torvsys::Poll): a wait does not
  // time out while a frame for one of its descriptors is being coded.
  void SetPollProbe(PollProbe probe);
  bool PollPending(const struct pollfd* fds, unsigned long count);
  // A test's stand-in for another part of the camera (main answering the
  // control thread) that acts before each of the program's sleeps
  // (torvsys::SleepUs), on the sleeping thread: on a clock in step mode it
  // acts at a point of the board's time that the host's load cannot move.
  // It stays across starts; null takes it away.
  void SetSleepObserver(SleepObserver observer);
  void BeforeSleep();
  // The handler of an open descriptor of kind Other; null when none.
  IoctlHandler HandlerOf(int fd) const;
  bool HasHandler(const std::string& path) const { return handlers_.count(path) != 0; }
  void AddHandledDevice(int fd, const std::string& path) {
    AddDevice(fd, DeviceKind::Other);
    handledFds_[fd] = path;
  }

  // GpioListener.
  void OnGpioDrive(int group, int bit, bool level) override;
  bool GpioInput(int group, int bit) override;
  void OnGpioRelease(int group, int bit) override;

private:
  Board() : registers_(this) {}
  bool Init(const std::string& root, std::string* error);

  std::string root_;
  BoardSettings settings_;
  BoardClock clock_;
  EventLog events_;
  RegisterMap registers_;
  McuModel mcu_;
  FpgaModel fpga_;
  MotionSensorModel motion_;
  std::recursive_mutex mutex_;
  std::map<int, DeviceKind> devices_;
  std::map<DeviceKind, int> opens_;
  std::map<std::string, IoctlHandler> handlers_;
  std::map<int, std::string> handledFds_;
  LinkReceiver linkReceiver_;
  PollProbe pollProbe_;
  SleepObserver sleepObserver_;
  std::atomic<bool> sleepObserved_{false};
};

}  // namespace board
