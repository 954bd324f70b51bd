// The camera's media chain on a board fixture: runs it on a thread of its
// own, lets a test act while the chain is up, then asks for the quit.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "camera/TorvControlSignals.h"
#include "camera/TorvMediaPipeline.h"
#include "camera/tests/BoardFixture.h"
#include "platform/soc/SocSim.h"

class MediaChainTest : public BoardTest {
protected:
  void StartBoard() {
    BoardTest::StartBoard();
    soc::Reset();
  }

  // Runs the chain; `whileUp` runs once the second encoder is bound. The
  // chain's result.
  int RunChain(const std::function<void()>& whileUp = nullptr) {
    auto signals = std::make_unique<TagControlSignals>();
    TagControlSignals* c = signals.get();
    std::future<int> result = std::async(std::launch::async, [c] { return SAMPLE_VENC_1080P_MJPEG_JPEG(c); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (result.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the chain never came up";
        c->needQuit = 1;
        break;
      }
      if (ChainUp()) {
        if (whileUp) whileUp();
        c->needQuit = 1;
        break;
      }
    }
    return result.get();
  }

  static bool ChainUp() {
    for (const std::string& line : soc::CallLog())
      if (line == "HI_MPI_SYS_Bind 7.0.1 8.0.1 = 0x0") return true;
    return false;
  }

  // Names of the media calls in order, without the ISP loop and the
  // register mappings of the sensor adapter.
  static std::vector<std::string> CallNames() {
    std::vector<std::string> names;
    for (const std::string& line : soc::CallLog()) {
      if (line.empty() || line[0] == ' ' || line.rfind("LINK", 0) == 0) continue;
      const std::string name = line.substr(0, line.find(' '));
      if (name == "HI_MPI_ISP_Run" || name == "HI_MPI_SYS_Mmap" || name == "HI_MPI_SYS_Munmap") continue;
      names.push_back(name);
    }
    return names;
  }
};
