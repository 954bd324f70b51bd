/*
 * Ties a child's life to its starter's, between fork and exec.
 */
#include "tests/gui/TiedProcess.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace testsupport {

TiedProcess::TiedProcess() : starter_(getpid()) {}

void TiedProcess::setupChildProcess() {
  // The parent check comes second, to catch a starter that died before prctl took effect.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != starter_) _exit(127);
}

}  // namespace testsupport
