// The cap on connections over all loops, and the connection closed to make
// room: never one in service, never one whose request has arrived but not
// been read, and an address over its share before the others.
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <vector>
#include <string>
#include <thread>

#include "platform/httpkit/HttpBodySource.h"
#include "platform/httpkit/tests/ListenerHarness.h"

namespace httpkit::testing {
namespace {

using namespace std::chrono_literals;

void WaitForOpen(ServerThread& server, int count) {
  for (int i = 0; i < 250 && server.listener().openConnections() < count; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(server.listener().openConnections(), count);
}

// Two requests in service are the idlest connections; the one closed to
// make room is the quiet newer one, and both requests are answered.
TEST(HttpConnectionCensus, ClosesNoConnectionInServiceToMakeRoom) {
  HeldRequests site;
  ServerThread server({{"maxConnections", "3"}, {"connectionLoops", "3"}}, &site);
  Client first(server.port());
  Client second(server.port());
  ASSERT_TRUE(first.Send(Get("/hold")));
  ASSERT_TRUE(second.Send(Get("/hold")));
  for (int i = 0; i < 250 && server.listener().busyThreadCount() < 2; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(server.listener().busyThreadCount(), 2);
  std::this_thread::sleep_for(100ms);
  Client quiet(server.port());
  WaitForOpen(server, 3);
  Client fourth(server.port());
  ASSERT_TRUE(fourth.Send(Get("/fourth")));
  EXPECT_EQ(fourth.Read().body, "/fourth");
  EXPECT_GE(quiet.WaitClosed(2000), 0);
  site.Release();
  for (Client* c : {&first, &second}) {
    const Reply reply = c->Read();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "/hold");
  }
  EXPECT_EQ(server.listener().refusedConnections(), 0u);
}

// A short body whose first read keeps the loop busy a while.
class StallingBody : public HttpBodySource {
 public:
  qint64 size() const override { return 5; }
  qint64 read(char* to, qint64 max) override {
    std::this_thread::sleep_for(400ms);
    const qint64 n = qMin<qint64>(max, 5);
    std::memset(to, 's', static_cast<size_t>(n));
    return n;
  }
};

// "/stall" answers with a StallingBody, anything else with its path.
class StallingSite : public HttpRequestHandler {
 public:
  void service(HttpRequest& request, HttpResponse& response) override {
    response.setHeader("Content-Type", "text/plain");
    if (request.getPath() == "/stall")
      response.setBodySource(std::make_shared<StallingBody>());
    else
      response.write(request.getPath());
  }
};

// While the loop is busy, a new connection arrives and then the request of
// the idlest connection: the loop takes the new connection first, and the
// connection closed to make room is not the one whose request waits unread
// in the kernel.
TEST(HttpConnectionCensus, ARequestWaitingUnreadKeepsItsConnection) {
  StallingSite site;
  ServerThread server({{"maxConnections", "3"}, {"connectionLoops", "1"}}, &site);
  Client idlest(server.port());
  std::this_thread::sleep_for(50ms);
  Client quiet(server.port());
  std::this_thread::sleep_for(50ms);
  Client staller(server.port());
  WaitForOpen(server, 3);
  ASSERT_TRUE(staller.Send(Get("/stall")));
  std::this_thread::sleep_for(150ms);  // the loop reads the stalling body now
  Client newcomer(server.port());
  std::this_thread::sleep_for(30ms);
  ASSERT_TRUE(idlest.Send(Get("/idlest")));
  EXPECT_EQ(staller.Read().body, "sssss");
  const Reply reply = idlest.Read(false, 3000);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "/idlest");
  EXPECT_GE(quiet.WaitClosed(2000), 0);
  ASSERT_TRUE(newcomer.Send(Get("/newcomer")));
  EXPECT_EQ(newcomer.Read().body, "/newcomer");
}

// One address holds three of four connections, over its half; a fifth
// connection closes the idlest of that address's, not the other address's
// idler one.
TEST(HttpConnectionCensus, AnAddressOverItsShareLosesConnectionsFirst) {
  TestSite site;
  ServerThread server({{"maxConnections", "4"}, {"addressShare", "50"}, {"connectionLoops", "2"}}, &site);
  Client other(server.port(), "127.0.0.3");
  std::this_thread::sleep_for(50ms);
  Client greedy(server.port(), "127.0.0.2");
  std::this_thread::sleep_for(50ms);
  Client greedy2(server.port(), "127.0.0.2");
  Client greedy3(server.port(), "127.0.0.2");
  WaitForOpen(server, 4);
  Client fifth(server.port(), "127.0.0.4");
  ASSERT_TRUE(fifth.Send(Get("/site/img/1.jpg")));
  EXPECT_EQ(fifth.Read().status, 200);
  EXPECT_GE(greedy.WaitClosed(2000), 0);
  for (Client* c : {&other, &greedy2, &greedy3}) EXPECT_FALSE(ServerSpoke(c->fd()));
  ASSERT_TRUE(other.Send(Get("/site/img/3.jpg")));
  EXPECT_EQ(other.Read().status, 200);
}

// Connections kept after their replies (served by a worker and handed
// back) are quiet again: at the cap they make room for a newcomer.
TEST(HttpConnectionCensus, KeptConnectionsMakeRoomOnceAnswered) {
  HeldRequests site;
  ServerThread server({{"maxConnections", "3"}, {"connectionLoops", "2"}}, &site);
  std::vector<std::unique_ptr<Client>> kept;
  for (int i = 0; i < 3; ++i) {
    kept.push_back(std::make_unique<Client>(server.port()));
    ASSERT_TRUE(kept.back()->Send(Get("/kept")));
    ASSERT_EQ(kept.back()->Read().body, "/kept");
    std::this_thread::sleep_for(20ms);  // quiet times a few ms apart: the first is the idlest
  }
  WaitForOpen(server, 3);
  std::this_thread::sleep_for(100ms);  // the workers' hand-backs reach the loops
  Client newcomer(server.port());
  ASSERT_TRUE(newcomer.Send(Get("/newcomer")));
  EXPECT_EQ(newcomer.Read().body, "/newcomer");
  EXPECT_GE(kept.front()->WaitClosed(2000), 0);
  EXPECT_EQ(server.listener().refusedConnections(), 0u);
}

// Each connection closed to make room leaves the cap where it was: after
// many silent newcomers no more than maxConnections are open, and a request
// still finds room.
TEST(HttpConnectionCensus, MakingRoomNeverRaisesTheCap) {
  TestSite site;
  ServerThread server({{"maxConnections", "2"}, {"connectionLoops", "2"}}, &site);
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 2; ++i) clients.push_back(std::make_unique<Client>(server.port()));
  WaitForOpen(server, 2);
  for (int i = 0; i < 5; ++i) {
    clients.push_back(std::make_unique<Client>(server.port()));
    for (int t = 0; t < 20 && server.listener().acceptedConnections() < 3u + i; ++t) std::this_thread::sleep_for(10ms);
    for (int t = 0; t < 100 && server.listener().openConnections() > 2; ++t) std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(server.listener().openConnections(), 2) << "after newcomer " << i;
  }
  Client last(server.port());
  ASSERT_TRUE(last.Send(Get("/site/img/1.jpg")));
  EXPECT_EQ(last.Read().status, 200);
  EXPECT_EQ(server.listener().refusedConnections(), 0u);
}

// Eight connections whose heads are arriving are idler than the one quiet
// connection: the newcomer closes the quiet one, never looking at the busy.
TEST(HttpConnectionCensus, BusyConnectionsAreNeverOfferedToMakeRoom) {
  TestSite site;
  ServerThread server({{"maxConnections", "9"}, {"connectionLoops", "2"}}, &site);
  std::vector<std::unique_ptr<Client>> reading;
  for (int i = 0; i < 8; ++i) {
    reading.push_back(std::make_unique<Client>(server.port()));
    ASSERT_TRUE(reading.back()->Send("GET /site/img/1.jpg HTTP/1.1\r\n"));
  }
  WaitForOpen(server, 8);
  std::this_thread::sleep_for(100ms);
  Client quiet(server.port());
  WaitForOpen(server, 9);
  // Counted at its accept, quiet once its loop has found nothing to read.
  std::this_thread::sleep_for(100ms);
  Client newcomer(server.port());
  ASSERT_TRUE(newcomer.Send(Get("/site/img/3.jpg")));
  EXPECT_EQ(newcomer.Read().status, 200);
  EXPECT_GE(quiet.WaitClosed(2000), 0);
  for (auto& c : reading) EXPECT_FALSE(ServerSpoke(c->fd()));
  EXPECT_EQ(server.listener().refusedConnections(), 0u);
}

// Past the cap with no quiet connection to close, a newcomer is answered
// 503 once its head has come, and one that sends nothing is closed within
// a second or so, unanswered.
TEST(HttpConnectionCensus, PastTheCapANewcomerIsAnswered503OrClosedWhenSilent) {
  TestSite site;
  ServerThread server({{"maxConnections", "1"}, {"connectionLoops", "1"}}, &site);
  Client busy(server.port());  // its head arriving: never closed to make room
  ASSERT_TRUE(busy.Send("GET /site/img/1.jpg HTTP/1.1\r\n"));
  WaitForOpen(server, 1);
  Client asking(server.port());
  ASSERT_TRUE(asking.Send(Get("/site/img/2.png")));
  const Reply refused = asking.Read();
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.Header("Connection"), "close");
  Client silent(server.port());
  const long ms = silent.WaitClosed(4000);
  EXPECT_GE(ms, 0) << "a silent newcomer past the cap was never closed, or was answered";
  EXPECT_FALSE(ServerSpoke(busy.fd()));
}

// Counts the requests in service at once, each held a little; "/loop/..."
// is served on the loop, and counted by the loop thread that served it.
class ConcurrentRequests : public HttpRequestHandler {
 public:
  void service(HttpRequest& request, HttpResponse& response) override {
    if (request.getPath().startsWith("/loop/")) {
      std::lock_guard<std::mutex> lock(mutex_);
      ++byThread_[pthread_self()];
    } else {
      const int now = ++inService_;
      int seen = most_.load();
      while (now > seen && !most_.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(20ms);
      --inService_;
    }
    response.setHeader("Content-Type", "text/plain");
    response.write(request.getPath());
  }
  bool servesOnLoop(const RequestHead& head) const override { return head.path.rfind("/loop/", 0) == 0; }
  int Most() const { return most_.load(); }
  std::vector<int> PerThread() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<int> counts;
    for (const auto& entry : byThread_) counts.push_back(entry.second);
    return counts;
  }

 private:
  std::atomic<int> inService_{0};
  std::atomic<int> most_{0};
  std::mutex mutex_;
  std::map<pthread_t, int> byThread_;
};

// 32 clients open 12 connections each at once against 8 loops and a cap of
// 4, then ask on each: while quiet connections are closed to make room for
// newcomers on every loop at once, never more than 4 stay open, so never
// more than 4 are served at once; every request either is answered, or
// answered 503 (refused with all 4 in service), or finds its connection
// closed to make room.
TEST(HttpConnectionCensus, TheCapHoldsOverEightLoopsAdmittingAtOnce) {
  constexpr int kCapRounds = 10;
  ConcurrentRequests site;
  ServerThread server({{"maxConnections", "4"}, {"connectionLoops", "8"}}, &site);
  std::atomic<int> answered{0};
  std::atomic<int> wrong{0};
  for (int round = 0; round < kCapRounds; ++round) {
    std::vector<std::thread> clients;
    for (int t = 0; t < 32; ++t)
      clients.emplace_back([&] {
        std::vector<std::unique_ptr<Client>> mine;
        for (int i = 0; i < 12; ++i) mine.push_back(std::make_unique<Client>(server.port()));
        for (auto& c : mine) c->Send(Get("/held"));
        for (auto& c : mine) {
          const Reply reply = c->Read(false, 5000);
          if (reply.status == 200 && reply.body == "/held")
            ++answered;
          else if (reply.status != -1 && reply.status != 503)
            ++wrong;
        }
      });
    for (std::thread& t : clients) t.join();
  }
  std::printf("at most %d in service at once, %d answered\n", site.Most(), answered.load());
  EXPECT_LE(site.Most(), 4);
  EXPECT_GE(answered.load(), 4);
  EXPECT_EQ(wrong.load(), 0);
  for (int i = 0; i < 250 && server.listener().openConnections() > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(server.listener().openConnections(), 0);
}

// Each of `loops` loops served its share of `connections`, give or take 2.
void ExpectEveryLoopServedItsShare(ConcurrentRequests& site, int loops, int connections) {
  const std::vector<int> perLoop = site.PerThread();
  ASSERT_EQ(perLoop.size(), static_cast<size_t>(loops));
  for (int served : perLoop) {
    EXPECT_GE(served, connections / loops - 2);
    EXPECT_LE(served, connections / loops + 2);
  }
}

// A burst of connections from one client at once is spread over every
// loop: each loop serves its share of them, not the one that woke first
// all of them.
TEST(HttpConnectionCensus, ABurstOfConnectionsIsServedByEveryLoop) {
  constexpr int kLoops = 4;
  constexpr int kConnections = 40;
  ConcurrentRequests site;
  ServerThread server({{"connectionLoops", std::to_string(kLoops)}}, &site);
  std::vector<std::unique_ptr<Client>> burst;
  for (int i = 0; i < kConnections; ++i) burst.push_back(std::make_unique<Client>(server.port()));
  WaitForOpen(server, kConnections);
  for (auto& c : burst) ASSERT_TRUE(c->Send(Get("/loop/tile")));
  for (auto& c : burst) ASSERT_EQ(c->Read(false, 5000).body, "/loop/tile");
  ExpectEveryLoopServedItsShare(site, kLoops, kConnections);
}

// Connections opened one after another, each waiting for the one before to
// be accepted, are served by every loop too, and mostly by the loop that
// accepted them: a loop that holds more than another lets the next one wake
// another loop, rather than handing connections over (each hand-over wakes
// a second loop).
TEST(HttpConnectionCensus, ConnectionsOneAfterAnotherSpreadWithFewHandOvers) {
  constexpr int kLoops = 4;
  constexpr int kConnections = 40;
  ConcurrentRequests site;
  ServerThread server({{"connectionLoops", std::to_string(kLoops)}}, &site);
  // Each sends the start of its request at once: a connection that sends
  // nothing waits in the kernel for a second before it is accepted.
  const std::string request = Get("/loop/tile");
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(std::make_unique<Client>(server.port()));
    ASSERT_TRUE(clients.back()->Send(request.substr(0, 4)));
    WaitForOpen(server, i + 1);
  }
  for (auto& c : clients) ASSERT_TRUE(c->Send(request.substr(4)));
  for (auto& c : clients) ASSERT_EQ(c->Read(false, 5000).body, "/loop/tile");
  ExpectEveryLoopServedItsShare(site, kLoops, kConnections);
  EXPECT_LE(server.listener().handedOverConnections(), static_cast<quint64>(kConnections / 4));
}

// A connection lingering after its reply (the client sent more after the
// request that closes it) is quiet: at the cap a newcomer closes it and is
// served at once, rather than being refused until the lingering ends.
TEST(HttpConnectionCensus, ALingeringConnectionMakesRoom) {
  TestSite site;
  ServerThread server({{"maxConnections", "1"}, {"connectionLoops", "1"}}, &site);
  Client lingering(server.port());
  ASSERT_TRUE(lingering.Send(Get("/site/img/1.jpg", "Host: a\r\nConnection: close\r\n") + "GET /more"));
  ASSERT_EQ(lingering.Read().status, 200);
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(server.listener().openConnections(), 1);  // lingering, up to 2 s
  Client newcomer(server.port());
  ASSERT_TRUE(newcomer.Send(Get("/site/img/3.jpg")));
  const Reply reply = newcomer.Read(false, 1000);
  EXPECT_EQ(reply.status, 200);
  EXPECT_GE(lingering.WaitClosed(1000), 0);
  EXPECT_EQ(server.listener().refusedConnections(), 0u);
}

}  // namespace
}  // namespace httpkit::testing
