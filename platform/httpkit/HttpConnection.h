// One client connection on the connection loop's thread. It reads request
// heads (and small bodies) as they arrive, without holding a thread, hands
// each complete request to its owner, and sends the reply the owner hands
// back, its body in bounded chunks as the client takes them. It keeps the
// connection while the client wants it: a new connection may stay silent
// for readTimeout, a request must arrive whole within readTimeout of its
// first byte, a kept connection may wait keepAliveTimeout for its next
// request, and a client may take nothing of a reply for readTimeout. Errors
// are answered with their status, after which the connection closes.
// Internal to the listener.
#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QObject>
#include <QTimer>

#include <functional>
#include <memory>

#include "platform/httpkit/HttpListenerSettings.h"

class QSocketNotifier;

namespace httpkit {

class HttpBodySource;
class HttpRequest;
class HttpResponse;

class HttpConnection : public QObject {
 public:
  struct Events {
    // A complete request arrived: the connection reads nothing more until
    // reply() or refuse().
    std::function<void(HttpConnection*, const HttpRequest&)> request;
    // The connection has closed; the owner deletes it later.
    std::function<void(HttpConnection*)> ended;
  };

  HttpConnection(const HttpListenerSettings& settings, quint64 id, Events events, QObject* parent);
  ~HttpConnection() override;

  // Takes the socket; false (the descriptor closed) when it cannot be used.
  bool open(qintptr descriptor);
  quint64 id() const { return id_; }

  // The answer to the request in service; `failed` when the handler threw
  // (then 500).
  void reply(const HttpResponse& response, bool failed);
  // Answers the request in service with `status` and closes.
  void refuse(int status);
  // Closes at once.
  void close();

  // True while the connection waits for a request, or only closes: it may
  // then be closed to make room.
  bool waiting() const;
  // Milliseconds since the client last sent or took a byte.
  qint64 idleMs() const { return lastActivity_.elapsed(); }

  // Closes a socket descriptor no connection has taken.
  static void closeDescriptor(qintptr descriptor);

 private:
  enum class State { kWaiting, kInService, kSending, kClosing, kLingering, kClosed };

  void onReadable();
  void onWritable();
  bool receive();  // false once the connection has ended
  void process();
  void send(const HttpResponse& response, bool headOnly, bool keepAlive, bool http10Client);
  void flush();
  bool nextChunk();
  void replySent();
  void fail(int status, bool headOnly);
  void startClosing();
  void onTimeout();
  void finish();
  void arm(int ms) { timer_.start(ms); }

  const HttpListenerSettings settings_;
  const quint64 id_;
  const Events events_;
  qintptr fd_ = -1;
  QSocketNotifier* readNotifier_ = nullptr;
  QSocketNotifier* writeNotifier_ = nullptr;
  QHostAddress peer_;
  QTimer timer_;
  QElapsedTimer lastActivity_;
  State state_ = State::kClosed;

  QByteArray input_;
  int parsedSize_ = 0;  // input bytes the head reader has seen without finding a complete head
  qint64 needed_ = 0;   // with a complete head: the bytes of head and body together

  // The request in service.
  bool headOnly_ = false;
  bool keepAlive_ = false;
  bool http10Client_ = false;

  // What goes out: `output_` from `outputSent_` on, then `queued_` (a
  // buffered body), then the rest of the body from `source_`, one chunk at
  // a time.
  QByteArray output_;
  qint64 outputSent_ = 0;
  QByteArray queued_;
  std::shared_ptr<HttpBodySource> source_;
  qint64 sourceLeft_ = 0;
};

}  // namespace httpkit
