#include "apps/shared/ReplyLimits.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>
#include <QVariant>

#include <algorithm>
#include <limits>

namespace replylimits {

namespace {

constexpr const char* kCutProperty = "replyLimitsCut";
constexpr const char* kWatcherName = "replyLimitsWatcher";
// What Qt may read past the cap, so that a body passing it is seen to.
constexpr qint64 kReadAheadMargin = 1 << 16;

class Watcher : public QObject {
public:
  const Bounds& bounds() const { return bounds_; }

  Watcher(QNetworkReply* reply, const Bounds& bounds)
      : QObject(reply), reply_(reply), bounds_(bounds), rate_(bounds.rate, 0) {
    setObjectName(kWatcherName);
    since_.start();
    // The rate is watched while the request's body goes out and from the
    // reply's header on; between them the peer may think as long as the
    // program's silence limit lets it.
    const QNetworkAccessManager::Operation operation = reply->operation();
    timing_ = operation == QNetworkAccessManager::PostOperation || operation == QNetworkAccessManager::PutOperation;
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, [this] { Check(); });
    connect(reply, &QNetworkReply::metaDataChanged, this, [this] {
      const QVariant length = reply_->header(QNetworkRequest::ContentLengthHeader);
      if (length.isValid()) announced_ = std::max<qint64>(0, length.toLongLong());
      BeginReply();
      Check();
    });
    connect(reply, &QNetworkReply::downloadProgress, this, [this](qint64 received, qint64 total) {
      if (received > 0) BeginReply();
      rate_.Add(received - reported_, since_.elapsed());
      reported_ = std::max(reported_, received);
      received_ = std::max(received_, received);
      if (total > 0) announced_ = std::max(announced_, total);
      Check();
    });
    // Progress comes at most every 100 ms, and not at all while Qt's read
    // buffer is full: what the buffer holds is counted as it arrives.
    connect(reply, &QNetworkReply::readyRead, this, [this] {
      received_ = std::max(received_, reply_->bytesAvailable());
      Check();
    });
    connect(reply, &QNetworkReply::uploadProgress, this, [this](qint64 sent, qint64 total) {
      rate_.Add(sent - sent_, since_.elapsed());
      sent_ = std::max(sent_, sent);
      // All of it handed over: what the network still carries of it, and
      // the peer's work on it, come before the reply.
      if (!replying_ && sent >= total) timing_ = false;
      Check();
    });
    connect(reply, &QNetworkReply::finished, this, [this] { timer_.stop(); });
    Check();
  }

private:
  // The reply has begun: its own window starts.
  void BeginReply() {
    if (replying_) return;
    replying_ = timing_ = true;
    rate_ = RateWindow(bounds_.rate, since_.elapsed());
  }

  void Check() {
    if (reply_->isFinished() || cut_ != Cut::kNone) return;
    const qint64 most = std::max(announced_, received_);
    if (bounds_.maxBytes > 0 && most > bounds_.maxBytes) return Abort(Cut::kTooLarge);
    // More than the reply announced is no longer the reply announced.
    if (announced_ > 0 && received_ > announced_) return Abort(Cut::kTooLarge);
    const qint64 floorEnd = timing_ ? rate_.CutAtMs() : RateWindow::kNever;
    const bool wholeFirst = bounds_.timeoutMs > 0 && bounds_.timeoutMs <= floorEnd;
    const qint64 end = wholeFirst ? bounds_.timeoutMs : floorEnd;
    if (end == RateWindow::kNever) return;
    const qint64 left = end - since_.elapsed();
    if (left <= 0) return Abort(wholeFirst ? Cut::kTimedOut : Cut::kTooSlow);
    timer_.start(static_cast<int>(std::min<qint64>(left, std::numeric_limits<int>::max())));
  }

public:
  void Abort(Cut cut) {
    if (reply_->isFinished() || cut_ != Cut::kNone) return;
    cut_ = cut;
    timer_.stop();
    reply_->setProperty(kCutProperty, static_cast<int>(cut));
    reply_->abort();
  }

private:
  QNetworkReply* reply_;
  Bounds bounds_;
  QElapsedTimer since_;
  QTimer timer_;
  RateWindow rate_;
  qint64 announced_ = 0, received_ = 0, sent_ = 0;
  qint64 reported_ = 0;    // received, as the progress said it (the rate's count)
  bool timing_ = false;    // the rate counts now
  bool replying_ = false;  // the reply's header has come
  Cut cut_ = Cut::kNone;
};

}  // namespace

qint64 ReadBufferBytes(const Bounds& bounds) {
  qint64 held = bounds.maxBytes;
  if (bounds.readAheadBytes > 0) held = held > 0 ? std::min(held, bounds.readAheadBytes) : bounds.readAheadBytes;
  // Qt's network thread keeps part of what it may read ahead to itself
  // until the reply has room: twice the cap lets the reply itself hold more
  // than the cap, so that a body passing it is seen to.
  return held > 0 ? 2 * held + kReadAheadMargin : 0;
}

void Watch(QNetworkReply* reply, const Bounds& bounds) {
  if (!reply) return;
  reply->setReadBufferSize(ReadBufferBytes(bounds));
  new Watcher(reply, bounds);
}

Cut CutOf(const QNetworkReply* reply) {
  const QVariant cut = reply ? reply->property(kCutProperty) : QVariant();
  return cut.isValid() ? static_cast<Cut>(cut.toInt()) : Cut::kNone;
}

namespace {

// The watcher of reply (its child of that name); null when it has none.
Watcher* WatcherOf(const QNetworkReply* reply) {
  QObject* child = reply ? reply->findChild<QObject*>(kWatcherName, Qt::FindDirectChildrenOnly) : nullptr;
  return static_cast<Watcher*>(child);
}

}  // namespace

Bounds BoundsOf(const QNetworkReply* reply) {
  const Watcher* watcher = WatcherOf(reply);
  return watcher ? watcher->bounds() : Bounds{0, 0, RateFloor{0, 0}, 0};
}

void Cancel(QNetworkReply* reply) {
  if (!reply) return;
  if (Watcher* watcher = WatcherOf(reply)) {
    watcher->Abort(Cut::kCancelled);
    return;
  }
  reply->setProperty(kCutProperty, static_cast<int>(Cut::kCancelled));
  reply->abort();
}

int ErrorOf(const QNetworkReply* reply) {
  switch (CutOf(reply)) {
    case Cut::kTooLarge: return kTooLargeError;
    case Cut::kTooSlow:
    case Cut::kTimedOut: return QNetworkReply::TimeoutError;
    case Cut::kCancelled: return QNetworkReply::OperationCanceledError;
    case Cut::kNone: break;
  }
  return reply ? reply->error() : QNetworkReply::NoError;
}

}  // namespace replylimits
