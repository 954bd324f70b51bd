// The control thread on a board whose clock moves only when the camera
// sleeps, so that every time it sees is the same on every run. A peer thread
// plays the recorder (answers needCapture/needSave); it waits on host time
// and never moves the board's clock. Main's answer to the quit comes before
// the control thread's next sleep (a board's sleep observer), so that it
// takes no board time however long the host keeps a thread from running:
// the control thread's wait for it runs on the board's clock, whose
// 30 s are 0.6 s of the host's.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "camera/TorvControlSignals.h"
#include "camera/TorvHandleControl.h"
#include "camera/tests/BoardFixture.h"

class ControlTest : public BoardTest {
protected:
  // Outcome the peer gives each capture in turn (the last one repeats):
  // 0 success, else the needCapture code of a failed exposure run.
  std::vector<int> outcomes_{0};
  bool answerQuit_ = true;
  // Sub-image the peer asks for through rawLoadInfo while it saves (255 none).
  uint8_t rawLoad_ = 255;
  // Called by the peer when a capture is saved (sim ms of the save), before
  // it answers needSave, so that what it schedules is in place before the
  // control thread goes on.
  std::function<void(uint64_t)> afterSave_;

  struct Seen {
    uint64_t atMs;
    uint8_t twoHalfIdx;
  };

  void SetUp() override {
    BoardTest::SetUp();
    Set("clock_mode", "step");
    Set("clock_speed", "50");
    Set("power_off_exit", "0");
    Set("motion_fault", "no_ack");
    Set("storage_free_kb", "20000000");
    Set("storage_total_kb", "31250000");
  }

  void TearDown() override {
    if (control_.joinable()) {
      sigs_->needExitTimeLapse = 255;
      sigs_->needShutdown = 255;
      control_.join();
    }
    StopPeer();
    BoardTest::TearDown();
  }

  // Starts the board, opens the hardware and returns the board's elapsed
  // time, from which MCU script steps can be placed.
  uint64_t Open() {
    StartBoard();
    sigs_ = std::make_unique<TagControlSignals>();
    TorvInitControlSignals(sigs_.get());
    EXPECT_EQ(TorvDeviceOpen(sigs_.get()), 0);
    return Elapsed();
  }
  TagControlSignals* Sigs() { return sigs_.get(); }
  uint64_t Elapsed() { return Sim().Clock().ElapsedMs(); }

  void Press(uint64_t atMs, uint64_t forMs) {
    Sim().AddMcuStep({board::McuScriptStep::Button, atMs, 0});
    Sim().AddMcuStep({board::McuScriptStep::Button, atMs + forMs, 1});
  }

  void StartControl() {
    peerStop_ = false;
    answered_ = 0;
    Sim().SetSleepObserver([this] {
      volatile uint8_t& needQuit = sigs_->needQuit;
      if (needQuit == 1 && answerQuit_) needQuit = 0;
    });
    peer_ = std::thread([this] { Peer(); });
    controlEnded_ = false;
    control_ = std::thread([this] {
      TorvHandleControl(sigs_.get());
      controlEnded_ = true;
    });
  }

  // Waits (host time, at most 60 s) for the control thread to end by itself.
  bool WaitControlEnd() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!controlEnded_ && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return controlEnded_;
  }

  // Waits (host time, at most 60 s) until the board's clock reaches `ms`.
  void WaitSim(uint64_t ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (Elapsed() < ms && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    ASSERT_GE(Elapsed(), ms);
  }

  // Waits (host time, at most 60 s) until the peer has answered `n` captures
  // (a saved one once its save is answered), then `ms` more on the board's
  // clock. While the control thread waits for the peer, its polls move the
  // board's clock on for as long as the host keeps the peer from running, so
  // a wait on the board's clock alone may end before the hand-over.
  void WaitAnswered(size_t n, uint64_t ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (answered_ < n && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GE(answered_.load(), n) << Events();
    WaitSim(answeredMs_ + ms);
  }

  // Asks for the power-off and waits for the thread to end.
  void Shutdown() {
    Mark("TEST quit");
    sigs_->needShutdown = 255;
    control_.join();
    StopPeer();
  }

  void Mark(const std::string& text) { Sim().Event(text); }

  // LED 0 changes (one per blink step) between two marker events (`to`
  // empty: the end).
  int LedSteps(const std::string& from, const std::string& to = "") const { return Count("LED0 ", from, to); }
  // Beeps (the buzzer going on) between two marker events.
  int Beeps(const std::string& from, const std::string& to = "") const { return Count("BUZZER 0", from, to); }
  int Count(const std::string& prefix, const std::string& from, const std::string& to) const {
    int n = 0;
    bool in = false;
    for (const std::string& line : board::Board::Get().Events().Lines()) {
      if (line == from) in = true;
      else if (!to.empty() && line == to) in = false;
      else if (in && line.compare(0, prefix.size(), prefix) == 0) ++n;
    }
    return n;
  }
  // The event log, for failure messages.
  std::string Events() const {
    std::string out;
    for (const auto& e : board::Board::Get().Events().Timed())
      if (e.second.compare(0, 4, "SPI ") != 0 && e.second.compare(0, 5, "FRAME") != 0 && e.second.compare(0, 4, "READ") != 0 &&
          e.second.compare(0, 6, "CONFIG") != 0)
        out += std::to_string(e.first) + " " + e.second + "\n";
    return out;
  }
  // Time of the last event `text` before the first event `marker`.
  uint64_t LastBefore(const std::string& text, const std::string& marker) const {
    uint64_t t = 0;
    for (const auto& e : board::Board::Get().Events().Timed()) {
      if (e.second == marker) break;
      if (e.second == text) t = e.first;
    }
    return t;
  }
  // Time of the quit's "LED0 0": the last but one (the power-off's is the last).
  uint64_t QuitLedTime() const {
    uint64_t last = 0, before = 0;
    for (const auto& e : board::Board::Get().Events().Timed())
      if (e.second == "LED0 0") before = last, last = e.first;
    return before;
  }
  // Time of the first event `text` after the `skip`-th earlier one.
  uint64_t EventTime(const std::string& text, int skip = 0) const {
    for (const auto& e : board::Board::Get().Events().Timed())
      if (e.second == text && skip-- == 0) return e.first;
    return 0;
  }

  std::vector<Seen> captures_;

private:
  void Peer() {
    volatile uint8_t& needCapture = sigs_->needCapture;
    volatile uint8_t& needSave = sigs_->needSave;
    size_t n = 0;
    while (!peerStop_) {
      if (needCapture == 255) {
        const uint64_t at = Elapsed();
        captures_.push_back({at, sigs_->twoHalfIdx});
        const int outcome = outcomes_[n < outcomes_.size() ? n : outcomes_.size() - 1];
        ++n;
        Mark("TEST exposed");
        if (outcome != 0) {
          needCapture = static_cast<uint8_t>(outcome);
          Answered();
        } else {
          needCapture = 0;
          sigs_->rawLoadInfo = rawLoad_;
          // The control thread blinks, then waits for the save in 1 ms steps.
          while (Elapsed() < at + 1000 && !peerStop_) std::this_thread::sleep_for(std::chrono::microseconds(100));
          Mark("TEST saved");
          sigs_->rawLoadInfo = 255;
          if (afterSave_) afterSave_(Elapsed());
          needSave = 0;
          Answered();
        }
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }
  void Answered() {
    answeredMs_ = Elapsed();
    ++answered_;
  }
  void StopPeer() {
    peerStop_ = true;
    if (peer_.joinable()) peer_.join();
    Sim().SetSleepObserver(nullptr);
  }

  std::unique_ptr<TagControlSignals> sigs_;
  std::thread control_, peer_;
  std::atomic<bool> peerStop_{false};
  std::atomic<bool> controlEnded_{false};
  std::atomic<size_t> answered_{0};
  std::atomic<uint64_t> answeredMs_{0};
};
