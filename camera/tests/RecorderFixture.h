// The recorder on the media chain of a board fixture: the hardware opened,
// the chain running the recorder loop on a thread of its own, and a capture
// asked for as the control thread asks (needCapture and needSave 255).
#pragma once

#include <turbojpeg.h>

#include <chrono>
#include <cmath>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "camera/TorvControlSignals.h"
#include "camera/TorvMediaPipeline.h"
#include "camera/fpga_ctrl.h"
#include "camera/tests/MediaChain.h"
#include "stitch/core/OriRecords.h"

class RecorderTest : public MediaChainTest {
protected:
  void TearDown() override {
    Quit();
    MediaChainTest::TearDown();
  }

  // Starts the board, opens the hardware and brings the chain up.
  void Open() {
    StartBoard();
    sigs_ = std::make_unique<TagControlSignals>();
    TorvInitControlSignals(sigs_.get());
    ASSERT_EQ(TorvDeviceOpen(sigs_.get()), 0);
    TagControlSignals* c = sigs_.get();
    chain_ = std::async(std::launch::async, [c] { return SAMPLE_VENC_1080P_MJPEG_JPEG(c); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ChainUp() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(ChainUp());
  }

  // One capture as the control thread requests it; waits (host time) until
  // the recorder has answered both flags or restarted for good.
  void Capture() {
    TagControlSignals* c = sigs_.get();
    c->needSave = 255;
    c->needCapture = 255;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    while (std::chrono::steady_clock::now() < deadline) {
      const uint8_t capture = c->needCapture, save = c->needSave;
      if (capture != 255 && capture != 0) return;  // the start failed
      if (capture == 0 && save != 255) return;     // saved, or failed while saving
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ADD_FAILURE() << "the capture never ended";
  }

  void Quit() {
    if (!chain_.valid()) return;
    sigs_->needQuit = 1;
    chain_.get();
  }

  TagControlSignals* Sigs() { return sigs_.get(); }
  std::string Dcim() const { return Root() + "/mnt/udisk/DCIM/"; }

private:
  std::unique_ptr<TagControlSignals> sigs_;
  std::future<int> chain_;
};
