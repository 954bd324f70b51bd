// One client connection on the thread that owns this object: reads request
// heads, hands GET and HEAD requests to the request handler, sends each reply
// and keeps the connection open while the client wants it and speaks within
// the read time-out. Errors are answered with their status, after which the
// connection closes. Internal to the listener.
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QTimer>

#include <atomic>
#include <functional>

#include "platform/httpkit/HttpListenerSettings.h"

class QTcpSocket;

namespace httpkit {

class HttpRequestHandler;
class HttpResponse;
struct RequestHead;

class HttpConnection : public QObject {
 public:
  // Called on this object's thread when a connection has ended.
  using IdleCallback = std::function<void(HttpConnection*)>;

  HttpConnection(const HttpListenerSettings& settings, HttpRequestHandler* handler, IdleCallback onIdle,
                 QObject* parent = nullptr);
  ~HttpConnection() override;

  // From any thread: the connection `descriptor` is served on this object's
  // thread. A descriptor still waiting when the object ends is closed.
  void post(qintptr descriptor);
  // On this object's thread: answers `status` at once and closes.
  void refuse(qintptr descriptor, int status);

  // Closes a socket descriptor no socket object has taken.
  static void closeDescriptor(qintptr descriptor);

 private:
  enum class State { kIdle, kReading, kWaitingForOutput, kClosing, kLingering };

  bool open(qintptr descriptor);
  void serve(qintptr descriptor);
  void onReadyRead();
  void onBytesWritten();
  void process();
  void answer(const RequestHead& head, const QByteArray& body);
  void send(const HttpResponse& response, bool headOnly, bool keepAlive, bool http10Client);
  void fail(int status, bool headOnly);
  void startClosing();
  void finish();

  const HttpListenerSettings settings_;
  HttpRequestHandler* const handler_;
  const IdleCallback onIdle_;
  std::atomic<qintptr> pending_{-1};
  QTcpSocket* socket_ = nullptr;
  QHostAddress peer_;
  QTimer timer_;
  QByteArray input_;
  int parsedSize_ = 0;  // input bytes the head reader has seen without finding a complete head
  qint64 needed_ = 0;   // with a complete head: the bytes of head and body together
  State state_ = State::kIdle;
};

}  // namespace httpkit
