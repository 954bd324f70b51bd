#include "apps/shared/ServiceReply.h"

#include <QHostAddress>
#include <QNetworkReply>

#include "apps/shared/ReplyLimits.h"

namespace servicereply {

QString BaseAddress(const QString& configured) {
  const QString trimmed = configured.trimmed();
  QUrl url = QUrl::fromUserInput(trimmed);
  if (!url.isValid() || url.host().isEmpty()) return QString();
  const QHostAddress host(url.host());
  const bool loopback = host.isLoopback() || url.host().compare("localhost", Qt::CaseInsensitive) == 0;
  if (!loopback || url.scheme() != "http") {
    if (!loopback && url.port() == 80) url.setPort(-1);
    url.setScheme("https");
  }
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

}  // namespace servicereply
