// The access check of the local API: a random six-letter folder name that
// every request path must begin with. A peer that keeps guessing wrong
// names is refused for a while, so that the name cannot be found by trying.
// Only distinct wrong names count: a page left open from an earlier run
// repeats its one stale name, which tells nothing new about the right one,
// and so never gets its address refused.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

class SubDirGuard {
public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Distinct wrong names a peer may try in a minute; the one that reaches
  // this count has the peer refused for a minute.
  static constexpr int kMissesPerMinute = 20;

  // clock: the time source (tests script it); the steady clock by default.
  explicit SubDirGuard(Clock clock = Clock());

  // Six letters 'a' to 'z' from the system's random source: the name is the
  // only access check of the API, so it must not be guessable.
  static std::string MakeSubDir();

  // Compared in constant time: every byte is looked at whatever differs.
  static bool Matches(const std::string& subDir, const std::string& candidate);

  // Counts the wrong name candidate from the peer, unless the peer tried
  // that name already in the current minute (empty peer: not counted).
  void CountMiss(const std::string& peer, const std::string& candidate);
  // True when the peer is refused for now.
  bool PeerBlocked(const std::string& peer);
  // The peers remembered now: those whose window or refusal may still
  // count, as of the last miss.
  size_t RememberedPeers();
  // The remembered peers looked at so far to find those to forget: the
  // work of the misses, which must not grow with the peers remembered.
  size_t PeersLookedAt();

private:
  using TimePoint = std::chrono::steady_clock::time_point;
  // The peers by the time they are remembered until, soonest first.
  using Expiries = std::multimap<TimePoint, std::string>;
  struct Misses {
    std::set<std::string> names;  // the distinct wrong names of the window
    TimePoint windowStart, blockedUntil;
    Expiries::iterator expiry;  // the peer's place in expiries_
  };
  // The last moment at which the peer's window or its refusal still holds.
  static TimePoint KeptUntil(const Misses& misses);
  // Forgets the peers whose window and refusal are both over: only those at
  // the front of expiries_ are looked at, however many are remembered.
  void DropExpired(TimePoint now);
  // Puts the peer in expiries_ at its KeptUntil.
  void Reorder(const std::string& peer, Misses& misses);

  Clock clock_;
  std::mutex lock_;
  // Ordered, not hashed: addresses a peer picks cannot pile up in one bucket.
  std::map<std::string, Misses> misses_;
  Expiries expiries_;  // every peer of misses_ once
  size_t lookedAt_ = 0;
};
