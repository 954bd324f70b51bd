#include "tests/support/RunningTorvan.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "tests/support/CaptureFixtures.h"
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
  for (int s = 0; s < 2; ++s) std::remove((board_ + "/httpd" + std::to_string(s) + ".port").c_str());
  const std::string out = board_ + "/torvan.out";
  startMs_ = NowMs();
  pid_ = fork();
  if (pid_ == 0) {
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int n = open("/dev/null", O_WRONLY);
    dup2(o, 1);
    dup2(n, 2);
    execl(program_.c_str(), program_.c_str(), "--board", board_.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  if (pid_ < 0) return false;
  for (int s = 0; s < 2; ++s) {
    while (ports_[s] <= 0) {
      if (NowMs() - startMs_ > 20000 || waitpid(pid_, nullptr, WNOHANG) == pid_) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ports_[s] = std::atoi(ReadWholeFile(board_ + "/httpd" + std::to_string(s) + ".port").c_str());
    }
  }
  return true;
}

int RunningTorvan::Wait(int seconds) {
  const long long deadline = NowMs() + seconds * 1000LL;
  while (pid_ > 0) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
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
  HttpGet(ports_[0], "/shutdown?session=" + session);
  return Wait(20);
}

std::string RunningTorvan::Output() const { return ReadWholeFile(board_ + "/torvan.out"); }

}  // namespace testsupport
