// How much a peer's reply can make a desktop client read, keep and wait for:
// a cap on the body's bytes, a fixed time for the whole exchange where the
// program has one, and a floor on the transfer rate over a sliding window,
// watched while the request's body goes out (its bytes count) and from the
// reply's header on. No limit grows with a length the peer announces. A watched reply that passes any of
// them is aborted; the caller then sees a failed reply and keeps nothing of
// it. Qt reads no further ahead of the caller than a bounded buffer.
#pragma once

#include <QtGlobal>

#include "apps/shared/RateWindow.h"

class QNetworkReply;

namespace replylimits {

struct Bounds {
  qint64 maxBytes = 0;  // body bytes at most (announced or received); 0: no cap
  int timeoutMs = 0;    // the whole exchange from the request on; 0: no such limit
  RateFloor rate;       // the lowest rate; minBytes 0: none
  // 0: the caller takes the body whole once the reply has finished, and Qt
  // holds at most twice maxBytes and a margin of it. > 0: the caller reads
  // the body as it comes, and Qt holds no more than twice this (and the
  // margin) unread.
  qint64 readAheadBytes = 0;
};

// What aborted a watched reply: its size cap, the rate floor, the time for
// the whole exchange, or the user (Cancel).
enum class Cut { kNone, kTooLarge, kTooSlow, kTimedOut, kCancelled };

// The most Qt holds unread of a reply watched with bounds.
qint64 ReadBufferBytes(const Bounds& bounds);

// Watches reply until it finishes (the watch is the reply's child). Call it
// at once after the request is made, before events are processed.
void Watch(QNetworkReply* reply, const Bounds& bounds);

// Why a watched reply was aborted.
Cut CutOf(const QNetworkReply* reply);
// The bounds reply is watched with; none (zeros) for a reply not watched.
Bounds BoundsOf(const QNetworkReply* reply);

// Aborts reply at the user's asking: its cut says so.
void Cancel(QNetworkReply* reply);

// The network error a caller reports for reply: the reply's own, or for a
// cut reply a time-out (too slow, or the whole time out), kTooLargeError
// (too large) or a cancel (the user's).
constexpr int kTooLargeError = -100;
int ErrorOf(const QNetworkReply* reply);

}  // namespace replylimits
