#include "platform/httpkit/HttpConnectionLoop.h"

#include <QTcpServer>
#include <QTimer>

#include <memory>
#include <utility>

#include "platform/httpkit/HttpConnection.h"
#include "platform/httpkit/HttpListeningSocket.h"
#include "platform/httpkit/HttpRequest.h"
#include "platform/httpkit/HttpRequestHandler.h"
#include "platform/httpkit/HttpResponse.h"
#include "platform/httpkit/HttpWorkerPool.h"

namespace httpkit {

namespace {

// After a failed accept (out of descriptors, say) the server listens again
// this much later.
constexpr int kAcceptRetryMs = 100;

}  // namespace

class HttpConnectionLoop::Server : public QTcpServer {
 public:
  explicit Server(HttpConnectionLoop* loop) : QTcpServer(loop), loop_(loop) {}

 protected:
  void incomingConnection(qintptr descriptor) override { loop_->incoming(descriptor); }

 private:
  HttpConnectionLoop* const loop_;
};

HttpConnectionLoop::HttpConnectionLoop(const HttpListenerSettings& settings, HttpRequestHandler* handler,
                                       HttpWorkerPool* pool)
    : settings_(settings), handler_(handler), pool_(pool) {}

HttpConnectionLoop::~HttpConnectionLoop() = default;

bool HttpConnectionLoop::listen(const QHostAddress& address, quint16 port, QString* error) {
  server_ = new Server(this);
  // The server stops accepting after an error it takes for lasting; the
  // listener must not stop for good.
  connect(server_, &QTcpServer::acceptError, this, [this](QAbstractSocket::SocketError) {
    qWarning("HttpListener: accepting a connection failed: %s", qPrintable(server_->errorString()));
    QTimer::singleShot(kAcceptRetryMs, server_, [this] { server_->resumeAccepting(); });
  });
  const qintptr descriptor = OpenListeningSocket(address, port, error);
  if (descriptor < 0 || !server_->setSocketDescriptor(descriptor)) {
    if (descriptor >= 0) {
      *error = server_->errorString();
      HttpConnection::closeDescriptor(descriptor);
    }
    delete server_;
    server_ = nullptr;
    return false;
  }
  port_ = server_->serverPort();
  cleanupTimer_ = new QTimer(this);
  connect(cleanupTimer_, &QTimer::timeout, this, [this] { pool_->cleanup(); });
  cleanupTimer_->start(settings_.cleanupInterval);
  return true;
}

QString HttpConnectionLoop::address() const {
  return server_ && server_->isListening() ? server_->serverAddress().toString() : QString();
}

void HttpConnectionLoop::shutdown() {
  delete cleanupTimer_;
  cleanupTimer_ = nullptr;
  delete server_;
  server_ = nullptr;
  port_ = 0;
  connections_.clear();
  open_ = 0;
  // What is left are the connections: open ones and those that ended and
  // wait for their deferred delete.
  const QObjectList connections = children();
  qDeleteAll(connections);
}

void HttpConnectionLoop::incoming(qintptr descriptor) {
  ++accepted_;
  if (static_cast<int>(connections_.size()) >= settings_.maxConnections && !makeRoom()) {
    ++refused_;
    HttpConnection::closeDescriptor(descriptor);
    return;
  }
  HttpConnection::Events events;
  events.request = [this](HttpConnection* c, const HttpRequest& request) { dispatch(c, request); };
  events.ended = [this](HttpConnection* c) { ended(c); };
  auto connection = std::make_unique<HttpConnection>(settings_, nextId_++, std::move(events), this);
  if (!connection->open(descriptor)) return;
  connections_.emplace(connection->id(), connection.get());
  open_ = static_cast<int>(connections_.size());
  connection.release();
}

bool HttpConnectionLoop::makeRoom() {
  HttpConnection* idlest = nullptr;
  for (const auto& entry : connections_) {
    HttpConnection* c = entry.second;
    if (c->waiting() && (!idlest || c->idleMs() > idlest->idleMs())) idlest = c;
  }
  if (!idlest) return false;
  idlest->close();
  return true;
}

void HttpConnectionLoop::dispatch(HttpConnection* connection, const HttpRequest& request) {
  const quint64 id = connection->id();
  auto shared = std::make_shared<HttpRequest>(request);
  auto response = std::make_shared<HttpResponse>();
  auto failed = std::make_shared<bool>(false);
  HttpRequestHandler* handler = handler_;
  const bool started = pool_->run(
      [handler, shared, response, failed] {
        try {
          handler->service(*shared, *response);
        } catch (...) {
          *failed = true;
        }
      },
      [this, id, response, failed] {
        // The loop outlives every job: the listener stops the pool first.
        QMetaObject::invokeMethod(
            this, [this, id, response, failed] { deliver(id, *response, *failed); }, Qt::QueuedConnection);
      });
  if (started) return;
  ++refused_;
  connection->refuse(503);
}

void HttpConnectionLoop::deliver(quint64 id, const HttpResponse& response, bool failed) {
  const auto found = connections_.find(id);
  if (found != connections_.end()) found->second->reply(response, failed);
}

void HttpConnectionLoop::ended(HttpConnection* connection) {
  connections_.erase(connection->id());
  open_ = static_cast<int>(connections_.size());
  connection->deleteLater();
}

}  // namespace httpkit
