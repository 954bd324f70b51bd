// SIGTERM and SIGINT end a program through its event loop, so that what
// follows the loop runs (its last lines, its listener's close, the clean-up
// of its objects) instead of the process ending at once: the handler only
// writes a byte to a pipe; the loop, watching the pipe's other end, quits
// with code 0. One at a time in a process; the handlers before it come
// back when it ends.
#pragma once

#include <memory>

class QCoreApplication;
class QSocketNotifier;

class QuitOnSignals {
public:
  explicit QuitOnSignals(QCoreApplication& app);
  ~QuitOnSignals();
  QuitOnSignals(const QuitOnSignals&) = delete;
  QuitOnSignals& operator=(const QuitOnSignals&) = delete;

  // False when the pipe or the handlers could not be set up (the signals
  // then end the program as before).
  bool Active() const { return notifier_ != nullptr; }

private:
  std::unique_ptr<QSocketNotifier> notifier_;
};
