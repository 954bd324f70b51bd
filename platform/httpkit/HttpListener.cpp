#include "platform/httpkit/HttpListener.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QSettings>
#include <QTcpServer>
#include <QTimer>

#include <algorithm>

#include "platform/httpkit/HttpConnection.h"
#include "platform/httpkit/HttpConnectionPool.h"

namespace httpkit {

namespace {

// 503 replies going out at once; past this a surplus connection is closed
// without one.
constexpr size_t kMaxRefusing = 64;

}  // namespace

class HttpListener::Server : public QTcpServer {
 public:
  explicit Server(HttpListener* listener) : listener_(listener) {}

 protected:
  void incomingConnection(qintptr descriptor) override { listener_->incoming(descriptor); }

 private:
  HttpListener* const listener_;
};

HttpListener::HttpListener(const QSettings* settings, HttpRequestHandler* requestHandler, QObject* parent)
    : QObject(parent),
      settings_(settings ? HttpListenerSettings::read(*settings) : HttpListenerSettings()),
      handler_(requestHandler),
      server_(std::make_unique<Server>(this)),
      pool_(std::make_unique<HttpConnectionPool>(settings_, requestHandler)),
      cleanupTimer_(new QTimer(this)) {
  connect(cleanupTimer_, &QTimer::timeout, this, [this] { pool_->cleanup(); });
  if (QCoreApplication* app = QCoreApplication::instance())
    connect(app, &QCoreApplication::aboutToQuit, this, &HttpListener::close);
  listen();
}

HttpListener::~HttpListener() { close(); }

void HttpListener::listen() {
  if (!settings_.sslKeyFile.isEmpty() || !settings_.sslCertFile.isEmpty()) {
    qWarning("HttpListener: sslKeyFile or sslCertFile is set, but this listener serves plain HTTP only: not listening");
    return;
  }
  if (!settings_.usable || !handler_) {
    qWarning("HttpListener: no usable host, port or request handler: not listening");
    return;
  }
  QHostAddress address(QHostAddress::Any);
  if (settings_.host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
    address = QHostAddress(QHostAddress::LocalHost);
  else if (!settings_.host.isEmpty())
    address = QHostAddress(settings_.host);
  pool_->start();
  if (!server_->listen(address, static_cast<quint16>(settings_.port))) {
    qWarning("HttpListener: cannot listen on %s port %d: %s", qPrintable(address.toString()), settings_.port,
             qPrintable(server_->errorString()));
    pool_->stop();
    return;
  }
  port_ = server_->serverPort();
  listening_ = true;
  cleanupTimer_->start(settings_.cleanupInterval);
}

void HttpListener::incoming(qintptr descriptor) {
  ++accepted_;
  if (pool_->dispatch(descriptor)) return;
  ++refused_;
  if (refusals_.size() >= kMaxRefusing) {
    HttpConnection::closeDescriptor(descriptor);
    return;
  }
  auto* refusal = new HttpConnection(settings_, nullptr, [this](HttpConnection* done) {
    refusals_.erase(std::remove(refusals_.begin(), refusals_.end(), done), refusals_.end());
    done->deleteLater();
  });
  refusals_.push_back(refusal);
  refusal->refuse(descriptor, 503);
}

void HttpListener::close() {
  cleanupTimer_->stop();
  if (server_->isListening()) server_->close();
  listening_ = false;
  port_ = 0;
  pool_->stop();
  std::vector<HttpConnection*> refusals;
  refusals.swap(refusals_);
  qDeleteAll(refusals);
}

QString HttpListener::address() const {
  return server_->isListening() ? server_->serverAddress().toString() : QString();
}

int HttpListener::threadCount() const { return pool_->threadCount(); }

int HttpListener::busyThreadCount() const { return pool_->busyCount(); }

}  // namespace httpkit
