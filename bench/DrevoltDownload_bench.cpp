// The downloader fetching one 100 MB panorama from a peer on 127.0.0.1
// (a scripted server in a child process, so that the figures are the
// window's own): the time beside a plain socket read of the same reply, the
// peak resident memory it adds, the same for a peer that sends without end
// until the panorama cap stops it, and a peer that announces 256 MiB, sends
// 4 MiB and then a byte a second. And a refresh of a list of 26,000 valid
// lines, each with a valid thumbnail: the peak resident memory it adds while
// the list builds, and the entries it lists.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>

#include <chrono>
#include <iterator>
#include <cstdio>
#include <random>
#include <filesystem>
#include <string>
#include <vector>

#include "apps/utilities/BgrJpeg.h"
#include "apps/utilities/Drevolt.h"
#include "bench/PeakMemory.h"
#include "tests/gui/ScriptedDialogs.h"
#include "tests/support/PanoTestWriter.h"
#include "tests/support/ScriptedHttpServer.h"

namespace {

constexpr const char* kName = "2024-05-17_10.20.30.pno";
constexpr const char* kIdentifier = "bcdefghijklmno";

// A panorama of top level 12 of about 100 MB: a real JPEG on level 0, 38 KB
// of filler on every other stored tile.
std::string Panorama() {
  std::vector<uint8_t> bgr(256 * 256 * 3, 100), yuv(bgrjpeg::YuvBytes(256, 256, TJSAMP_420)),
      jpeg(bgrjpeg::EncodedBound(256, 256, TJSAMP_420));
  jpeg.resize(static_cast<size_t>(
      bgrjpeg::EncodeBgr(bgr.data(), 256, 256, TJSAMP_420, 90, false, yuv.data(), jpeg.data(), jpeg.size())));
  testsupport::PanoTestOptions o;
  o.topLevel = 12;
  o.identifier = kIdentifier;
  o.tileBytes = [&](int level, int column, int row) {
    if (level == 0) return jpeg;
    return std::vector<uint8_t>(38000, static_cast<uint8_t>(level * 31 + column * 7 + row));
  };
  const std::vector<uint8_t> bytes = testsupport::BuildPanoTestFile(o).bytes;
  return std::string(bytes.begin(), bytes.end());
}

// A level-0 tile as a camera's panorama has it: a 256 x 256 JPEG of
// quality 90 with the grain of a photograph.
std::string Tile() {
  std::vector<uint8_t> bgr(256 * 256 * 3), yuv(bgrjpeg::YuvBytes(256, 256, TJSAMP_420)),
      jpeg(bgrjpeg::EncodedBound(256, 256, TJSAMP_420));
  std::mt19937 random(5);
  for (int y = 0; y < 256; ++y)
    for (int x = 0; x < 256; ++x)
      for (int c = 0; c < 3; ++c)
        bgr[(y * 256 + x) * 3 + c] = static_cast<uint8_t>((x + 2 * y + 60 * c) / 3 + random() % 24);
  jpeg.resize(static_cast<size_t>(
      bgrjpeg::EncodeBgr(bgr.data(), 256, 256, TJSAMP_420, 90, false, yuv.data(), jpeg.data(), jpeg.size())));
  return std::string(jpeg.begin(), jpeg.end());
}

constexpr int kListLines = 26000;

// kListLines valid lines: identifiers and names all different.
std::string LongList() {
  std::string list;
  for (int k = 0; k < kListLines; ++k) {
    std::string id = "aaaaaaaaaaaaaa";
    for (int n = k, at = 13; n > 0; n /= 26, --at) id[at] = static_cast<char>('a' + n % 26);
    char name[32];
    std::snprintf(name, sizeof name, "2024-05-%02d_%02d.%02d.%02d.pno", 1 + k / 3600 % 28, k / 60 % 60, k % 60,
                  k / 100800 % 60);
    list += id + " " + name + "\r\n";
  }
  return list;
}

// The peer, in a child process: the panorama, the long list and its
// thumbnails, and any other path without a length and without end. Returns
// its port.
int StartPeer(pid_t* child) {
  int ports[2];
  if (pipe(ports) != 0) return 0;
  *child = fork();
  if (*child == 0) {
    close(ports[0]);
    const std::string pano = Panorama(), tile = Tile(), list = LongList();
    testsupport::ScriptedHttpServer server([&](const testsupport::ScriptedRequest& r) {
      testsupport::ScriptedReply reply;
      if (r.path == std::string("/qwerty/") + kName) {
        reply.body = pano;
      } else if (r.path == "/qwerty/pano_list.txt") {
        reply.body = list;
      } else if (r.path.size() > 10 && r.path.compare(r.path.size() - 10, 10, "_0_0_0.jpg") == 0) {
        reply.contentType = "image/jpeg";
        reply.body = tile;
      } else if (r.path == "/qwerty/trickle.pno") {
        // 256 MiB announced, 4 MiB at once, then a byte a second.
        reply.announcedLength = 256L << 20;
        reply.body = pano.substr(0, (4 << 20) + 120);
        reply.burstBytes = 4 << 20;
        reply.trickleMs = 1000;
      } else {
        reply.announcedLength = testsupport::ScriptedReply::kNoLength;
        reply.endless = true;
      }
      return reply;
    });
    const int port = server.port();
    if (write(ports[1], &port, sizeof port) != sizeof port) _exit(1);
    pause();
    _exit(0);
  }
  close(ports[1]);
  int port = 0;
  if (read(ports[0], &port, sizeof port) != sizeof port) port = 0;
  close(ports[0]);
  return port;
}

// The bytes of one GET read straight from a socket.
size_t PlainRead(int port, const std::string& path) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  size_t total = 0;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    send(fd, request.data(), request.size(), 0);
    std::vector<char> buffer(1 << 20);
    for (ssize_t n; (n = recv(fd, buffer.data(), buffer.size(), 0)) > 0;) total += static_cast<size_t>(n);
  }
  close(fd);
  return total;
}

struct Peer {
  pid_t child = -1;
  int port = StartPeer(&child);
  ~Peer() {
    if (child > 0) {
      kill(child, SIGTERM);
      waitpid(child, nullptr, 0);
    }
  }
};

Peer& ThePeer() {
  static Peer peer;
  return peer;
}

void Run(benchmark::State& state, const char* name) {
  Peer& peer = ThePeer();
  const std::string folder = std::filesystem::temp_directory_path().string() + "/drevolt-bench-" +
                             std::to_string(getpid());
  std::filesystem::create_directories(folder);
  testsupport::ScriptedDialogs dialogs;
  DrevoltSettings settings;
  settings.address = "127.0.0.1";
  settings.port = peer.port;
  Drevolt window(nullptr, &dialogs, settings);
  window.ui.password->setText("qwerty");
  window.ui.remoteList->addItem(name);
  dialogs.files.push_back({QString::fromStdString(folder)});
  window.ui.folderButton->click();
  window.ui.modeBox->setCurrentIndex(1);
  double seconds = 0, grownMb = 0;
  for (auto _ : state) {
    const long before = benchsupport::ResetPeak();
    const auto start = std::chrono::steady_clock::now();
    window.ui.downloadButton->click();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    grownMb = std::max(grownMb, (benchsupport::StatusKb("VmHWM:") - before) / 1024.0);
  }
  const auto size = std::filesystem::exists(folder + "/" + name) ? std::filesystem::file_size(folder + "/" + name) : 0;
  state.counters["file_mb"] = size / 1e6;
  state.counters["entries_left"] = static_cast<double>(
      std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()));
  state.counters["s_per_download"] = seconds / state.iterations();
  state.counters["peak_growth_mb"] = grownMb;
  state.counters["messages"] = dialogs.shown.size() - 1;
  std::filesystem::remove_all(folder);
}

void BM_Download100MB(benchmark::State& state) { Run(state, kName); }
BENCHMARK(BM_Download100MB)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_EndlessBodyToTheCap(benchmark::State& state) { Run(state, "endless.pno"); }
BENCHMARK(BM_EndlessBodyToTheCap)->Unit(benchmark::kMillisecond)->Iterations(1);

// The refresh of the long list, the resident memory sampled as it builds.
void BM_Refresh26000Lines(benchmark::State& state) {
  testsupport::ScriptedDialogs dialogs;
  DrevoltSettings settings;
  settings.address = "127.0.0.1";
  settings.port = ThePeer().port;
  Drevolt window(nullptr, &dialogs, settings);
  window.ui.password->setText("qwerty");
  window.show();
  QApplication::processEvents();
  double seconds = 0, grownMb = 0;
  for (auto _ : state) {
    window.ui.remoteList->clear();
    QApplication::processEvents();
    const long before = benchsupport::ResetPeak();
    long highest = before;
    QTimer sample;
    QObject::connect(&sample, &QTimer::timeout, [&] { highest = std::max(highest, benchsupport::StatusKb("VmRSS:")); });
    sample.start(20);
    const auto start = std::chrono::steady_clock::now();
    window.ui.refreshButton->click();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    highest = std::max(highest, benchsupport::StatusKb("VmHWM:"));
    grownMb = std::max(grownMb, (highest - before) / 1024.0);
  }
  state.counters["lines"] = kListLines;
  state.counters["listed"] = window.ui.remoteList->count();
  state.counters["s_per_refresh"] = seconds / state.iterations();
  state.counters["peak_growth_mb"] = grownMb;
  state.counters["kb_per_entry"] = grownMb * 1024 / std::max(1, window.ui.remoteList->count());
  state.counters["messages"] = dialogs.shown.size();
}
BENCHMARK(BM_Refresh26000Lines)->Unit(benchmark::kMillisecond)->Iterations(2);

// With the default settings: the rate floor ends it (the failure message,
// no file left).
void BM_BurstThenTrickle(benchmark::State& state) { Run(state, "trickle.pno"); }
BENCHMARK(BM_BurstThenTrickle)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_PlainSocketRead100MB(benchmark::State& state) {
  const int port = ThePeer().port;
  size_t bytes = 0;
  for (auto _ : state) bytes = PlainRead(port, std::string("/qwerty/") + kName);
  state.counters["mb"] = bytes / 1e6;
}
BENCHMARK(BM_PlainSocketRead100MB)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  ThePeer();  // forked before the application's threads start
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
