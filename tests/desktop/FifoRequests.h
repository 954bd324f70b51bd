// Many requests at once of a name that is a FIFO in a server's folder, a
// request of something else meanwhile, then their answers: an open that
// waits for a writer would hold the server's workers and keep both late.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/LoopbackHttp.h"
#include "tests/support/NonRegularFiles.h"

namespace testsupport {

struct FifoRequests {
  std::vector<HttpAnswer> answers;  // of the FIFO's requests
  HttpAnswer other;
  bool otherInTime = false, answersInTime = false;
  double otherSeconds = 0, answersSeconds = 0;  // until answered, or the limit
};

// count GETs of target, then one of otherTarget, answered within 1 s; then
// the count answers, within 5 s. A server blocked on fifo is let go after
// the limit (see TimedCall), so that the test ends. The count stays below
// the listener's maxThreads (64): requests past it in service at once are
// answered 503 by design, however quickly the others end; an open that
// waits on the FIFO still holds every one of them.
inline FifoRequests RequestAFifo(int port, const std::string& target, const std::string& otherTarget,
                                 const std::string& fifo, int count = 60) {
  FifoRequests run;
  PendingGets gets(port, target, count);
  const TimedResult other = TimedCall(
      [&] {
        PendingGets get(port, otherTarget, 1);
        run.other = get.Answers().front();
      },
      std::chrono::milliseconds(1000), {fifo});
  const TimedResult answers =
      TimedCall([&] { run.answers = gets.Answers(); }, std::chrono::milliseconds(5000), {fifo});
  run.otherInTime = other.inTime;
  run.otherSeconds = other.seconds;
  run.answersInTime = answers.inTime;
  run.answersSeconds = answers.seconds;
  return run;
}

}  // namespace testsupport
