// A fresh simulated board per test: made by the board maker in the test's
// temporary folder, started, and the camera's log captured in a file.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "camera/TorvLog.h"
#include "camera/fpga_ctrl.h"
#include "platform/board/Board.h"
#include "tests/support/BoardMaker.h"

class BoardTest : public ::testing::Test {
protected:
  // Boards run 20 times faster than the host so that time-outs pass quickly.
  void SetUp() override { options_.settings.push_back({"clock_speed", "20"}); }

  void TearDown() override {
    TorvResetBoardLinks();
    if (g_torvDebug) std::fclose(g_torvDebug);
    g_torvDebug = nullptr;
  }

  testsupport::BoardOptions& Options() { return options_; }
  void Set(const std::string& key, const std::string& value) { options_.settings.push_back({key, value}); }

  // Lays out the board with the options so far and starts it.
  void StartBoard() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : name)
      if (c == '/') c = '_';
    root_ = ::testing::TempDir() + "/" + name;
    // A test starts on an empty folder, also when it runs again
    // (--gtest_repeat); later starts of the same test keep what it left.
    if (!cleared_) {
      std::error_code ec;
      std::filesystem::remove_all(root_, ec);
      cleared_ = true;
    }
    std::string error;
    ASSERT_TRUE(testsupport::MakeBoard(root_, options_, &error)) << error;
    TorvResetBoardLinks();
    ASSERT_TRUE(board::Board::Start(root_, &error)) << error;
    if (g_torvDebug) std::fclose(g_torvDebug);
    g_torvDebug = std::fopen((root_ + "/camera.log").c_str(), "w+");
    ASSERT_NE(g_torvDebug, nullptr);
  }

  board::Board& Sim() { return board::Board::Get(); }
  board::FpgaModel& Fpga() { return Sim().Fpga(); }
  const std::string& Root() const { return root_; }

  std::string Log() const {
    std::ifstream in(root_ + "/camera.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool LogHas(const std::string& text) const { return Log().find(text) != std::string::npos; }
  int LogCount(const std::string& text) const {
    const std::string log = Log();
    int n = 0;
    for (size_t p = log.find(text); p != std::string::npos; p = log.find(text, p + 1)) ++n;
    return n;
  }

private:
  testsupport::BoardOptions options_;
  std::string root_;
  bool cleared_ = false;
};
