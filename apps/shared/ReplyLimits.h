// How much a peer's reply can make a desktop client read, keep and wait for:
// a cap on the body's bytes and a deadline for the whole exchange, from the
// request on, that grows with the size of the body (the announced one, or
// what has arrived, whichever is more) and of what the request sends. A
// watched reply that passes either is aborted; the caller then sees a failed
// reply and keeps nothing of it.
#pragma once

#include <QtGlobal>

class QNetworkReply;

namespace replylimits {

struct Bounds {
  qint64 maxBytes = 0;       // body bytes at most (announced or received); 0: no cap
  int timeoutMs = 0;         // the exchange's base time; 0: no deadline
  qint64 minBytesPerSecond = 0;  // > 0: each byte sent or received adds its share of a second at this rate
  qint64 sentBytes = 0;      // the request's own body
};

enum class Cut { kNone, kTooLarge, kTooSlow };

// Watches reply until it finishes (the watch is the reply's child).
void Watch(QNetworkReply* reply, const Bounds& bounds);

// Why a watched reply was aborted.
Cut CutOf(const QNetworkReply* reply);

// The network error a caller reports for reply: the reply's own, or for a
// cut reply a time-out (too slow) or kTooLargeError (too large).
constexpr int kTooLargeError = -100;
int ErrorOf(const QNetworkReply* reply);

}  // namespace replylimits
