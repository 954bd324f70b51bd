#include "platform/httpkit/HttpListener.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QSettings>

#include "platform/httpkit/HttpConnectionLoop.h"
#include "platform/httpkit/HttpWorkerPool.h"

namespace httpkit {

HttpListener::HttpListener(const QSettings* settings, HttpRequestHandler* requestHandler, QObject* parent)
    : QObject(parent),
      settings_(settings ? HttpListenerSettings::read(*settings) : HttpListenerSettings()),
      handler_(requestHandler),
      pool_(std::make_unique<HttpWorkerPool>(settings_)),
      loop_(std::make_unique<HttpConnectionLoop>(settings_, requestHandler, pool_.get())) {
  loopThread_.setObjectName(QStringLiteral("HttpListener"));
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
  loop_->moveToThread(&loopThread_);
  loopThread_.start();
  bool ok = false;
  QString error;
  QMetaObject::invokeMethod(
      loop_.get(),
      [&] {
        ok = loop_->listen(address, static_cast<quint16>(settings_.port), &error);
        if (ok) address_ = loop_->address();
      },
      Qt::BlockingQueuedConnection);
  if (!ok) {
    qWarning("HttpListener: cannot listen on %s port %d: %s", qPrintable(address.toString()), settings_.port,
             qPrintable(error));
    loopThread_.quit();
    loopThread_.wait();
    pool_->stop();
    return;
  }
  port_ = loop_->port();
  listening_ = true;
}

void HttpListener::close() {
  if (!listening_.exchange(false)) return;
  port_ = 0;
  // No more connections or replies; then the requests in service finish
  // (their replies go nowhere), and the loop ends.
  QMetaObject::invokeMethod(loop_.get(), [this] { loop_->shutdown(); }, Qt::BlockingQueuedConnection);
  pool_->stop();
  loopThread_.quit();
  loopThread_.wait();
}

QString HttpListener::address() const { return listening_.load() ? address_ : QString(); }

int HttpListener::threadCount() const { return pool_->threadCount(); }

int HttpListener::busyThreadCount() const { return pool_->busyCount(); }

int HttpListener::openConnections() const { return loop_->openConnections(); }

quint64 HttpListener::acceptedConnections() const { return loop_->accepted(); }

quint64 HttpListener::refusedConnections() const { return loop_->refused(); }

}  // namespace httpkit
