/*
 * Turns configured addresses, raw reply bytes and failure codes into values and messages the
 * desktop programs can use. Reply bytes become text, the text is split into lines, and the login
 * reader classifies those lines. Failures take a separate path: a reply's recorded cut and its
 * bounds choose the wording first, and plain codes are the fallback. Nothing is kept between
 * calls.
 */
#include "apps/shared/ServiceReply.h"

#include <QHostAddress>
#include <QNetworkReply>

#include "apps/shared/ReplyLimits.h"

namespace servicereply {

QString BaseAddress(const QString& configured) {
  const QString trimmed = configured.trimmed();
  QUrl url = QUrl::fromUserInput(trimmed);
  if (!url.isValid() || url.host().isEmpty()) return QString();
  // A host name is not looked up here: it gives a null address, which is not loopback, so
  // "localhost" needs its own comparison.
  const QHostAddress host(url.host());
  const bool loopback = host.isLoopback() || url.host().compare("localhost", Qt::CaseInsensitive) == 0;
  if (!loopback || url.scheme() != "http") {
    // Port 80 belongs to plain HTTP; kept, it would send the HTTPS request there. With -1 the
    // scheme's default applies, while another explicit port such as 8080 stays.
    if (!loopback && url.port() == 80) url.setPort(-1);
    url.setScheme("https");
  }
  // Rebuilding from three parts drops any path, query, fragment and user name that the configured
  // address carried.
  QUrl base;
  base.setScheme(url.scheme());
  base.setHost(url.host());
  base.setPort(url.port());
  return base.toString(QUrl::FullyEncoded);
}

QString ReplyText(const QByteArray& bytes, bool utf8) {
  const int end = bytes.indexOf('\0');
  const QByteArray text = end < 0 ? bytes : bytes.left(end);
  return utf8 ? QString::fromUtf8(text) : QString::fromLatin1(text);
}

QStringList ReplyLines(const QString& text) { return text.split("\r\n"); }

LoginReply ReadLoginReply(const QString& text) {
  LoginReply reply;
  if (text.startsWith("OK")) {
    const QStringList lines = ReplyLines(text);
    // A final CR LF adds an empty last piece, so seven ended lines count as 8. The check also
    // keeps lines[1] in range.
    if (lines.size() < 8) {
      reply.kind = LoginReply::kTooFewLines;
    } else {
      reply.kind = LoginReply::kToken;
      reply.token = lines[1];
    }
  } else if (text.startsWith("ER")) {
    // The number stands from the fourth character to the end of the first
    // line; none (or no number) reads as 0, and so does a negative count.
    const QString number = ReplyLines(text).front().mid(3);
    bool ok = false;
    const int n = number.toInt(&ok);
    // "ER 3" gives 3 attempts and a wrong password, "ER 11" an unknown e-mail; a number too large
    // for an int fails to convert and gives 0.
    reply.attempts = ok && n > 0 ? n : 0;
    reply.kind = reply.attempts >= 11 ? LoginReply::kUnknownEmail : LoginReply::kWrongPassword;
  }
  return reply;
}

QString FailureText(int httpStatus, int networkError) {
  if (httpStatus > 0) return QString("HTTP status %1").arg(httpStatus);
  // Compared as an int: the code may come from anywhere.
  switch (networkError) {
    case QNetworkReply::ConnectionRefusedError:
      return "connection refused";
    case QNetworkReply::RemoteHostClosedError:
      return "connection closed by the server";
    case QNetworkReply::HostNotFoundError:
      return "host not found";
    case QNetworkReply::TimeoutError:
    case QNetworkReply::OperationCanceledError:
      return "the request timed out";
    case QNetworkReply::SslHandshakeFailedError:
      return "secure connection failed";
    case replylimits::kTooLargeError:
      return "the reply was too large";
    case QNetworkReply::NoError:
      return "no answer";
    default:
      return QString("network error %1").arg(networkError);
  }
}

namespace {

// Milliseconds as seconds: "30", "0.6".
QString Seconds(qint64 ms) { return QString::number(static_cast<double>(ms) / 1000.0, 'g', 6); }

}  // namespace

QString RateFloorText(qint64 minBytes, qint64 windowMs) {
  return QString("fewer than %1 bytes in the last %2 s").arg(minBytes).arg(Seconds(windowMs));
}

QString FailureText(int httpStatus, const QNetworkReply* reply) {
  if (httpStatus > 0 || !reply) return FailureText(httpStatus, replylimits::ErrorOf(reply));
  const replylimits::Bounds bounds = replylimits::BoundsOf(reply);
  // The cut is asked for before the reply's own error, because an aborted reply reports a
  // cancelled operation whatever rule ended it.
  switch (replylimits::CutOf(reply)) {
    case replylimits::Cut::kTooSlow:
      return "the transfer was too slow: " + RateFloorText(bounds.rate.minBytes, bounds.rate.windowMs);
    case replylimits::Cut::kTimedOut:
      return "the request timed out: it took longer than " + Seconds(bounds.timeoutMs) + " s";
    case replylimits::Cut::kCancelled: return "the request was cancelled";
    case replylimits::Cut::kTooLarge: return FailureText(httpStatus, replylimits::kTooLargeError);
    case replylimits::Cut::kNone: break;
  }
  // Qt ends a request whose transfer time-out passed as it ends one the
  // program aborts: without a time-out, an abort.
  if (reply->error() == QNetworkReply::OperationCanceledError) {
    // A transfer time-out of 30000 gives "no data for 30 s"; 0 means none was set, so only an
    // abort remains.
    const int silenceMs = reply->request().transferTimeout();
    return silenceMs > 0 ? "the request timed out: no data for " + Seconds(silenceMs) + " s"
                         : QString("the request was cancelled");
  }
  return FailureText(httpStatus, replylimits::ErrorOf(reply));
}

}  // namespace servicereply
