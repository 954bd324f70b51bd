// Every connection is freed by whoever holds it when it ends: a client that
// resets while its request is in service leaves no connection object, no
// descriptor and no open reply file behind, however many do it.
#include <dirent.h>
#include <sys/socket.h>

#include <climits>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/httpkit/HttpBodySource.h"
#include "platform/httpkit/tests/ListenerHarness.h"

namespace httpkit::testing {
namespace {

using namespace std::chrono_literals;

// The sockets this process holds, and its descriptors open on `path`
// (threads' own descriptors, which come and go with the worker threads,
// are not counted).
struct Descriptors {
  int all = 0;
  int onFile = 0;
};

Descriptors OpenDescriptors(const std::string& path, std::string* links = nullptr) {
  Descriptors found;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return found;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    char target[4096];
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string to(target, static_cast<size_t>(n));
    found.all += to.rfind("socket:", 0) == 0;
    found.onFile += to == path;
    if (links) *links += to + "\n";
  }
  closedir(dir);
  return found;
}

// "/hold" opens the reply's file as a body source, then waits until
// released: the request is in service with its file open.
class HeldFileSite : public HttpRequestHandler {
 public:
  explicit HeldFileSite(std::string path) : path_(std::move(path)) {}
  void service(HttpRequest&, HttpResponse& response) override {
    std::FILE* file = std::fopen(path_.c_str(), "rb");
    response.setHeader("Content-Type", "application/octet-stream");
    response.setBodySource(std::make_shared<HttpFileBody>(file, kSize));
    std::unique_lock<std::mutex> lock(mutex_);
    ++held_;
    changed_.notify_all();
    changed_.wait_for(lock, 10s, [this] { return open_; });
  }
  bool WaitHeld(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return held_ >= count; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  ~HeldFileSite() override { Release(); }
  static constexpr qint64 kSize = 4 << 20;

 private:
  const std::string path_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int held_ = 0;
  bool open_ = false;
};

void Reset(Client& client) {
  const linger now{1, 0};
  setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
  client.Close();
}

TEST(HttpConnectionEnd, AClientResetWhileInServiceIsFreedWithItsReplyAndFile) {
  std::string path = ::testing::TempDir() + "/held-reply.bin";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << std::string(static_cast<size_t>(HeldFileSite::kSize), 'r');
  }
  char real[4096];
  ASSERT_NE(realpath(path.c_str(), real), nullptr);
  path = real;
  HeldFileSite site(path);
  ServerThread server({{"connectionLoops", "2"}}, &site);
  std::string linksBefore;
  const Descriptors before = OpenDescriptors(path, &linksBefore);
  constexpr int kClients = 6;
  {
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(std::make_unique<Client>(server.port()));
      // Two pipelined: the second waits in the socket while the first is in
      // service.
      ASSERT_TRUE(clients.back()->Send(Get("/hold") + Get("/hold")));
    }
    ASSERT_TRUE(site.WaitHeld(kClients));
    EXPECT_EQ(OpenDescriptors(path).onFile, kClients);
    for (auto& c : clients) Reset(*c);
  }
  site.Release();
  Descriptors after = OpenDescriptors(path);
  for (int i = 0; i < 250 && (server.listener().liveConnections() > 0 || after.all != before.all); ++i) {
    std::this_thread::sleep_for(20ms);
    after = OpenDescriptors(path);
  }
  EXPECT_EQ(server.listener().liveConnections(), 0);
  EXPECT_EQ(server.listener().openConnections(), 0);
  EXPECT_EQ(after.onFile, 0);
  std::string linksAfter;
  OpenDescriptors(path, &linksAfter);
  EXPECT_EQ(after.all, before.all) << linksBefore << "--\n" << linksAfter;
  // The listener serves on.
  Client probe(server.port());
  ASSERT_TRUE(probe.Send(Get("/hold")));
  EXPECT_EQ(probe.Read().body.size(), static_cast<size_t>(HeldFileSite::kSize));
}

}  // namespace
}  // namespace httpkit::testing
