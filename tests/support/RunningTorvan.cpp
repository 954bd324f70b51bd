/*
 * Runs the camera program as a child process and tracks it through pid_, which is positive only
 * while there is a child still to be reaped. Start launches it and polls port files and output
 * until both servers are up; Stop sends the shut-down request and leaves the reaping to Wait. The
 * destructor kills whatever is left.
 */
#include "tests/support/RunningTorvan.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "tests/support/CaptureFixtures.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LoopbackHttp.h"

namespace testsupport {
namespace {

long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

RunningTorvan::RunningTorvan(std::string program, std::string board)
    : program_(std::move(program)), board_(std::move(board)) {}

RunningTorvan::~RunningTorvan() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool RunningTorvan::Start() {
  // Port files left by an earlier run would otherwise be read as this run's ports.
  for (int s = 0; s < 2; ++s) std::remove((board_ + "/httpd" + std::to_string(s) + ".port").c_str());
  ChildOptions options;
  options.stdoutPath = board_ + "/torvan.out";
  options.stderrPath = "/dev/null";
  startMs_ = NowMs();
  pid_ = StartChild({program_, "--board", board_}, options);
  if (pid_ < 0) return false;
  // The board names each port once it is bound; the server listens on it
  // and then says so, on its own thread: the program is ready once it has
  // said so for both.
  const auto ready = [&] {
    for (int s = 0; s < 2; ++s)
      if (ports_[s] <= 0)
        ports_[s] = std::atoi(ReadWholeFile(board_ + "/httpd" + std::to_string(s) + ".port").c_str());
    if (ports_[0] <= 0 || ports_[1] <= 0) return false;
    const std::string output = Output();
    for (const int port : ports_)
      if (output.find("httpd running on port " + std::to_string(port) + "\n") == std::string::npos) return false;
    return true;
  };
  while (!ready()) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      // The child has been reaped, so its pid may be reused; clearing it keeps the destructor from
      // killing a stranger.
      pid_ = -1;
      return false;
    }
    // On a timeout the child keeps running with pid_ set, and the destructor ends it.
    if (NowMs() - startMs_ > 20000) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

int RunningTorvan::Wait(int seconds) {
  const long long deadline = NowMs() + seconds * 1000LL;
  while (pid_ > 0) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      // An exit by signal has no exit status and yields -1000, like a kill after the deadline.
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1000;
    }
    if (NowMs() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  return -1000;
}

int RunningTorvan::Stop(const std::string& session) {
  if (pid_ <= 0) return -1000;
  // The reply is ignored: the exit status tells the outcome.
  HttpGet(ports_[0], "/shutdown?session=" + session);
  return Wait(20);
}

std::string RunningTorvan::Output() const { return ReadWholeFile(board_ + "/torvan.out"); }

}  // namespace testsupport
