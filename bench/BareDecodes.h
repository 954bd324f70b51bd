// The floor the stitch benchmarks compare against: bare TurboJPEG decodes of
// a set of JPEGs to planar YUV, spread over a number of threads, and the
// container a stitch wrote into a folder and a hash of its bytes.
#pragma once

#include <turbojpeg.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace benchsupport {

// Decodes every JPEG of `jpegs`, spread over `threads` threads.
template <typename Bytes>
void DecodeAll(const std::vector<Bytes>& jpegs, int threads) {
  std::atomic<size_t> next{0};
  auto work = [&]() {
    tjhandle h = tjInitDecompress();
    std::vector<unsigned char> yuv;
    for (size_t i; (i = next++) < jpegs.size();) {
      int w, ht, sub, cs;
      const Bytes& j = jpegs[i];
      if (tjDecompressHeader3(h, j.data(), j.size(), &w, &ht, &sub, &cs) != 0) continue;
      yuv.resize(tjBufSizeYUV2(w, 1, ht, sub));
      tjDecompressToYUV2(h, j.data(), j.size(), yuv.data(), w, 1, ht, TJFLAG_ACCURATEDCT);
    }
    tjDestroy(h);
  };
  std::vector<std::thread> pool;
  for (int t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
}

// The container a stitch wrote into folder (named after the capture's date).
inline std::string PanoPath(const std::string& folder) {
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.path().extension() == ".pno") return entry.path().string();
  return std::string();
}

// FNV-1a hash of a file's bytes (0 when it cannot be read): runs that must
// write the same container print the same value.
inline uint64_t FileHash(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return 0;
  uint64_t h = 1469598103934665603ull;
  char buffer[65536];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    for (std::streamsize i = 0; i < in.gcount(); ++i) h = (h ^ static_cast<unsigned char>(buffer[i])) * 1099511628211ull;
    if (!in) break;
  }
  return h;
}

}  // namespace benchsupport
