// The access check of the local API: a random six-letter folder name that
// every request path must begin with. A peer that keeps guessing wrong
// names is refused for a while, so that the name cannot be found by trying.
// Only distinct wrong names count: a page left open from an earlier run
// repeats its one stale name, which tells nothing new about the right one,
// and so never gets its address refused.
#pragma once

#include <chrono>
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

private:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Misses {
    std::set<std::string> names;  // the distinct wrong names of the window
    TimePoint windowStart, blockedUntil;
  };
  // Forgets the peers whose window and refusal are both over.
  void DropExpired(TimePoint now);

  Clock clock_;
  std::mutex lock_;
  std::map<std::string, Misses> misses_;
};
