/*
 * Turns a settings group into the values a listener runs on, and derives two limits from them.
 * read() starts from the struct's defaults and replaces a number only by one that parses and lies
 * in range, so a bad number costs a warning and not the start. Host and port differ: a bad one
 * clears usable, and the rest is still read. loopCount() and addressLimit() work on the fields as
 * they stand at the call.
 */
#include "platform/httpkit/HttpListenerSettings.h"

#include <QHostAddress>
#include <QSettings>
#include <QThread>

#include <sched.h>

#include <algorithm>

namespace httpkit {

namespace {

// False when the key is present but holds no number within [low, high].
bool ReadInt(const QSettings& settings, const char* key, int low, int high, int* value) {
  const QVariant raw = settings.value(QLatin1String(key));
  if (!raw.isValid()) return true;
  bool ok = false;
  // An empty or overflowing text makes toInt() report failure, so it is refused like any other
  // non-number; " 80 " is trimmed and gives 80.
  const int number = raw.toString().trimmed().toInt(&ok);
  if (!ok || number < low || number > high) {
    qWarning("HttpListener: setting \"%s\" is not a number from %d to %d; the default %d is used", key, low, high,
             *value);
    return false;
  }
  *value = number;
  return true;
}

}  // namespace

HttpListenerSettings HttpListenerSettings::read(const QSettings& settings) {
  HttpListenerSettings s;
  s.host = settings.value(QStringLiteral("host")).toString().trimmed();
  // QHostAddress parses address literals and looks up no names, so a host name other than
  // localhost is refused here.
  if (!s.host.isEmpty() && s.host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) != 0 &&
      QHostAddress(s.host).isNull()) {
    qWarning("HttpListener: setting \"host\" is \"%s\", which is not an address: not listening", qPrintable(s.host));
    s.usable = false;
  }
  // No other port is taken in place of one that is not a port.
  const QVariant port = settings.value(QStringLiteral("port"));
  bool portOk = true;
  const int portNumber = port.toString().trimmed().toInt(&portOk);
  // An absent port also fails toInt(), as its text is empty; isValid() keeps that from counting as
  // an error.
  if (port.isValid() && (!portOk || portNumber < 0 || portNumber > 65535)) {
    qWarning("HttpListener: setting \"port\" is \"%s\", which is not a port number from 0 to 65535: not listening",
             qPrintable(port.toString()));
    s.usable = false;
  } else if (port.isValid()) {
    s.port = portNumber;
  }
  constexpr int kHour = 3600 * 1000;
  ReadInt(settings, "maxThreads", 1, 10000, &s.maxThreads);
  ReadInt(settings, "minThreads", 0, 10000, &s.minThreads);
  // Each value is in its own range but the two may cross: minThreads 80 with maxThreads 64 becomes
  // 64.
  if (s.minThreads > s.maxThreads) s.minThreads = s.maxThreads;
  ReadInt(settings, "cleanupInterval", 10, kHour, &s.cleanupInterval);
  ReadInt(settings, "readTimeout", 10, kHour, &s.readTimeout);
  // Must stand between the two reads: ReadInt leaves its target alone when the key is absent or
  // bad, so this value is then the default.
  s.keepAliveTimeout = s.readTimeout;
  ReadInt(settings, "keepAliveTimeout", 10, kHour, &s.keepAliveTimeout);
  ReadInt(settings, "maxConnections", 1, 1000000, &s.maxConnections);
  ReadInt(settings, "connectionLoops", 0, 256, &s.connectionLoops);
  ReadInt(settings, "sendBufferSize", 0, 64 << 20, &s.sendBufferSize);
  if (s.sendBufferSize > 0 && s.sendBufferSize < 4096) s.sendBufferSize = 4096;
  ReadInt(settings, "addressShare", 1, 100, &s.addressShare);
  ReadInt(settings, "maxRequestSize", 256, 1 << 30, &s.maxRequestSize);
  ReadInt(settings, "maxMultiPartSize", 0, 1 << 30, &s.maxMultiPartSize);
  s.sslKeyFile = settings.value(QStringLiteral("sslKeyFile")).toString();
  s.sslCertFile = settings.value(QStringLiteral("sslCertFile")).toString();
  return s;
}

int HttpListenerSettings::loopCount() const {
  if (connectionLoops > 0) return connectionLoops;
  // With 16 usable cores this gives 8; a connectionLoops set explicitly is not held to that cap.
  return std::clamp(UsableCores(), 1, kMaxAutoLoops);
}

int HttpListenerSettings::UsableCores() {
  // The cores this thread may run on (taskset, a container's CPU set):
  // more loops than those only take turns on them, and a reply waits for
  // its loop's turn.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return CPU_COUNT(&set);
  return QThread::idealThreadCount();
}

int HttpListenerSettings::addressLimit() const {
  // 512 connections at 25 percent give 128; 3 at 25 percent round down to 0, which is raised to 1.
  return std::max(1, static_cast<int>(static_cast<qint64>(maxConnections) * addressShare / 100));
}

}  // namespace httpkit
