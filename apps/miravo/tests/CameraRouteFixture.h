// The local API core with both camera links on a fake camera on 127.0.0.1,
// for the tests of the camera routes, and a stitch queue that records what
// the core asks of it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "apps/miravo/NativeServerCore.h"
#include "tests/fakecamera/FakeCamera.h"

namespace cameraroutes {

struct Reply {
  int status = 200;
  std::string type;
  std::string body;
};

// Each override takes the lock, so the core may call from any thread. A test that reads or fills
// the public fields while the core runs must take it too.
class RecordingQueue : public CaptureStitchQueue {
public:
  int StitchState(const std::string& name) override {
    std::lock_guard<std::mutex> guard(lock);
    const auto it = states.find(name);
    // A name without an entry reports -1. find is used because operator[] would add the name with
    // state 0.
    return it == states.end() ? -1 : it->second;
  }
  void QueueAutoStitch(const std::vector<std::string>& names, int autostitch) override {
    std::lock_guard<std::mutex> guard(lock);
    queued.push_back({names, autostitch});
  }
  void CancelStitch(bool cameraSource) override {
    std::lock_guard<std::mutex> guard(lock);
    cancels.push_back(cameraSource);
  }

  std::mutex lock;
  std::map<std::string, int> states;
  std::vector<std::pair<std::vector<std::string>, int>> queued;
  std::vector<bool> cancels;
};

// A test calls Start before Get or Requests. core_ is not owned here: the instance is ended
// through DestroyInstance, before queue_, which the core points to, goes away with the fixture.
class CameraRouteTest : public ::testing::Test {
protected:
  void SetUp() override {
    root_ = ::testing::TempDir() + "camera-routes/";
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ + "out");
    std::filesystem::create_directories(root_ + "captures");
  }
  void TearDown() override {
    // The core goes first, while its camera still answers. camera_ is null when the test gave an
    // address of its own, and Requests must not be called then.
    miravo::NativeServerCore::DestroyInstance();
    if (camera_) camera_->Stop();
  }

  // The core on a fake camera with these command answers, or on address.
  void Start(std::map<std::string, FakeCameraConfig::Command> commands, std::string address = "") {
    if (address.empty()) {
      FakeCameraConfig config;
      config.commands = std::move(commands);
      config.maxConnections = 1000;
      config.lifetimeMs = 120000;
      camera_ = std::make_unique<FakeCamera>(config);
      ASSERT_TRUE(camera_->Start());
      address = camera_->Address();
    }
    core_ = miravo::NativeServerCore::CreateInstance(5, 1, 10, (root_ + "out").c_str(), (root_ + "out").c_str(),
                                             (root_ + "out").c_str(), (root_ + "Settings.ini").c_str(),
                                             address.c_str(), address.c_str(), 2, 6);
    ASSERT_NE(core_, nullptr);
    core_->SetStitchQueue(&queue_);
  }
  static FakeCameraConfig::Command Ok(const std::string& body = "OK") { return {200, "OK", body}; }

  Reply Get(const std::string& name) {
    Reply r;
    int length = 0;
    char type[256] = {};
    unsigned char* body = core_->GetResponse(&length, &r.status, type, ("/" + core_->SubDir() + "/" + name).c_str());
    r.type = type;
    // The body is copied by length, so zero bytes survive, and it must be copied before the
    // release below.
    r.body.assign(reinterpret_cast<const char*>(body), static_cast<size_t>(length));
    miravo::NativeServerCore::ReleaseResponse(body);
    return r;
  }
  // The camera's request lines since the last call, as "/path?query".
  std::vector<std::string> Requests() {
    std::vector<std::string> all = camera_->Requests(), fresh;
    for (size_t i = seen_; i < all.size(); ++i) {
      const std::string& line = all[i];
      // Cuts out what lies between the first and the last space: in "GET /get_list HTTP/1.1" from
      // is 4 and the last space is at 13, which leaves the 9 characters "/get_list".
      const size_t from = line.find(' ') + 1;
      fresh.push_back(line.substr(from, line.rfind(' ') - from));
    }
    // The camera keeps its whole list, so this mark is what makes the next call start after the
    // lines already returned.
    seen_ = all.size();
    return fresh;
  }

  std::string root_;
  std::unique_ptr<FakeCamera> camera_;
  miravo::NativeServerCore* core_ = nullptr;
  RecordingQueue queue_;
  size_t seen_ = 0;
};

}  // namespace cameraroutes
