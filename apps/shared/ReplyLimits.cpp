#include "apps/shared/ReplyLimits.h"

#include <QElapsedTimer>
#include <QNetworkReply>
#include <QTimer>
#include <QVariant>

#include <algorithm>
#include <limits>

namespace replylimits {

namespace {

constexpr const char* kCutProperty = "replyLimitsCut";

class Watcher : public QObject {
public:
  Watcher(QNetworkReply* reply, const Bounds& bounds) : QObject(reply), reply_(reply), bounds_(bounds) {
    since_.start();
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, [this] { Check(); });
    connect(reply, &QNetworkReply::metaDataChanged, this, [this] {
      const QVariant length = reply_->header(QNetworkRequest::ContentLengthHeader);
      if (length.isValid()) announced_ = std::max<qint64>(0, length.toLongLong());
      Check();
    });
    connect(reply, &QNetworkReply::downloadProgress, this, [this](qint64 received, qint64 total) {
      received_ = received;
      if (total > 0) announced_ = std::max(announced_, total);
      Check();
    });
    connect(reply, &QNetworkReply::finished, this, [this] { timer_.stop(); });
    Check();
  }

private:
  // The deadline in ms from the request on; max when there is none.
  qint64 DeadlineMs() const {
    if (bounds_.timeoutMs <= 0) return std::numeric_limits<qint64>::max();
    qint64 ms = bounds_.timeoutMs;
    if (bounds_.minBytesPerSecond > 0)
      ms += (bounds_.sentBytes + std::max(announced_, received_)) * 1000 / bounds_.minBytesPerSecond;
    return ms;
  }

  void Check() {
    if (reply_->isFinished() || cut_ != Cut::kNone) return;
    const qint64 most = std::max(announced_, received_);
    if (bounds_.maxBytes > 0 && most > bounds_.maxBytes) return Abort(Cut::kTooLarge);
    // More than the reply announced is no longer the reply announced.
    if (announced_ > 0 && received_ > announced_) return Abort(Cut::kTooLarge);
    const qint64 deadline = DeadlineMs();
    if (deadline == std::numeric_limits<qint64>::max()) return;
    const qint64 left = deadline - since_.elapsed();
    if (left <= 0) return Abort(Cut::kTooSlow);
    timer_.start(static_cast<int>(std::min<qint64>(left, std::numeric_limits<int>::max())));
  }

  void Abort(Cut cut) {
    cut_ = cut;
    timer_.stop();
    reply_->setProperty(kCutProperty, static_cast<int>(cut));
    reply_->abort();
  }

  QNetworkReply* reply_;
  Bounds bounds_;
  QElapsedTimer since_;
  QTimer timer_;
  qint64 announced_ = 0, received_ = 0;
  Cut cut_ = Cut::kNone;
};

}  // namespace

void Watch(QNetworkReply* reply, const Bounds& bounds) {
  if (reply) new Watcher(reply, bounds);
}

Cut CutOf(const QNetworkReply* reply) {
  const QVariant cut = reply ? reply->property(kCutProperty) : QVariant();
  return cut.isValid() ? static_cast<Cut>(cut.toInt()) : Cut::kNone;
}

int ErrorOf(const QNetworkReply* reply) {
  switch (CutOf(reply)) {
    case Cut::kTooLarge: return kTooLargeError;
    case Cut::kTooSlow: return QNetworkReply::TimeoutError;
    case Cut::kNone: break;
  }
  return reply ? reply->error() : QNetworkReply::NoError;
}

}  // namespace replylimits
