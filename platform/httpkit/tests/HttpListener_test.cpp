// The listener on 127.0.0.1 with plain sockets: its settings, keep-alive,
// HEAD, pipelined requests, the refusals (413, 405, 400, 501, 505, 503), the
// read time-out, the worker threads and what it logs.
#include <dirent.h>
#include <pthread.h>
#include <sched.h>

#include <QSettings>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <thread>

#include "platform/httpkit/HttpBodySource.h"
#include "platform/httpkit/HttpRequestHead.h"
#include "platform/httpkit/tests/ListenerHarness.h"

namespace httpkit::testing {
namespace {

using namespace std::chrono_literals;

TEST(HttpListener, PortZeroBindsAFreePortItReports) {
  TestSite site;
  ServerThread one({}, &site);
  ServerThread two({}, &site);
  ASSERT_TRUE(one.listener().isListening());
  ASSERT_TRUE(two.listener().isListening());
  EXPECT_GT(one.port(), 0);
  EXPECT_NE(one.port(), two.port());
  Client client(two.port());
  ASSERT_TRUE(client.Send(Get("/site/page.html")));
  const Reply reply = client.Read();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, site.File("/site/page.html"));
  EXPECT_EQ(reply.Header("Content-Type"), "text/html; charset=UTF-8");
}

TEST(HttpListener, ReadsItsKeysAndKeepsDefaultsForBadOnes) {
  auto settings = ListenerSettings({{"host", "localhost"}, {"port", "8123"}, {"minThreads", "3"}, {"maxThreads", "2"},
                                    {"cleanupInterval", "250"}, {"readTimeout", "abc"}, {"maxRequestSize", "5000"},
                                    {"maxMultiPartSize", "77"}, {"maxConnections", "40"}, {"connectionLoops", "3"},
                                    {"sendBufferSize", "100"}, {"addressShare", "0"}});
  const HttpListenerSettings s = HttpListenerSettings::read(*settings);
  EXPECT_TRUE(s.usable);
  EXPECT_EQ(s.host, "localhost");
  EXPECT_EQ(s.port, 8123);
  EXPECT_EQ(s.maxThreads, 2);
  EXPECT_EQ(s.minThreads, 2);  // never more than maxThreads
  EXPECT_EQ(s.cleanupInterval, 250);
  EXPECT_EQ(s.readTimeout, HttpListenerSettings().readTimeout);
  EXPECT_EQ(s.maxRequestSize, 5000);
  EXPECT_EQ(s.maxMultiPartSize, 77);
  EXPECT_EQ(s.maxConnections, 40);
  EXPECT_EQ(s.loopCount(), 3);
  EXPECT_EQ(s.sendBufferSize, 4096);  // the least that is taken
  EXPECT_EQ(s.addressShare, HttpListenerSettings().addressShare);
  EXPECT_EQ(s.addressLimit(), 40 * HttpListenerSettings().addressShare / 100);
  // By default one loop per core, within the cap; a send buffer of 256 KiB.
  const HttpListenerSettings defaults;
  EXPECT_GE(defaults.loopCount(), 1);
  EXPECT_LE(defaults.loopCount(), HttpListenerSettings::kMaxAutoLoops);
  {
    // Kept to one core (as by taskset), the default is one loop.
    cpu_set_t all, one;
    ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &all)) {
        CPU_SET(cpu, &one);
        break;
      }
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    EXPECT_EQ(defaults.loopCount(), 1);
    EXPECT_EQ(HttpListenerSettings::UsableCores(), 1);
    ASSERT_EQ(sched_setaffinity(0, sizeof(all), &all), 0);
  }
  EXPECT_EQ(defaults.sendBufferSize, 262144);
  // The idle limit of kept connections follows readTimeout unless set.
  EXPECT_EQ(s.keepAliveTimeout, HttpListenerSettings().readTimeout);
  EXPECT_EQ(HttpListenerSettings::read(*ListenerSettings({{"readTimeout", "3000"}})).keepAliveTimeout, 3000);
  const HttpListenerSettings both =
      HttpListenerSettings::read(*ListenerSettings({{"readTimeout", "3000"}, {"keepAliveTimeout", "700"}}));
  EXPECT_EQ(both.keepAliveTimeout, 700);
  EXPECT_EQ(both.readTimeout, 3000);
  EXPECT_FALSE(HttpListenerSettings::read(*ListenerSettings({{"port", "70000"}})).usable);
  EXPECT_FALSE(HttpListenerSettings::read(*ListenerSettings({{"host", "no.such.address"}})).usable);
}

// Where TLS was asked for, the listener does not serve plain HTTP instead.
TEST(HttpListener, RefusesToStartWhenTlsIsConfigured) {
  TestSite site;
  for (const char* key : {"sslKeyFile", "sslCertFile"}) {
    MessageLog::Get().Clear();
    ServerThread server({{key, "/etc/listener/tls.pem"}}, &site);
    EXPECT_FALSE(server.listener().isListening()) << key;
    EXPECT_EQ(server.port(), 0) << key;
    EXPECT_NE(MessageLog::Get().All().find("sslKeyFile or sslCertFile is set"), std::string::npos) << key;
  }
}

TEST(HttpListener, KeepsTheConnectionAsTheClientAsks) {
  TestSite site;
  ServerThread server({}, &site);
  {  // HTTP/1.1: open until the client says close.
    Client client(server.port());
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(client.Send(Get("/site/img/" + std::to_string(2 * i) + ".png")));
      const Reply reply = client.Read();
      ASSERT_EQ(reply.status, 200);
      EXPECT_EQ(reply.body, site.File("/site/img/" + std::to_string(2 * i) + ".png"));
      EXPECT_EQ(reply.Header("Connection"), "");
    }
    ASSERT_TRUE(client.Send(Get("/site/img/1.jpg", "Host: a\r\nConnection: close\r\n")));
    const Reply last = client.Read();
    EXPECT_EQ(last.status, 200);
    EXPECT_EQ(last.Header("Connection"), "close");
    // Closed once the reply is out, not when the lingering ends.
    const long closed = client.WaitClosed(5000);
    EXPECT_GE(closed, 0);
    EXPECT_LT(closed, 1000);
  }
  {  // HTTP/1.0 with keep-alive: kept, and said so.
    Client client(server.port());
    ASSERT_TRUE(client.Send("GET /site/img/3.jpg HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n"));
    EXPECT_EQ(client.Read().Header("Connection"), "keep-alive");
    ASSERT_TRUE(client.Send("GET /site/img/5.jpg HTTP/1.0\r\n\r\n"));
    const Reply reply = client.Read();
    EXPECT_EQ(reply.body, site.File("/site/img/5.jpg"));
    EXPECT_EQ(reply.Header("Connection"), "close");
    EXPECT_GE(client.WaitClosed(5000), 0);
  }
  EXPECT_EQ(server.listener().acceptedConnections(), 2u);
}

// A client that asked for the close and sent nothing more is closed with
// its reply, without waiting for it to hang up. One that sent more after
// that request lingers a while, what it sends read and dropped, so that its
// reply is not reset under it.
TEST(HttpListener, ClosesWithTheReplyUnlessTheClientSentMore) {
  TestSite site;
  ServerThread server({}, &site);
  const std::string closing = Get("/site/img/1.jpg", "Host: a\r\nConnection: close\r\n");
  {
    Client client(server.port());
    ASSERT_TRUE(client.Send(closing));
    ASSERT_EQ(client.Read().status, 200);
    // The client stays; the lingering would last 2 s.
    int open = 1;
    for (int i = 0; i < 75 && (open = server.listener().openConnections()) > 0; ++i)
      std::this_thread::sleep_for(20ms);
    EXPECT_EQ(open, 0);
  }
  {
    Client client(server.port());
    ASSERT_TRUE(client.Send(closing + Get("/site/img/2.png")));
    const Reply reply = client.Read();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, site.File("/site/img/1.jpg"));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(server.listener().openConnections(), 1);
    EXPECT_GE(client.WaitClosed(5000), 0);
  }
  EXPECT_EQ(site.Requests(), 2);
  {  // What it sent while its request was in service waits unread.
    HeldRequests held;
    ServerThread heldServer({}, &held);
    Client client(heldServer.port());
    ASSERT_TRUE(client.Send(Get("/hold", "Host: a\r\nConnection: close\r\n")));
    for (int i = 0; i < 250 && heldServer.listener().busyThreadCount() < 1; ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(client.Send(Get("/more")));
    std::this_thread::sleep_for(50ms);
    held.Release();
    EXPECT_EQ(client.Read().body, "/hold");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(heldServer.listener().openConnections(), 1);
  }
}

// A process that the server's program starts holds a copy of every socket
// until it runs its program: a connection closed meanwhile lives on in it,
// and what its client sends then must not reach the listener.
TEST(HttpListener, AConnectionClosedWhileAChildHoldsItsSocketIsForgotten) {
  TestSite site;
  ServerThread server({{"keepAliveTimeout", "200"}}, &site);
  Client client(server.port());
  ASSERT_TRUE(client.Send(Get("/site/img/0.png")));
  ASSERT_EQ(client.Read().status, 200);
  const pid_t child = testsupport::ForkChild([] {
    usleep(1500 * 1000);
    return 0;
  });
  ASSERT_GT(child, 0);
  // Closed when its idle limit has passed, while the child holds it.
  for (int i = 0; i < 50 && server.listener().openConnections() > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(server.listener().openConnections(), 0);
  ASSERT_TRUE(client.Send(Get("/site/img/1.jpg")));
  std::this_thread::sleep_for(200ms);
  Client next(server.port());
  ASSERT_TRUE(next.Send(Get("/site/img/2.png")));
  EXPECT_EQ(next.Read().status, 200);
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, 0), child);
}

// A request the listener refuses, sent right after a reply on a kept
// connection, is refused as on a new one.
TEST(HttpListener, RefusesARequestThatFollowsAReplyAtOnce) {
  TestSite site;
  ServerThread server({}, &site);
  Client client(server.port());
  ASSERT_TRUE(client.Send(Get("/site/img/0.png")));
  ASSERT_EQ(client.Read().status, 200);
  ASSERT_TRUE(client.Send("PUT /site/img/0.png HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(client.Read(false, 3000).status, 405);
}

// HEAD answers the head of the GET reply, with its length, and no body: the
// next reply on the connection follows right after it.
TEST(HttpListener, HeadSendsTheHeadAlone) {
  TestSite site;
  ServerThread server({}, &site);
  Client client(server.port());
  ASSERT_TRUE(client.Send("HEAD /site/img/7.jpg HTTP/1.1\r\n\r\n" + Get("/site/img/8.png")));
  const Reply head = client.Read(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(site.File("/site/img/7.jpg").size()));
  EXPECT_EQ(head.Header("Content-Type"), "image/jpeg");
  const Reply next = client.Read();
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.body, site.File("/site/img/8.png"));
}

TEST(HttpListener, AnswersPipelinedRequestsInOrderAndPassesTheDecodedPath) {
  TestSite site;
  ServerThread server({}, &site);
  Client client(server.port());
  std::string requests;
  for (int i = 0; i < 20; ++i) requests += Get("/missing/%41b%20" + std::to_string(i) + ".xml?x=" + std::to_string(i));
  ASSERT_TRUE(client.Send(requests));
  for (int i = 0; i < 20; ++i) {
    const Reply reply = client.Read();
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.head.substr(0, 23), "HTTP/1.1 404 NOT FOUND\r");
    EXPECT_EQ(reply.body, "/missing/Ab " + std::to_string(i) + ".xml");
  }
  // Two more in one write once the replies are out: both answered.
  ASSERT_TRUE(client.Send(Get("/missing/a.xml") + Get("/missing/b.xml")));
  EXPECT_EQ(client.Read(false, 3000).body, "/missing/a.xml");
  EXPECT_EQ(client.Read(false, 3000).body, "/missing/b.xml");
  EXPECT_EQ(site.Requests(), 22);
}

// Large replies go out whole, one after the other on a kept connection,
// also when the client pauses before it reads them.
TEST(HttpListener, SendsLargeBodiesWholeOnAKeptConnection) {
  class Large : public HttpRequestHandler {
   public:
    void service(HttpRequest& request, HttpResponse& response) override {
      response.setHeader("Content-Type", "application/octet-stream");
      response.write(Body(request.getPath().size()));
    }
    static QByteArray Body(int seed) {
      QByteArray body(24 << 20, '\0');
      for (int i = 0; i < body.size(); i += 4096) body[i] = static_cast<char>(seed + i / 4096);
      return body;
    }
  } large;
  ServerThread server({{"readTimeout", "2000"}}, &large);
  Client client(server.port());
  ASSERT_TRUE(client.Send(Get("/a") + Get("/bb")));
  std::this_thread::sleep_for(500ms);
  for (int seed : {2, 3}) {
    const Reply reply = client.Read(false, 10000);
    ASSERT_EQ(reply.status, 200);
    EXPECT_TRUE(reply.body == Large::Body(seed).toStdString()) << reply.body.size();
  }
}

// A request body is not expected, but one within maxRequestSize is read past.
TEST(HttpListener, ReadsPastASmallBody) {
  TestSite site;
  ServerThread server({{"maxRequestSize", "1000"}}, &site);
  Client client(server.port());
  ASSERT_TRUE(client.Send(Get("/site/img/9.jpg", "Content-Length: 600\r\n") + std::string(300, 'b')));
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(client.Send(std::string(300, 'b') + Get("/site/img/10.png")));
  EXPECT_EQ(client.Read().body, site.File("/site/img/9.jpg"));
  EXPECT_EQ(client.Read().body, site.File("/site/img/10.png"));
}

struct RefusalCase {
  const char* name;
  std::string request;
  int status;
  int pieces = 1;  // sent in this many writes, a little apart
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class HttpListenerRefusal : public ::testing::TestWithParam<RefusalCase> {};

// Each refusal is answered with its status, the handler is not called, the
// connection closes, and the request's path appears in no log line.
TEST_P(HttpListenerRefusal, AnswersItsStatusAndCloses) {
  const RefusalCase& c = GetParam();
  TestSite site;
  ServerThread server({{"maxRequestSize", "1000"}}, &site);
  MessageLog::Get().Clear();
  Client client(server.port());
  const size_t piece = c.request.size() / c.pieces + 1;
  for (size_t at = 0; at < c.request.size(); at += piece) {
    if (at > 0) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(client.Send(c.request.substr(at, piece)));
  }
  const Reply reply = client.Read(false, 3000);
  EXPECT_EQ(reply.status, c.status) << reply.head;
  EXPECT_EQ(reply.Header("Connection"), "close");
  if (c.status == 405) {
    EXPECT_EQ(reply.Header("Allow"), "GET, HEAD");
  }
  EXPECT_GE(client.WaitClosed(5000), 0);
  EXPECT_EQ(site.Requests(), 0);
  EXPECT_EQ(MessageLog::Get().All().find("secretfolder"), std::string::npos);
}

const RefusalCase kRefusals[] = {
    {"head_over_limit", Get("/secretfolder/a.jpg", "X-Pad: " + std::string(1000, 'p') + "\r\n"), 413},
    {"endless_line", "GET /secretfolder/" + std::string(5000, 'a'), 413},
    {"endless_line_in_pieces", "GET /secretfolder/" + std::string(1200, 'a'), 413, 12},
    {"body_over_limit", Get("/secretfolder/a.jpg", "Content-Length: 950\r\n"), 413},
    {"huge_length", Get("/secretfolder/a.jpg", "Content-Length: 18446744073709551616\r\n"), 413},
    {"post", "POST /secretfolder/a.jpg HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", 405},
    {"put", "PUT /secretfolder/a.jpg HTTP/1.1\r\n\r\n", 405},
    {"options", "OPTIONS * HTTP/1.1\r\n\r\n", 405},
    {"lowercase_get", "get /secretfolder/a.jpg HTTP/1.1\r\n\r\n", 405},
    {"chunked_body", Get("/secretfolder/a.jpg", "Transfer-Encoding: chunked\r\n") + "0\r\n\r\n", 501},
    {"malformed", "GET /secretfolder/a%zz.jpg HTTP/1.1\r\n\r\n", 400},
    {"malformed_line_before_the_end", "GET /secretfolder/a%zz.jpg HTTP/1.1\r\nHost: a\r\n", 400},
    {"tls_hello", std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", 11), 400},
    {"http2", "GET /secretfolder/a.jpg HTTP/2.0\r\n\r\n", 505},
};

INSTANTIATE_TEST_SUITE_P(Requests, HttpListenerRefusal, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// A connection that has sent nothing waits in the kernel, holding no
// descriptor of the server, until its first bytes come (it is then served
// at once) or about a second has passed (it is then accepted, and its read
// time-out runs from there).
TEST(HttpListener, ASilentConnectionIsAcceptedWhenItsRequestComesOrAfterASecond) {
  TestSite site;
  ServerThread server({}, &site);
  const auto openAfter = [&server](int count, std::chrono::milliseconds most) {
    for (const auto start = std::chrono::steady_clock::now();
         server.listener().openConnections() < count && std::chrono::steady_clock::now() - start < most;)
      std::this_thread::sleep_for(10ms);
    return server.listener().openConnections();
  };
  Client first(server.port());
  ASSERT_TRUE(first.connected());
  EXPECT_EQ(openAfter(1, 300ms), 0);
  ASSERT_TRUE(first.Send(Get("/site/img/0.png")));
  EXPECT_EQ(first.Read().status, 200);
  EXPECT_EQ(server.listener().openConnections(), 1);  // kept alive
  Client second(server.port());
  ASSERT_TRUE(second.connected());
  EXPECT_EQ(openAfter(2, 300ms), 1);
  EXPECT_EQ(openAfter(2, 5000ms), 2);
}

// A client that goes silent for readTimeout is disconnected: before its
// first request, in the middle of a head, and between requests.
TEST(HttpListener, ClosesASilentClientAfterTheReadTimeout) {
  TestSite site;
  ServerThread server({{"readTimeout", "1000"}}, &site);
  struct Silence {
    const char* name;
    std::string before;
  };
  for (const Silence& s : {Silence{"nothing sent", ""}, Silence{"half a head", "GET /site/page.html HTTP/1.1\r\nHo"},
                           Silence{"after a reply", Get("/site/img/0.png")}}) {
    Client client(server.port());
    ASSERT_TRUE(client.Send(s.before));
    if (!s.before.empty() && s.before.back() == '\n') {
      ASSERT_EQ(client.Read().status, 200) << s.name;
    }
    const long ms = client.WaitClosed(5000);
    EXPECT_GE(ms, 900) << s.name;
    EXPECT_LT(ms, 8000) << s.name;  // the default time-out is 10 s
  }
  // A client that keeps talking stays connected past the time-out.
  Client talker(server.port());
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(talker.Send(Get("/site/img/2.png")));
    ASSERT_EQ(talker.Read().status, 200) << i;
  }
}

// With every thread running the handler, one more request gets 503 and its
// connection closes; connections that wait between requests hold no thread.
TEST(HttpListener, ARequestPastMaxThreadsGets503) {
  HeldRequests site;
  ServerThread server({{"minThreads", "1"}, {"maxThreads", "2"}}, &site);
  Client first(server.port());
  Client second(server.port());
  for (Client* c : {&first, &second}) {
    ASSERT_TRUE(c->Send(Get("/site/img/4.png")));
    ASSERT_EQ(c->Read().status, 200);
  }
  // Both kept open, neither in service: a third connection is served.
  EXPECT_EQ(server.listener().busyThreadCount(), 0);
  {
    Client third(server.port());
    ASSERT_TRUE(third.Send(Get("/site/img/5.jpg", "Connection: close\r\n")));
    EXPECT_EQ(third.Read().status, 200);
  }
  for (Client* c : {&first, &second}) ASSERT_TRUE(c->Send(Get("/hold")));
  for (int i = 0; i < 250 && server.listener().busyThreadCount() < 2; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(server.listener().busyThreadCount(), 2);
  {
    Client fourth(server.port());
    ASSERT_TRUE(fourth.Send(Get("/site/img/6.png")));
    const Reply reply = fourth.Read();
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.Header("Connection"), "close");
    EXPECT_GE(fourth.WaitClosed(5000), 0);
  }
  EXPECT_EQ(server.listener().refusedConnections(), 1u);
  site.Release();
  for (Client* c : {&first, &second}) {
    const Reply held = c->Read();
    EXPECT_EQ(held.status, 200);
    EXPECT_EQ(held.body, "/hold");
  }
  // The threads serve again, on the kept connections and on new ones.
  ASSERT_TRUE(first.Send(Get("/site/img/6.png")));
  EXPECT_EQ(first.Read().status, 200);
  Client fifth(server.port());
  ASSERT_TRUE(fifth.Send(Get("/site/img/12.png")));
  EXPECT_EQ(fifth.Read().status, 200);
  EXPECT_EQ(server.listener().refusedConnections(), 1u);
}

// Paths under /tile/ are served on the connection loop: the answers are
// the same as a worker's (pipelined, HEAD, a body source, the close asked
// for), none goes to a worker, and any other path still does.
TEST(HttpListener, TilesServedOnTheLoopAreAnsweredAsAWorkersWould) {
  class Tiles : public HttpRequestHandler {
   public:
    void service(HttpRequest& request, HttpResponse& response) override {
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      const bool onLoop = std::string(name).rfind("HttpLoop", 0) == 0;
      (onLoop ? onLoop_ : onWorker_)++;
      response.setHeader("Content-Type", "application/octet-stream");
      const QByteArray path = request.getPath();
      if (path == "/tile/source")
        response.setBodySource(std::make_shared<HttpFileBody>(std::fopen(file_.c_str(), "rb"), 200000));
      else
        response.write(path + QByteArray(3000, 't'));
    }
    bool servesOnLoop(const RequestHead& head) const override { return head.path.rfind("/tile/", 0) == 0; }
    std::string file_;
    std::atomic<int> onLoop_{0};
    std::atomic<int> onWorker_{0};
  } tiles;
  tiles.file_ = ::testing::TempDir() + "/tile-source.bin";
  {
    std::ofstream out(tiles.file_, std::ios::binary | std::ios::trunc);
    out << std::string(200000, 's');
  }
  ServerThread server({}, &tiles);
  Client client(server.port());
  ASSERT_TRUE(client.Send(Get("/tile/1") + Get("/tile/2") + "HEAD /tile/3 HTTP/1.1\r\n\r\n" + Get("/tile/source") +
                          Get("/other")));
  for (const char* path : {"/tile/1", "/tile/2"}) {
    const Reply reply = client.Read();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, path + std::string(3000, 't'));
  }
  const Reply head = client.Read(true);
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(7 + 3000));
  const Reply source = client.Read();
  EXPECT_EQ(source.body, std::string(200000, 's'));
  EXPECT_EQ(client.Read().body, "/other" + std::string(3000, 't'));
  // As many as one read takes, answered one after another.
  std::string many;
  for (int i = 0; i < 500; ++i) many += "GET /tile/m HTTP/1.1\r\n\r\n";
  ASSERT_TRUE(client.Send(many));
  int answered = 0;
  for (int i = 0; i < 500; ++i) answered += client.Read().body == "/tile/m" + std::string(3000, 't');
  EXPECT_EQ(answered, 500);
  Client closing(server.port());
  ASSERT_TRUE(closing.Send(Get("/tile/4", "Connection: close\r\n")));
  const Reply last = closing.Read();
  EXPECT_EQ(last.body, "/tile/4" + std::string(3000, 't'));
  EXPECT_EQ(last.Header("Connection"), "close");
  EXPECT_GE(closing.WaitClosed(2000), 0);
  EXPECT_EQ(tiles.onLoop_.load(), 505);
  EXPECT_EQ(tiles.onWorker_.load(), 1);
}

// "/close/..." asks for the connection's close ("Connection: close" from
// the handler), "/held" waits until released; "/loop/..." is served on the
// loop, anything else on a worker.
class ClosingSite : public HttpRequestHandler {
 public:
  void service(HttpRequest& request, HttpResponse& response) override {
    const QByteArray path = request.getPath();
    if (path == "/held") {
      std::unique_lock<std::mutex> lock(mutex_);
      held_ = true;
      changed_.notify_all();
      changed_.wait_for(lock, 10s, [this] { return released_; });
    }
    response.setHeader("Content-Type", "text/plain");
    if (path.contains("/close/")) response.setHeader("Connection", "close");
    response.write(path);
  }
  bool servesOnLoop(const RequestHead& head) const override { return head.path.rfind("/loop/", 0) == 0; }
  bool WaitHeld() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 5s, [this] { return held_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  ~ClosingSite() override { Release(); }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool released_ = false;
};

// A handler that asks for the close gets it, on the loop and on a worker:
// the reply says so and the connection ends with it.
TEST(HttpListener, AHandlersCloseEndsTheConnection) {
  ClosingSite site;
  ServerThread server({}, &site);
  for (const char* path : {"/loop/close/a", "/close/b"}) {
    Client client(server.port());
    ASSERT_TRUE(client.Send(Get(path)));
    const Reply reply = client.Read(false, 3000);
    EXPECT_EQ(reply.body, path);
    EXPECT_EQ(reply.Header("Connection"), "close") << path;
    EXPECT_GE(client.WaitClosed(3000), 0) << path;
  }
}

// A request that waits (on a worker) never holds the loop: on a single
// loop, while it is in service, requests served on the loop and by other
// workers are answered on other connections.
TEST(HttpListener, ARequestInServiceNeverHoldsTheLoop) {
  ClosingSite site;
  ServerThread server({{"connectionLoops", "1"}}, &site);
  Client waiting(server.port());
  ASSERT_TRUE(waiting.Send(Get("/held")));
  ASSERT_TRUE(site.WaitHeld());
  for (const char* path : {"/loop/tile", "/other"}) {
    Client other(server.port());
    ASSERT_TRUE(other.Send(Get(path)));
    EXPECT_EQ(other.Read(false, 3000).body, path);
  }
  site.Release();
  EXPECT_EQ(waiting.Read(false, 3000).body, "/held");
}

// A body whose size is first asked for on the worker, after the handler,
// and held there until released: the worker is then busy with no job of
// the pool's counted.
class HeldSizeBody : public HttpBodySource {
 public:
  qint64 size() const override {
    std::unique_lock<std::mutex> lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, 10s, [this] { return released_; });
    return 4;
  }
  qint64 read(char* to, qint64 max) override {
    const qint64 n = qMin<qint64>(max, 4);
    std::memset(to, 'h', static_cast<size_t>(n));
    return n;
  }
  bool WaitEntered() const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 5s, [this] { return entered_; });
  }
  void Release() const {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable bool entered_ = false;
  mutable bool released_ = false;
};

// One worker thread, which finishes a reply while a second request is
// lent to the pool and waits in its queue; the listener then closes: the
// connection still queued is freed and closed with the others, the census
// back to none.
TEST(HttpListener, ClosingFreesAConnectionStillQueued) {
  class Site : public HttpRequestHandler {
   public:
    void service(HttpRequest& request, HttpResponse& response) override {
      response.setHeader("Content-Type", "text/plain");
      if (request.getPath() == "/first")
        response.setBodySource(body);
      else
        response.write("second");
    }
    std::shared_ptr<HeldSizeBody> body = std::make_shared<HeldSizeBody>();
  } site;
  auto server = std::make_unique<ServerThread>(
      std::map<std::string, std::string>{{"minThreads", "1"}, {"maxThreads", "1"}}, &site);
  HttpListener& listener = server->listener();
  Client first(server->port());
  ASSERT_TRUE(first.Send(Get("/first")));
  ASSERT_TRUE(site.body->WaitEntered());
  Client second(server->port());
  ASSERT_TRUE(second.Send(Get("/second")));
  for (int i = 0; i < 250 && listener.busyThreadCount() < 1; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(listener.busyThreadCount(), 1);  // queued: the one thread is still on the first
  std::thread releaser([&] {
    std::this_thread::sleep_for(200ms);  // the listener is closing by then
    site.body->Release();
  });
  std::thread closer([&] { QMetaObject::invokeMethod(&listener, [&] { listener.close(); }, Qt::BlockingQueuedConnection); });
  closer.join();
  releaser.join();
  EXPECT_EQ(listener.openConnections(), 0);
  EXPECT_EQ(listener.busyThreadCount(), 0);
  EXPECT_GE(second.WaitClosed(2000), 0);
  server.reset();
}

// The descriptors of this process that are not sockets (a thread's event
// dispatcher holds an eventfd or a pipe).
int NonSocketDescriptors() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    char target[256];
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    count += n > 0 && std::string(target, static_cast<size_t>(n)).rfind("socket:", 0) != 0;
  }
  closedir(dir);
  return count - 1;  // the directory's own
}

// Worker threads started for a burst take no descriptor: a program out of
// descriptors can still start them.
TEST(HttpListener, WorkerThreadsStartWithoutDescriptors) {
  HeldRequests site;
  ServerThread server({{"minThreads", "1"}, {"maxThreads", "8"}}, &site);
  const int before = NonSocketDescriptors();
  std::vector<std::unique_ptr<Client>> burst;
  for (int i = 0; i < 8; ++i) {
    burst.push_back(std::make_unique<Client>(server.port()));
    ASSERT_TRUE(burst.back()->Send(Get("/hold")));
  }
  for (int i = 0; i < 250 && server.listener().busyThreadCount() < 8; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(server.listener().threadCount(), 8);
  EXPECT_EQ(NonSocketDescriptors(), before);
  site.Release();
  for (auto& c : burst) EXPECT_EQ(c->Read(false, 3000).status, 200);
}

// minThreads run from the start; threads started for a burst end again once
// idle for a cleanup interval, down to minThreads.
TEST(HttpListener, IdleThreadsAboveMinThreadsEnd) {
  HeldRequests site(5);  // the five requests of the burst are in service at once
  ServerThread server({{"minThreads", "2"}, {"maxThreads", "6"}, {"cleanupInterval", "100"}}, &site);
  EXPECT_EQ(server.listener().threadCount(), 2);
  {
    std::vector<std::unique_ptr<Client>> burst;
    for (int i = 0; i < 5; ++i) {
      burst.push_back(std::make_unique<Client>(server.port()));
      ASSERT_TRUE(burst.back()->Send(Get("/hold")));
    }
    for (auto& c : burst) ASSERT_EQ(c->Read().status, 200);
    EXPECT_EQ(server.listener().threadCount(), 5);
  }
  int threads = 5;
  for (int i = 0; i < 250 && (threads = server.listener().threadCount()) > 2; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(threads, 2);
  Client after(server.port());
  ASSERT_TRUE(after.Send(Get("/site/img/16.png")));
  EXPECT_EQ(after.Read().status, 200);
}

// The response's own checks: a handler's Content-Length and header values
// that would split the head are not sent.
TEST(HttpResponse, KeepsTheWireFormatInTheListenersHands) {
  HttpResponse response;
  response.setStatus(404, "NOT FOUND");
  response.setHeader("Content-Type", "text/html");
  response.setHeader("content-type", "text/plain");
  response.setHeader("Content-Length", "999");
  response.setHeader("X-Bad", "a\r\nSet-Cookie: x");
  response.setHeader("Bad Name", "1");
  response.setStatus(200, "OK\r\nX: y");
  response.write("abc");
  response.write("de", true);
  response.write("late");
  EXPECT_EQ(response.wireHead(true, false),
            "HTTP/1.1 404 NOT FOUND\r\ncontent-type: text/plain\r\nContent-Length: 5\r\n\r\n");
  EXPECT_EQ(response.getBody(), "abcde");
  EXPECT_TRUE(response.hasBody());
  EXPECT_EQ(response.wireHead(false, false),
            "HTTP/1.1 404 NOT FOUND\r\ncontent-type: text/plain\r\nContent-Length: 5\r\nConnection: close\r\n\r\n");
  response.setStatus(304);
  EXPECT_FALSE(response.hasBody());
  EXPECT_EQ(response.wireHead(true, true),
            "HTTP/1.1 304 Not Modified\r\ncontent-type: text/plain\r\nConnection: keep-alive\r\n\r\n");
}

}  // namespace
}  // namespace httpkit::testing
