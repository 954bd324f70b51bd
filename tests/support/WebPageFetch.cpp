/*
 * Drives servers under test from outside through child processes and loopback sockets. Curl and
 * ChromiumPageResult run a program to its end, let it write into files and read those back, so
 * calls sharing a folder must not overlap. BackgroundProgram owns a process id instead, and a pid_
 * of -1 means that there is nothing left to signal or reap. The port helpers let the kernel choose
 * a number, one giving it up again and the other holding it.
 */
#include "tests/support/WebPageFetch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "tests/support/ChildProcess.h"

namespace testsupport {

Fetched Curl(const std::string& url) {
  // The test process's own temporary folder (see tests/main/TestMain.cpp).
  const char* own = std::getenv("TEST_TMPDIR");
  const std::string folder = std::string(own ? own : "/tmp") + "/";
  const std::string head = folder + "curl.head", body = folder + "curl.body";
  // Without the removal, a request that fails before curl writes anything could return the
  // previous call's answer.
  std::filesystem::remove(head);
  std::filesystem::remove(body);
  RunChild({"/usr/bin/curl", "-s", "--max-time", "60", "-D", head, "-o", body, url}, {}, folder + "curl.out",
           folder + "curl.err");
  return {ReadWholeFile(head), ReadWholeFile(body)};
}

std::string ChromiumPath() {
  const std::string chromium = "/usr/bin/chromium";
  return access(chromium.c_str(), X_OK) == 0 ? chromium : std::string();
}

std::string ChromiumPageResult(const std::string& url, const std::string& folder) {
  const std::string dump = folder + "dom.html", log = folder + "chromium.log";
  // Chromium itself the child, so that it ends with the test.
  const int code = RunChildWithin({ChromiumPath(), "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                                   "--no-first-run", "--disable-background-networking", "--disable-component-update",
                                   "--disable-sync", "--user-data-dir=" + folder + "profile",
                                   "--virtual-time-budget=30000", "--dump-dom", url},
                                  dump, log, 180);
  if (code != 0) return "chromium: exit " + std::to_string(code) + "\n" + ReadWholeFile(log);
  const std::string dom = ReadWholeFile(dump);
  const std::string open = "<pre id=\"result\">";
  const size_t at = dom.find(open);
  if (at == std::string::npos) return "chromium: no result in\n" + dom;
  const size_t from = at + open.size();
  // The text ends at the next '<', so a nested element would cut it short, and entities stay as
  // dumped: "a &lt; b" is not turned back into "a < b". With no '<' left, the count is huge and
  // substr takes the rest.
  return dom.substr(from, dom.find('<', from) - from);
}

namespace {

pid_t StartInBackground(const std::vector<std::string>& argv, int stdoutFd, const std::string& stdoutPath,
                        const std::string& stderrPath) {
  ChildOptions options;
  options.stdoutFd = stdoutFd;
  options.stdoutPath = stdoutPath;
  options.stderrPath = stderrPath;
  return StartChild(argv, options);
}

}  // namespace

BackgroundProgram::BackgroundProgram(const std::vector<std::string>& argv, const std::string& stdoutPath,
                                     const std::string& stderrPath)
    : pid_(StartInBackground(argv, -1, stdoutPath, stderrPath)) {}

BackgroundProgram::BackgroundProgram(const std::vector<std::string>& argv, int stdoutFd, const std::string& stderrPath)
    : pid_(StartInBackground(argv, stdoutFd, "", stderrPath)) {}

BackgroundProgram::~BackgroundProgram() {
  if (pid_ > 0) Stop(20000);
}

int BackgroundProgram::Stop(int limitMs, int signal) {
  // This guard matters: kill with 0 would signal the test's own process group, and with -1 every
  // process it may signal.
  if (pid_ <= 0) return -1000;
  kill(pid_, signal);
  int status = 0;
  // Polls every 10 ms, counting the sleeps and not the clock: a limit of 20000 means about 2000
  // rounds.
  for (int waited = 0;; waited += 10) {
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_ || done < 0) break;
    if (waited >= limitMs) {
      kill(pid_, SIGKILL);
      // SIGKILL can't be caught, so this wait may block; it reaps the child, which would otherwise
      // stay a zombie.
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
      return -1000;
    }
    usleep(10000);
  }
  pid_ = -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A program ended by SIGTERM (15) gives 143.
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1000;
}

bool BackgroundProgram::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // Zero means the child has not ended. Otherwise this call has reaped it and its status is
  // dropped, so a later Stop returns -1000; call Stop directly when the exit code matters.
  if (waitpid(pid_, &status, WNOHANG) == 0) return true;
  pid_ = -1;
  return false;
}

int FreeLoopbackPort() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = 0;
  // The zeroed sin_port asks the kernel for any free port, and getsockname tells which one it
  // chose.
  if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) == 0)
    port = ntohs(address.sin_port);
  close(s);
  return port;
}

TakenLoopbackPort::TakenLoopbackPort() : socket_(socket(AF_INET, SOCK_STREAM, 0)) {
  if (socket_ < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // Listening is enough for clients to connect, as the kernel completes the handshake without an
  // accept. port_ stays 0 unless all three calls succeed.
  if (bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(socket_, 1) == 0 &&
      getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &size) == 0)
    port_ = ntohs(address.sin_port);
}

TakenLoopbackPort::~TakenLoopbackPort() {
  if (socket_ >= 0) close(socket_);
}

}  // namespace testsupport
