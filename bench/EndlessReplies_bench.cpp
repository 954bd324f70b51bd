// The desktop clients against a peer on 127.0.0.1 (scripted servers in a
// child process, so that the figures are the clients' own) that answers
// with a body without end, sent as fast as the socket takes it: the tour
// editor's upload (its login reply, and its panorama list after a good
// login), Varnholt's login and Drevolt's list. Each case runs 10 times and
// reports the largest peak resident growth over idle (VmHWM after a reset)
// and the time to the client's message.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "apps/quillane/UploadManager.h"
#include "apps/quillane/tests/editor/EditorHarness.h"
#include "apps/utilities/Drevolt.h"
#include "apps/utilities/Varnholt.h"
#include "bench/PeakMemory.h"
#include "tests/gui/ScriptedDialogs.h"
#include "tests/support/CloudStandIn.h"
#include "tests/support/ScriptedHttpServer.h"

namespace {

constexpr int kRuns = 10;

testsupport::ScriptedReply Endless() {
  testsupport::ScriptedReply reply;
  reply.announcedLength = testsupport::ScriptedReply::kNoLength;
  reply.endless = true;
  return reply;
}

// Two peers in a child process: one answers everything without end, the
// other logs in and answers the rest without end.
struct Peers {
  pid_t child = -1;
  int endless = 0, loginFirst = 0;
  Peers() {
    int ports[2];
    if (pipe(ports) != 0) return;
    child = fork();
    if (child == 0) {
      close(ports[0]);
      testsupport::ScriptedHttpServer all([](const testsupport::ScriptedRequest&) { return Endless(); });
      testsupport::ScriptedHttpServer login([](const testsupport::ScriptedRequest& r) {
        if (r.path != "/login") return Endless();
        testsupport::ScriptedReply ok;
        ok.body = testsupport::CloudStandIn::LoginOk(8);
        return ok;
      });
      const int both[2] = {all.port(), login.port()};
      if (write(ports[1], both, sizeof both) != sizeof both) _exit(1);
      pause();
      _exit(0);
    }
    close(ports[1]);
    int both[2] = {};
    if (read(ports[0], both, sizeof both) == sizeof both) {
      endless = both[0];
      loginFirst = both[1];
    }
    close(ports[0]);
  }
  ~Peers() {
    if (child > 0) {
      kill(child, SIGTERM);
      waitpid(child, nullptr, 0);
    }
  }
};

Peers& ThePeers() {
  static Peers peers;
  return peers;
}

QString Base(int port) { return QString("http://127.0.0.1:%1").arg(port); }

// Processes events until done() (at most 120 s).
void WaitFor(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!done() && std::chrono::steady_clock::now() < until) {
    QApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(1);
  }
}

// Runs one exchange kRuns times: start() begins it, done() says it ended.
void Measure(benchmark::State& state, const std::function<void()>& start, const std::function<bool()>& done) {
  double worstMb = 0, seconds = 0;
  for (auto _ : state) {
    for (int run = 0; run < kRuns; ++run) {
      const long before = benchsupport::ResetPeak();
      const auto begun = std::chrono::steady_clock::now();
      start();
      WaitFor(done);
      seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
      worstMb = std::max(worstMb, (benchsupport::StatusKb("VmHWM:") - before) / 1024.0);
    }
  }
  state.counters["worst_peak_growth_mb"] = worstMb;
  state.counters["s_per_exchange"] = seconds / (kRuns * state.iterations());
}

// The editor's upload with a one-panorama tour; the message ends each run.
void Upload(benchmark::State& state, int port) {
  editortest::Editor e;
  e.Add({e.Pano("a.pno", "bcdefghijklmno")});
  editortest::Access::Upload(*e.window).address = Base(port);
  e.window->UploadConfigure();
  Ui_UploadManager& form = editortest::Access::UploadDialog(*e.window)->ui;
  form.lineAccount->setText("user.name@example.com");
  form.linePw->setText("password1");
  form.lineAlbumName->setText("album");
  int expected = 0;
  Measure(
      state,
      [&] {
        expected = e.messages() + 1;
        form.buttonUpload->click();
      },
      [&] { return e.messages() >= expected && form.buttonUpload->isEnabled(); });
  state.counters["messages"] = e.messages();
  state.SetLabel(e.dialogs.shown.back().text.toStdString());
}

void BM_UploadLogin(benchmark::State& state) { Upload(state, ThePeers().endless); }
BENCHMARK(BM_UploadLogin)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_UploadPanoramaList(benchmark::State& state) { Upload(state, ThePeers().loginFirst); }
BENCHMARK(BM_UploadPanoramaList)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_VarnholtLogin(benchmark::State& state) {
  testsupport::ScriptedDialogs dialogs;
  VarnholtSettings settings;
  settings.serviceAddress = Base(ThePeers().endless);
  Varnholt window(nullptr, &dialogs, settings);
  // The login comes first; the captures are read only after it.
  window.lensCount = 25;
  for (int k = 0; k < 14; ++k) window.ui.listOri->addItem(QString("capture%1.ori").arg(k));
  window.ui.lineAccount->setText("user.name@example.com");
  window.ui.linePw->setText("password1");
  size_t expected = 0;
  Measure(
      state,
      [&] {
        expected = dialogs.shown.size() + 1;
        window.Start();
      },
      [&] { return dialogs.shown.size() >= expected; });
  state.counters["messages"] = dialogs.shown.size();
  state.SetLabel(dialogs.shown.back().text.toStdString());
}
BENCHMARK(BM_VarnholtLogin)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_DrevoltList(benchmark::State& state) {
  testsupport::ScriptedDialogs dialogs;
  DrevoltSettings settings;
  settings.address = "127.0.0.1";
  settings.port = ThePeers().endless;
  Drevolt window(nullptr, &dialogs, settings);
  window.ui.password->setText("qwerty");
  size_t expected = 0;
  Measure(
      state,
      [&] {
        expected = dialogs.shown.size() + 1;
        window.ui.refreshButton->click();
      },
      [&] { return dialogs.shown.size() >= expected; });
  state.counters["messages"] = dialogs.shown.size();
  state.SetLabel(dialogs.shown.back().text.toStdString());
}
BENCHMARK(BM_DrevoltList)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  ThePeers();  // forked before the application's threads start
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
