#include "apps/shared/QuitOnSignals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>

#include <atomic>
#include <cerrno>

namespace {

// The pipe the handler writes to; -1 while no QuitOnSignals stands.
std::atomic<int> g_signalWrite{-1};
int g_signalRead = -1;
struct sigaction g_previous[2];
const int kSignals[2] = {SIGTERM, SIGINT};

void OnSignal(int signal) {
  const int saved = errno;
  const int fd = g_signalWrite.load();
  const unsigned char byte = static_cast<unsigned char>(signal);
  if (fd >= 0) (void)!::write(fd, &byte, 1);
  errno = saved;
}

}  // namespace

QuitOnSignals::QuitOnSignals(QCoreApplication& app) {
  if (g_signalWrite.load() >= 0) return;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  g_signalRead = fds[0];
  g_signalWrite = fds[1];
  notifier_.reset(new QSocketNotifier(fds[0], QSocketNotifier::Read));
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, &app, [&app] {
    unsigned char bytes[64];
    while (::read(g_signalRead, bytes, sizeof bytes) > 0) {
    }
    app.quit();
  });
  for (int i = 0; i < 2; ++i) {
    struct sigaction action = {};
    action.sa_handler = &OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(kSignals[i], &action, &g_previous[i]);
  }
}

QuitOnSignals::~QuitOnSignals() {
  if (!notifier_) return;
  for (int i = 0; i < 2; ++i) sigaction(kSignals[i], &g_previous[i], nullptr);
  notifier_.reset();
  const int write = g_signalWrite.exchange(-1);
  ::close(write);
  ::close(g_signalRead);
  g_signalRead = -1;
}
