/*
 * Keeps the one simulated board of the process and joins its parts: it maps camera paths into the
 * board's folder, tracks device descriptors and passes GPIO changes on to the FPGA, MCU and motion
 * models. Get and Start create the board under a start mutex, and Init then resets its state.
 * Callbacks registered by other models are copied under the board's own mutex and run after that
 * lock is released.
 */
#include "platform/board/Board.h"

#include <cstdio>
#include <cstdlib>

namespace board {
namespace {

std::unique_ptr<Board>& Instance() {
  static std::unique_ptr<Board> board;
  return board;
}

std::mutex& StartMutex() {
  static std::mutex m;
  return m;
}

}  // namespace

// Only the first call may run Init. A settings error is printed and the board is returned all the
// same, since Init finishes its set-up even when the load fails.
Board& Board::Get() {
  std::lock_guard<std::mutex> lock(StartMutex());
  std::unique_ptr<Board>& b = Instance();
  if (!b) {
    b.reset(new Board());
    const char* env = std::getenv("TORVAN_BOARD");
    std::string error;
    if (!b->Init(env && *env ? env : "board", &error)) std::fprintf(stderr, "board: %s\n", error.c_str());
  }
  return *b;
}

bool Board::Start(const std::string& root, std::string* error) {
  std::lock_guard<std::mutex> lock(StartMutex());
  std::unique_ptr<Board>& b = Instance();
  // A restart initialises the existing object again, so references handed out by Get stay valid.
  if (!b) b.reset(new Board());
  return b->Init(root, error);
}

bool Board::Init(const std::string& root, std::string* error) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Trailing slashes go, since MapPath appends paths that begin with one: "/tmp/b//" becomes
  // "/tmp/b", while a lone "/" stays.
  root_ = root;
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
  // Loading into fresh defaults keeps values of an earlier start from surviving. The clock takes
  // its speed and offsets from here, so this comes first.
  settings_ = BoardSettings();
  const bool ok = settings_.Load(root_ + "/board.ini", error);
  clock_.Start(settings_.clockSpeed, settings_.clockStartMs, settings_.wallOffsetS, settings_.rtcOffsetS,
               settings_.clockStep);
  events_.Clear();
  events_.Open(root_ + "/events.log");
  registers_.Reset();
  mcu_.Reset(&settings_, &clock_);
  motion_.Reset(&settings_, &clock_);
  fpga_.Reset(&settings_, &events_);
  devices_.clear();
  handledFds_.clear();
  opens_.clear();
  return ok;
}

// With root "board", "/dev/x" gives "board/dev/x" and "a.txt" gives "board/mnt/local/a.txt".
std::string Board::MapPath(const std::string& path) const {
  if (!path.empty() && path[0] == '/') return root_ + path;
  return root_ + "/mnt/local/" + path;
}

bool Board::DeviceOf(int fd, DeviceKind* kind) const {
  const auto it = devices_.find(fd);
  if (it == devices_.end()) return false;
  *kind = it->second;
  return true;
}

void Board::SetIoctlHandler(const std::string& path, IoctlHandler handler) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  handlers_[path] = std::move(handler);
}

void Board::SetLinkReceiver(LinkReceiver receiver) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  linkReceiver_ = std::move(receiver);
}

// Because the receiver runs on a copy, it can replace itself through SetLinkReceiver without
// destroying the function being executed.
void Board::SendOverLink(const LinkSubImage& image) {
  LinkReceiver receiver;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    receiver = linkReceiver_;
  }
  if (receiver) receiver(image);
}

void Board::SetPollProbe(PollProbe probe) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  pollProbe_ = std::move(probe);
}

bool Board::PollPending(const struct pollfd* fds, unsigned long count) {
  PollProbe probe;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    probe = pollProbe_;
  }
  return probe && probe(fds, count);
}

void Board::SetSleepObserver(SleepObserver observer) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  sleepObserver_ = std::move(observer);
  // The atomic flag lets BeforeSleep return without taking the mutex when no observer is set.
  sleepObserved_ = static_cast<bool>(sleepObserver_);
}

void Board::BeforeSleep() {
  if (!sleepObserved_) return;
  SleepObserver observer;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    observer = sleepObserver_;
  }
  if (observer) observer();
}

// Looks up descriptor, then path, then handler, so a handler replaced later also serves
// descriptors already open.
IoctlHandler Board::HandlerOf(int fd) const {
  const auto it = handledFds_.find(fd);
  if (it == handledFds_.end()) return nullptr;
  const auto h = handlers_.find(it->second);
  return h == handlers_.end() ? nullptr : h->second;
}

// Counts opens since the last start; closing a descriptor doesn't lower it.
int Board::DeviceOpens(DeviceKind kind) const {
  const auto it = opens_.find(kind);
  return it == opens_.end() ? 0 : it->second;
}

void Board::OnGpioDrive(int group, int bit, bool level) {
  const char* name = nullptr;
  switch (group * 8 + bit) {
    case 5 * 8 + 7: name = "FPGA_RESET"; fpga_.SetReset(level); break;
    case 6 * 8 + 0: name = "PROGRAM_B"; fpga_.SetProgramB(level); break;
    case 6 * 8 + 2: name = "SUSPEND"; fpga_.SetSuspend(level); break;
    // Has no name but breaks, so that the select line alone reaches the command check at the end.
    case 0 * 8 + 5: mcu_.SetSelect(level); break;
    case 0 * 8 + 6: mcu_.SetMosi(level); return;
    case 0 * 8 + 7: mcu_.SetClock(level); return;
    case 2 * 8 + 1: name = "AD_EN"; break;
    case 0 * 8 + 1: name = "BUZZER"; break;
    case 0 * 8 + 2: name = "POWER_EN"; fpga_.SetPower(level); break;
    case 0 * 8 + 4: name = "LED0"; break;
    case 6 * 8 + 3: motion_.MasterSda(true, level); return;
    case 6 * 8 + 4: motion_.MasterScl(level); return;
    default: return;
  }
  if (name) {
    Event(std::string(name) + (level ? " 1" : " 0"));
    return;
  }
  // MCU select rose: a finished exchange may carry a command.
  McuCommand command;
  if (level && mcu_.TakeCommand(&command)) {
    char text[32];
    std::snprintf(text, sizeof text, "MCU_LED %d %d %d", command.blue, command.green, command.red);
    // The camera repeats the exchange every millisecond: counted, and logged
    // when the lights change.
    events_.AddChanged(NowMs(), "MCU_LED", text);
    if (command.powerOff) {
      Event("POWER OFF");
      // _Exit neither runs destructors nor flushes stdio, so the log and the open streams are
      // written out first.
      events_.Flush();
      std::fprintf(stderr, "POWER OFF\n");
      std::fflush(nullptr);
      if (settings_.powerOffExits) std::_Exit(0);
    }
  }
}

bool Board::GpioInput(int group, int bit) {
  switch (group * 8 + bit) {
    case 5 * 8 + 7: return fpga_.InitB();
    case 6 * 8 + 1: return fpga_.Done();
    case 0 * 8 + 0: return mcu_.Miso();
    case 6 * 8 + 3: return motion_.Sda();
    case 6 * 8 + 4: return true;  // SCL released: pulled high
    default: return false;
  }
}

void Board::OnGpioRelease(int group, int bit) {
  // A released line is pulled high. For SDA the first argument also tells the model that the
  // master has let go, so that the sensor can answer.
  if (group == 6 && bit == 3) motion_.MasterSda(false, true);
  else if (group == 6 && bit == 4) motion_.MasterScl(true);
}

}  // namespace board
