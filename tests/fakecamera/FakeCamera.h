// A stand-in for the camera's file port on the loopback interface, for tests
// and the demonstration run. It serves "/get_file" of the .ori files in one
// folder as the camera does (index rewritten into index order, full-size
// images cut for previews) and can misbehave in chosen ways. It serves one
// connection at a time, a bounded number of them, and stops by itself when
// its lifetime is over.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct FakeCameraConfig {
  enum class Fault {
    kNone,
    kSlowDrip,         // the body in small pieces with pauses (dripBytes, dripDelayMs)
    kCloseMidBody,     // closes after faultAfterBytes body bytes
    kResetMidBody,     // resets the connection after faultAfterBytes body bytes
    kSilentMidBody,    // stops sending after faultAfterBytes body bytes and stays connected
    kTrickleMidBody,   // faultAfterBytes body bytes at once, then one byte every dripDelayMs
    kWrongLength,      // announces lengthText as Content-Length, sends the whole body
    kMissingLength,    // no Content-Length line, then the body
    kErrorReply,       // answers every request with errorStatus / errorReason / errorBody
    kCutHeader,        // closes in the middle of the reply header
    kNoStatusCode,     // a status line without a code, otherwise a normal reply
    kSilent,           // reads the request and never answers
    kResetUnread,      // resets the connection without reading the request
    kNeverAccept,      // listens with a full backlog: connects do not complete
    kEndlessHeader     // a status line, then "X-Pad:" header lines without end (dripDelayMs apart)
  };

  std::string captureFolder;  // the .ori files served by capture name
  std::string session;        // the one session accepted; empty accepts any
  Fault fault = Fault::kNone;
  int64_t faultAfterBytes = 0;
  std::string lengthText;     // Content-Length value sent with kWrongLength
  int errorStatus = 404;
  std::string errorReason = "NOT FOUND";
  std::string errorBody = "File not found";
  std::string lineEnd = "\r\n";  // end of each reply header line ("\r" for a lone carriage return)
  int dripBytes = 4096;       // the camera sends file replies in pieces of at most 4,096 bytes
  int dripDelayMs = 0;
  // The last holdTailBytes of the body are sent only after beforeTail has
  // returned (it runs on the server thread).
  int64_t holdTailBytes = 0;
  std::function<void()> beforeTail;

  // The command port's answers for what the camera program never sends:
  // a request whose path (without the query) is a key here gets this text
  // reply, the faults above that end or refuse a connection still applying.
  struct Command {
    int status = 200;
    std::string reason = "OK";
    std::string body;
    int64_t announced = -1;  // >= 0: the Content-Length sent in place of the body's size
    int trickleMs = 0;       // > 0: the body goes out one byte every trickleMs
    int answerAfterMs = 0;   // > 0: the reply starts only after this long a silence
  };
  std::map<std::string, Command> commands;

  int port = 0;  // 0 picks a free port
  int maxConnections = 8;
  int lifetimeMs = 30000;
};

class FakeCamera {
public:
  explicit FakeCamera(FakeCameraConfig config);
  ~FakeCamera();
  FakeCamera(const FakeCamera&) = delete;
  FakeCamera& operator=(const FakeCamera&) = delete;

  // Listens on 127.0.0.1 and starts serving; false when it cannot listen.
  // The replies of the folder's captures are built first, so that a request
  // is answered at once.
  bool Start();
  // Stops serving and waits for the server thread.
  void Stop();
  // Waits until the server has stopped by itself (lifetime or connection count).
  void Wait();
  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Changes (or adds) a scripted command answer while the server runs.
  void SetCommand(const std::string& path, FakeCameraConfig::Command command);
  // Request lines received so far.
  std::vector<std::string> Requests() const;
  int64_t BodyBytesSent() const { return bodyBytesSent_.load(); }
  // True once the server has stopped serving (by itself or by Stop).
  bool Finished() const { return finished_.load(); }

  // The reply to "/get_file" of a capture file as the camera builds it;
  // false with the camera's error text when it cannot be served.
  static bool BuildFileReply(const std::string& path, bool onlyPreview, std::string* reply, std::string* error);

private:
  void Serve();
  void ServeConnections();
  void ServeConnection(int client);
  bool ScriptedCommand(const std::string& path, FakeCameraConfig::Command* command) const;
  void SendText(int client, int status, const std::string& reason, const std::string& body,
                int64_t announced = -1);
  // A scripted command's answer, trickled when it says so.
  void SendCommand(int client, const FakeCameraConfig::Command& command);
  void SendFile(int client, const std::string& bytes);
  bool SendBody(int client, const char* data, int64_t count);
  bool Stopping() const;
  // The reply of one capture, built once.
  bool FileReply(const std::string& path, bool onlyPreview, const std::string** reply, std::string* error);
  // Sleeps until the server is asked to stop or its lifetime ends.
  void Linger();

  FakeCameraConfig config_;
  int listener_ = -1;
  int backlogFiller_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> bodyBytesSent_{0};
  std::atomic<bool> finished_{false};
  int64_t deadlineMs_ = 0;
  mutable std::mutex lock_;
  std::vector<std::string> requests_;
  std::map<std::pair<std::string, bool>, std::string> replies_;  // server thread only (after Start)
};

// Parses a fault name of the command line ("none", "drip", "close", "reset",
// "silent-body", "length", "no-length", "error", "cut-header", "no-code",
// "silent", "reset-unread", "no-accept", "endless-header").
bool ParseFakeCameraFault(const std::string& name, FakeCameraConfig::Fault* fault);
