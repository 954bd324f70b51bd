#include "apps/shared/SubDirGuard.h"

#include <algorithm>
#include <random>

namespace {

// A guess longer than this cannot be the six-letter name; keeping only its
// start bounds what a peer makes the guard hold.
constexpr size_t kNameBytesKept = 32;

constexpr std::chrono::minutes kWindow(1);
constexpr std::chrono::minutes kRefusal(1);

}  // namespace

SubDirGuard::SubDirGuard(Clock clock)
    : clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

std::string SubDirGuard::MakeSubDir() {
  std::random_device source;
  std::uniform_int_distribution<int> letter(0, 25);
  std::string subDir;
  for (int i = 0; i < 6; ++i) subDir += static_cast<char>('a' + letter(source));
  return subDir;
}

bool SubDirGuard::Matches(const std::string& subDir, const std::string& candidate) {
  unsigned diff = candidate.size() == subDir.size() ? 0u : 1u;
  for (size_t i = 0; i < subDir.size(); ++i)
    diff |= static_cast<unsigned char>(subDir[i]) ^ static_cast<unsigned char>(i < candidate.size() ? candidate[i] : 0);
  return diff == 0;
}

bool SubDirGuard::PeerBlocked(const std::string& peer) {
  if (peer.empty()) return false;
  std::lock_guard<std::mutex> lock(lock_);
  auto it = misses_.find(peer);
  return it != misses_.end() && clock_() < it->second.blockedUntil;
}

size_t SubDirGuard::RememberedPeers() {
  std::lock_guard<std::mutex> lock(lock_);
  return misses_.size();
}

size_t SubDirGuard::PeersLookedAt() {
  std::lock_guard<std::mutex> lock(lock_);
  return lookedAt_;
}

void SubDirGuard::CountMiss(const std::string& peer, const std::string& candidate) {
  if (peer.empty()) return;
  std::lock_guard<std::mutex> lock(lock_);
  const TimePoint now = clock_();
  DropExpired(now);
  auto found = misses_.find(peer);
  if (found == misses_.end()) {
    found = misses_.emplace(peer, Misses()).first;
    found->second.windowStart = now;
    found->second.expiry = expiries_.end();
  }
  Misses& m = found->second;
  if (now - m.windowStart > kWindow) {
    m.windowStart = now;
    m.names.clear();
  }
  // A name tried already in this window tells nothing new.
  if (m.names.insert(candidate.substr(0, kNameBytesKept)).second &&
      static_cast<int>(m.names.size()) >= kMissesPerMinute)
    m.blockedUntil = now + kRefusal;
  Reorder(peer, m);
}

SubDirGuard::TimePoint SubDirGuard::KeptUntil(const Misses& misses) {
  // The refusal holds while the time is before blockedUntil, the window
  // up to and at windowStart + kWindow.
  return std::max(misses.windowStart + kWindow, misses.blockedUntil - TimePoint::duration(1));
}

void SubDirGuard::Reorder(const std::string& peer, Misses& misses) {
  const TimePoint until = KeptUntil(misses);
  if (misses.expiry != expiries_.end()) {
    if (misses.expiry->first == until) return;
    expiries_.erase(misses.expiry);
  }
  // Mostly the latest of all: the hint makes that insertion constant time.
  misses.expiry = expiries_.emplace_hint(expiries_.end(), until, peer);
}

void SubDirGuard::DropExpired(TimePoint now) {
  while (!expiries_.empty()) {
    ++lookedAt_;
    if (now <= expiries_.begin()->first) break;
    misses_.erase(expiries_.begin()->second);
    expiries_.erase(expiries_.begin());
  }
}
