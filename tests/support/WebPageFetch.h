// What the desktop servers' tests share to read a local API from outside:
// curl for single requests, headless Chromium for the test web page (its
// script writes what it saw into <pre id="result">), and a server program
// run in the background for the length of a test.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/CaptureFixtures.h"  // ReadWholeFile

namespace testsupport {

struct Fetched {
  std::string head, body;
};
// One GET by curl (60 s at most); head and body as received.
Fetched Curl(const std::string& url);

// The headless browser's path, or empty when this machine has none.
std::string ChromiumPath();
// Loads url in headless Chromium (profile and dumps in folder), runs its
// scripts for up to 30 s of virtual time and returns the text of the page's
// <pre id="result">; on failure a text beginning "chromium:" with its log.
std::string ChromiumPageResult(const std::string& url, const std::string& folder);

// A program in the background; ended with the object (SIGTERM, then waited
// for 20 s at most before SIGKILL).
class BackgroundProgram {
public:
  BackgroundProgram(const std::vector<std::string>& argv, const std::string& stdoutPath, const std::string& stderrPath);
  // Standard output to the descriptor given (a pipe, say) instead of a file.
  BackgroundProgram(const std::vector<std::string>& argv, int stdoutFd, const std::string& stderrPath);
  ~BackgroundProgram();
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;
  bool Running();
  // Sends the signal (SIGTERM by default) and waits for the end, limitMs
  // at most: the exit code (0..255), 128 + the signal that ended it, or
  // -1000 when it did not end in time (it is then killed).
  int Stop(int limitMs, int signal = 15);
  pid_t pid() const { return pid_; }

private:
  pid_t pid_ = -1;
};

// A TCP port of 127.0.0.1 that was free a moment ago.
int FreeLoopbackPort();

// A TCP port of 127.0.0.1 listened on (with nothing accepted) while the
// object lives, as another program would hold it; port() 0 when none could
// be had. fd() is the listening socket, for a test that accepts on it.
class TakenLoopbackPort {
public:
  TakenLoopbackPort();
  ~TakenLoopbackPort();
  TakenLoopbackPort(const TakenLoopbackPort&) = delete;
  TakenLoopbackPort& operator=(const TakenLoopbackPort&) = delete;
  int port() const { return port_; }
  int fd() const { return socket_; }

private:
  int socket_ = -1;
  int port_ = 0;
};

}  // namespace testsupport
