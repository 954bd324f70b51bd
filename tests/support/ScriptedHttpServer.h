// A small HTTP server on 127.0.0.1 for tests of the programs' network
// clients: a stand-in for a peer whose answers a test scripts. Every request
// is logged (method, path, query items in order, body) and answered by the
// test's handler, which can also delay an answer, hold it until the test
// releases it, cut the body short, announce another length than it sends,
// add header lines, send the body byte by byte (after a burst), follow it with
// bytes without end, or never answer. One connection per request ("Connection: close").
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

struct ScriptedRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // percent-decoded, without the query
  std::vector<std::pair<std::string, std::string>> query;  // percent-decoded, in order
  std::string body;
};

struct ScriptedReply {
  int status = 200;
  std::string contentType = "text/plain";
  std::string body;
  int delayMs = 0;           // wait this long before answering
  bool hold = false;         // wait until Release() before answering
  long closeAfterBytes = -1; // >= 0: send the head and this many body bytes, then close
  bool noAnswer = false;     // never answer; the connection stays open until the server stops
  // >= 0: the Content-Length sent in place of the body's size; kNoLength:
  // no Content-Length at all (the body ends when the connection closes).
  long announcedLength = -1;
  int trickleMs = 0;         // > 0: the body goes out one byte every trickleMs
  long burstBytes = 0;       // with trickleMs: this many bytes of the body go out at once first
  bool endless = false;      // after the body, filler bytes until the client closes or the server stops
  std::string headers;       // more header lines as sent, each ending with CR LF

  static constexpr long kNoLength = -2;
};

class ScriptedHttpServer {
public:
  using Handler = std::function<ScriptedReply(const ScriptedRequest&)>;

  explicit ScriptedHttpServer(Handler handler);
  ~ScriptedHttpServer();
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  int port() const { return port_; }
  std::vector<ScriptedRequest> Log() const;
  size_t RequestCount() const;
  // Lets the answers held so far (and later ones) go out.
  void Release();

  // Percent-decoding of a path or query part ("+" stays "+").
  static std::string Decode(const std::string& text);

private:
  void Accept();
  void Serve(int fd);

  Handler handler_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool open_ = false;
  std::vector<ScriptedRequest> log_;
  std::vector<int> connections_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace testsupport
