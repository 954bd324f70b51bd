// The listener's settings, read from a settings object that is already
// inside the listener's group.
#pragma once

#include <QString>

class QSettings;

namespace httpkit {

struct HttpListenerSettings {
  QString host;                    // "host": an IPv4 or IPv6 address, "localhost", or empty for every address
  int port = 0;                    // "port": 0 binds a free port
  int minThreads = 1;              // "minThreads": worker threads kept while idle
  int maxThreads = 64;             // "maxThreads": requests in service at once; one more gets 503
  int cleanupInterval = 1000;      // "cleanupInterval", ms: how often idle threads above minThreads end
  // "readTimeout", ms: how long a request (head and body) may take to
  // arrive, counted from its first byte; how long a new connection may stay
  // silent; how long a client may take none of a reply that is going out.
  int readTimeout = 10000;
  // "keepAliveTimeout", ms: how long a kept connection may wait for its
  // next request; when absent, readTimeout.
  int keepAliveTimeout = 10000;
  // "maxConnections": connections open at once, over all loops; when one
  // more arrives, of the connections that have sent nothing of a request and
  // are not being answered, the one quiet longest is closed (one of an
  // address over its addressShare first).
  int maxConnections = 512;
  // "connectionLoops": threads that accept connections, read their request
  // heads and send their replies, each for its own connections; 0 (the
  // default) takes one per core the process may run on, at most
  // kMaxAutoLoops.
  int connectionLoops = 0;
  // "sendBufferSize", bytes: the kernel's send buffer of each connection, so
  // that a client that does not read pins at most about twice this much of
  // the kernel's memory; 0 leaves the kernel's own sizing.
  int sendBufferSize = 262144;
  // "addressShare", percent of maxConnections: connections of one address
  // beyond this share are closed first when room must be made.
  int addressShare = 25;
  int maxRequestSize = 16384;      // "maxRequestSize": bytes of a request's head and body together
  int maxMultiPartSize = 1048576;  // "maxMultiPartSize": read, but no multi-part body is taken
  QString sslKeyFile;              // "sslKeyFile": when set the listener refuses to start
  QString sslCertFile;             // "sslCertFile": likewise
  // False when "host" or "port" cannot be used: the listener then refuses to
  // start rather than listen somewhere else.
  bool usable = true;

  // Reads every key; a key that is absent keeps its default. A number that
  // is not one, or out of range, keeps the default with a warning naming the
  // key (for "port" the settings become unusable).
  static HttpListenerSettings read(const QSettings& settings);

  // The loops connectionLoops asks for.
  int loopCount() const;
  // The cores the calling thread may run on.
  static int UsableCores();
  // The connections one address may hold before its own are closed first.
  int addressLimit() const;

  static constexpr int kMaxAutoLoops = 8;
};

}  // namespace httpkit
