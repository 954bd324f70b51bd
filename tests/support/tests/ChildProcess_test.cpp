// A test process killed by SIGKILL leaves none of the children it started
// running: a stand-in for the test (a forked helper) starts a child in each
// way the fixtures offer, and in the way the programs under test start the
// test tools, and is killed.
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/BuildTreePaths.h"
#include "tests/support/CaptureFixtures.h"
#include "tests/support/ChildProcess.h"

namespace {

// The state letter of /proc/PID/stat and the parent's id; 0 when the
// process is gone.
char ChildTieState(pid_t pid, pid_t* parent = nullptr) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t name = text.rfind(')');
  if (name == std::string::npos) return 0;
  std::istringstream rest(text.substr(name + 1));
  char state = 0;
  pid_t ppid = 0;
  rest >> state >> ppid;
  if (parent) *parent = ppid;
  return state;
}

// The process ids whose parent is pid.
std::vector<pid_t> ChildTieChildrenOf(pid_t pid) {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (!proc) return found;
  while (const dirent* entry = readdir(proc)) {
    const pid_t candidate = std::atoi(entry->d_name);
    pid_t parent = 0;
    if (candidate > 0 && ChildTieState(candidate, &parent) != 0 && parent == pid) found.push_back(candidate);
  }
  closedir(proc);
  return found;
}

struct ChildTieCase {
  const char* name;
  // Run in the helper: starts one child, then waits (never returns).
  std::function<void(const std::string& folder)> start;
  // The child is under way (its tie set, for a tool that sets its own).
  std::function<bool(const std::string& folder)> started;
};

void ChildTieHang() {
  for (;;) pause();
}

const std::vector<ChildTieCase>& ChildTieCases() {
  static const std::vector<ChildTieCase> cases = {
      {"a program, started in the background",
       [](const std::string&) {
         testsupport::StartChild({"/bin/sleep", "60"});
         ChildTieHang();
       },
       nullptr},
      {"a program, run to its end",
       [](const std::string&) {
         testsupport::RunChild({"/bin/sleep", "60"}, {}, "/dev/null", "/dev/null");
         ChildTieHang();
       },
       nullptr},
      {"a forked body",
       [](const std::string&) {
         testsupport::ForkChild([] {
           sleep(60);
           return 0;
         });
         ChildTieHang();
       },
       nullptr},
      // As Miravo's stitch runner starts it: a plain fork and exec.
      {"a test tool started by a program under test",
       [](const std::string& folder) {
         if (fork() == 0) {
           setenv("FAKE_KESTRIO_DIR", folder.c_str(), 1);
           execl(buildtree::kFakeKestrio, buildtree::kFakeKestrio, static_cast<char*>(nullptr));
           _exit(127);
         }
         ChildTieHang();
       },
       [](const std::string& folder) { return !testsupport::ReadWholeFile(folder + "/runs.log").empty(); }},
  };
  return cases;
}

TEST(ChildProcess, AChildEndsWithItsStarterKilledBySigkill) {
  for (const ChildTieCase& c : ChildTieCases()) {
    SCOPED_TRACE(c.name);
    const std::string folder = ::testing::TempDir() + "child_tie";
    std::system(("rm -rf '" + folder + "' && mkdir -p '" + folder + "'").c_str());
    std::ofstream(folder + "/default.script") << "hang\n";
    const pid_t helper = fork();
    ASSERT_GE(helper, 0);
    if (helper == 0) {
      c.start(folder);
      _exit(0);
    }
    // The helper's child, under way.
    std::vector<pid_t> children;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < giveUp &&
           ((children = ChildTieChildrenOf(helper)).empty() || (c.started && !c.started(folder))))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    kill(helper, SIGKILL);
    waitpid(helper, nullptr, 0);
    ASSERT_EQ(children.size(), 1u);
    // Gone, or a zombie left to a reaper that does not reap.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    char state = ChildTieState(children[0]);
    while (state != 0 && state != 'Z' && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      state = ChildTieState(children[0]);
    }
    EXPECT_TRUE(state == 0 || state == 'Z') << "the child still runs (state " << state << ")";
    if (state != 0 && state != 'Z') kill(children[0], SIGKILL);
  }
}

}  // namespace
