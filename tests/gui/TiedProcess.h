// A QProcess for tests whose program ends with its test, however the test
// ends: the child takes SIGKILL when the thread that started it ends
// (prctl(PR_SET_PDEATHSIG)), and ends at once when that thread was gone
// before. Start it from the test's own thread (see
// tests/support/ChildProcess.h, which starts the other children).
#pragma once

#include <sys/types.h>

#include <QProcess>

namespace testsupport {

class TiedProcess : public QProcess {
public:
  TiedProcess();

protected:
  void setupChildProcess() override;

private:
  const pid_t starter_;
};

}  // namespace testsupport
