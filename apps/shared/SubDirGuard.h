// The access check of the local API: a random six-letter folder name that
// every request path must begin with. A peer that keeps guessing wrong
// names is refused for a while, so that the name cannot be found by trying.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

class SubDirGuard {
public:
  // Wrong-SubDir requests a peer may make in a minute before it is refused
  // for a minute.
  static constexpr int kMissesPerMinute = 20;

  // Six letters 'a' to 'z' from the system's random source: the name is the
  // only access check of the API, so it must not be guessable.
  static std::string MakeSubDir();

  // Compared in constant time: every byte is looked at whatever differs.
  static bool Matches(const std::string& subDir, const std::string& candidate);

  // Counts one wrong name from the peer (empty peer: not counted).
  void CountMiss(const std::string& peer);
  // True when the peer is refused for now.
  bool PeerBlocked(const std::string& peer);

private:
  struct Misses {
    int count = 0;
    std::chrono::steady_clock::time_point windowStart, blockedUntil;
  };
  std::mutex lock_;
  std::map<std::string, Misses> misses_;
};
