#include "apps/shared/SubDirGuard.h"

#include <random>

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
  return it != misses_.end() && std::chrono::steady_clock::now() < it->second.blockedUntil;
}

void SubDirGuard::CountMiss(const std::string& peer) {
  if (peer.empty()) return;
  std::lock_guard<std::mutex> lock(lock_);
  const auto now = std::chrono::steady_clock::now();
  Misses& m = misses_[peer];
  if (now - m.windowStart > std::chrono::minutes(1)) {
    m.windowStart = now;
    m.count = 0;
  }
  if (++m.count >= kMissesPerMinute) m.blockedUntil = now + std::chrono::minutes(1);
}
