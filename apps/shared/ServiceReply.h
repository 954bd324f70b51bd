// What the desktop programs share in talking to the maker's web services:
// the base address they send to, the reading of a reply's text and lines,
// the login reply, and the text that tells the user why a request failed.
// Plain functions of the bytes and codes, so that they can be fuzzed.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrl>

class QNetworkReply;

namespace servicereply {

// The base address requests are sent to: scheme and host (and port) of the
// configured address, without a path or a trailing "/". A host other than
// the loopback interface is always spoken to over HTTPS, since the login
// sends the password in its query. An address without a scheme is taken as
// a host name. Empty when the address names no host.
QString BaseAddress(const QString& configured);

// A reply's text: its bytes up to the first zero byte, as Latin-1 (8-bit)
// or as UTF-8.
QString ReplyText(const QByteArray& bytes, bool utf8);
// The text split at every CR LF, empty lines kept.
QStringList ReplyLines(const QString& text);

// What a login reply says.
struct LoginReply {
  enum Kind {
    kToken,          // "OK" and at least 8 lines: line 2 is the token
    kTooFewLines,    // "OK" with fewer lines
    kUnknownEmail,   // "ER n" with n of 11 or more
    kWrongPassword,  // "ER n" with n below 11: n attempts remain today
    kOther,          // anything else: nothing is done
  };
  Kind kind = kOther;
  QString token;
  int attempts = 0;
};
LoginReply ReadLoginReply(const QString& text);

// Why a request failed, for a message: the HTTP status when the service
// answered, else the kind of network failure. Never the request's URL, which
// carries the token or the password in its query.
QString FailureText(int httpStatus, int networkError);

// FailureText for reply (watched by replylimits, or not), naming the rule
// that cut it: the rate floor ("the transfer was too slow: fewer than N
// bytes in the last M s"), the time-out ("the request timed out: no data
// for M s", its request's transfer time-out; "... took longer than M s",
// the whole exchange's), the user ("the request was cancelled").
QString FailureText(int httpStatus, const QNetworkReply* reply);

// The rate floor's words: "fewer than N bytes in the last M s".
QString RateFloorText(qint64 minBytes, qint64 windowMs);

}  // namespace servicereply
