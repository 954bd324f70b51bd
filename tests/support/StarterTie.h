// For the test tools that the programs under test start (the stand-in
// stitchers): called first in main, the tool takes SIGKILL when the thread
// that started it ends, so that it never outlives the test that made its
// starter run it. A starter gone before the call shows only as far as
// getppid() does: the tool has become the child of init or of a reaper.
// Header only: the tools link nothing of the fixtures.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace testsupport {

inline void EndWithStarter() {
  const pid_t starter = getppid();
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return;
  if (starter == 1 || getppid() != starter) _exit(127);
}

}  // namespace testsupport
