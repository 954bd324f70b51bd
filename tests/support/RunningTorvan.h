// The camera program torvan running on a simulated board folder, as a child
// process, for tests that talk to its HTTP ports on 127.0.0.1.
//
//   testsupport::RunningTorvan camera(buildtree::kTorvan, boardFolder);
//   ASSERT_TRUE(camera.Start());           // waits until both ports listen
//   HttpGet(camera.CommandPort(), "/get_session");
//   EXPECT_EQ(camera.Stop(session), 0);    // /shutdown, then its exit code
//
// The board's HTTP ports should be 0 (free ports). A process that has not
// ended 20 s after the shut-down request is killed, as is one still running
// when the object goes; however long the test took before the request
// (a slow or loaded host) does not count.
#pragma once

#include <sys/types.h>

#include <string>

namespace testsupport {

class RunningTorvan {
public:
  RunningTorvan(std::string program, std::string board);
  ~RunningTorvan();
  RunningTorvan(const RunningTorvan&) = delete;
  RunningTorvan& operator=(const RunningTorvan&) = delete;

  // Starts the program and waits up to 20 s until both ports listen (the
  // board's port files name them, the program's output says "httpd running
  // on port N" for each); false when the program ended or they did not.
  bool Start();
  int CommandPort() const { return ports_[0]; }
  int FilePort() const { return ports_[1]; }
  // Asks for the shut-down and waits for the exit (at most 20 s); the exit
  // status, or -1000 when it had to be killed.
  int Stop(const std::string& session);
  // The program's standard output so far.
  std::string Output() const;

private:
  int Wait(int seconds);

  std::string program_, board_;
  pid_t pid_ = -1;
  int ports_[2] = {0, 0};
  long long startMs_ = 0;
};

}  // namespace testsupport
