// The connections of all the loops of one listener, counted together: the
// cap on connections open at once (maxConnections), the share of it one
// address may hold before its connections are the first to go, and the
// choice of the connection closed to make room: never one that has sent a
// request (read, or waiting unread in the kernel) or is in service, but the
// one that has been quiet longest, an address over its share first. Any
// thread. Internal to the listener.
#pragma once

#include <QtGlobal>

#include <array>
#include <atomic>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/httpkit/HttpListenerSettings.h"

struct sockaddr;

namespace httpkit {

class HttpConnectionLoop;

// An IPv4 or IPv6 address, IPv4 as mapped into IPv6.
struct HttpPeerKey {
  std::array<unsigned char, 16> bytes{};
  static HttpPeerKey of(const sockaddr* address);
  bool operator==(const HttpPeerKey& other) const { return bytes == other.bytes; }
};

struct HttpPeerKeyHash {
  size_t operator()(const HttpPeerKey& key) const;
};

class HttpConnectionCensus {
 public:
  // `cap`: the connections admitted at once (maxConnections, or fewer
  // when the descriptors left do not hold that many).
  HttpConnectionCensus(const HttpListenerSettings& settings, int cap);

  // Every loop, before the first connection.
  void addLoop(HttpConnectionLoop* loop) { loops_.push_back(loop); }

  // A connection from `peer` was accepted: true when it may stay (room was
  // made for it when the cap is reached), false when it must be closed at
  // once because every connection open is busy. The cap is looked at and
  // the connection counted in one step, whatever the loops admit at once.
  bool admit(const HttpPeerKey& peer);
  int cap() const { return cap_; }
  // The loop of the fewest connections, `self` when none has more than
  // `margin` fewer: where a connection `self` accepted goes.
  HttpConnectionLoop* lightest(HttpConnectionLoop* self, int margin = 0) const;
  // A connection admitted has closed; `condemned` when it was closed to
  // make room.
  void left(const HttpPeerKey& peer, bool condemned);

  // The addresses that hold more than their share of the cap.
  std::vector<HttpPeerKey> overShare() const;

  quint64 accepted() const { return accepted_.load(); }
  quint64 refused() const { return refused_.load(); }
  void countRefused() { ++refused_; }
  int open() const { return open_.load(); }
  // A number for a new connection, none the same over all loops.
  quint64 nextId() { return ++ids_; }

  // A connection the census may close, as a loop offers it.
  struct Candidate {
    HttpConnectionLoop* loop = nullptr;
    quint64 id = 0;
    qint64 quietSince = 0;  // ms on the loops' clock
    bool overShare = false;
  };
  // Keeps `offer` in `best` when it goes before what `best` holds.
  static void consider(const Candidate& offer, Candidate* best);

 private:
  // With roomMutex_ held.
  bool makeRoom();

  const int cap_;
  const int addressLimit_;
  std::vector<HttpConnectionLoop*> loops_;
  mutable std::mutex mutex_;  // the address counts
  std::unordered_map<HttpPeerKey, int, HttpPeerKeyHash> perAddress_;
  // One admission at a time: the look at the cap, the choice of a
  // connection to close and the count.
  std::mutex roomMutex_;
  std::atomic<int> open_{0};
  std::atomic<int> condemned_{0};  // closed to make room, not yet gone
  std::atomic<quint64> accepted_{0};
  std::atomic<quint64> refused_{0};
  std::atomic<quint64> ids_{0};
};

}  // namespace httpkit
