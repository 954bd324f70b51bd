#include "platform/httpkit/HttpConnectionCensus.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "platform/httpkit/HttpConnectionLoop.h"

namespace httpkit {

namespace {

// Connections found busy (a request waiting in the kernel) before the
// choice gives up.
constexpr int kChoices = 8;

}  // namespace

HttpPeerKey HttpPeerKey::of(const sockaddr* address) {
  HttpPeerKey key;
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    key.bytes[10] = 0xff;
    key.bytes[11] = 0xff;
    std::memcpy(&key.bytes[12], &in->sin_addr, 4);
  } else if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    std::memcpy(key.bytes.data(), &in6->sin6_addr, 16);
  }
  return key;
}

size_t HttpPeerKeyHash::operator()(const HttpPeerKey& key) const {
  return std::hash<std::string_view>()(
      std::string_view(reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size()));
}

HttpConnectionCensus::HttpConnectionCensus(const HttpListenerSettings& settings, int cap)
    : cap_(std::max(1, cap)),
      addressLimit_(std::max(1, static_cast<int>(static_cast<qint64>(cap_) * settings.addressShare / 100))) {}

bool HttpConnectionCensus::admit(const HttpPeerKey& peer) {
  ++accepted_;
  {
    std::lock_guard<std::mutex> room(roomMutex_);
    if (open_.load() - condemned_.load() >= cap_ && !makeRoom()) {
      ++refused_;
      return false;
    }
    ++open_;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  ++perAddress_[peer];
  return true;
}

HttpConnectionLoop* HttpConnectionCensus::lightest(HttpConnectionLoop* self, int margin) const {
  HttpConnectionLoop* best = self;
  int fewest = self->load() - margin;
  for (HttpConnectionLoop* loop : loops_) {
    const int load = loop->load();
    if (load < fewest) {
      best = loop;
      fewest = load;
    }
  }
  return best;
}

void HttpConnectionCensus::left(const HttpPeerKey& peer, bool condemned) {
  if (condemned) --condemned_;
  --open_;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = perAddress_.find(peer);
  if (found != perAddress_.end() && --found->second <= 0) perAddress_.erase(found);
}

std::vector<HttpPeerKey> HttpConnectionCensus::overShare() const {
  std::vector<HttpPeerKey> over;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& entry : perAddress_)
    if (entry.second > addressLimit_) over.push_back(entry.first);
  return over;
}

void HttpConnectionCensus::consider(const Candidate& offer, Candidate* best) {
  if (!best->loop || (offer.overShare && !best->overShare) ||
      (offer.overShare == best->overShare && offer.quietSince < best->quietSince))
    *best = offer;
}

bool HttpConnectionCensus::makeRoom() {
  const std::vector<HttpPeerKey> over = overShare();
  std::vector<quint64> passed;
  for (int attempt = 0; attempt < kChoices; ++attempt) {
    Candidate best;
    for (HttpConnectionLoop* loop : loops_) loop->offer(over, passed, &best);
    if (!best.loop) return false;
    // Counted before the connection can see it and leave.
    ++condemned_;
    if (best.loop->condemn(best.id)) return true;
    --condemned_;
    passed.push_back(best.id);
  }
  return false;
}

}  // namespace httpkit
