// The floor the stitch benchmarks compare against: bare TurboJPEG decodes of
// a set of JPEGs to planar YUV, spread over a number of threads, and the
// container a stitch wrote into a folder.
#pragma once

#include <turbojpeg.h>

#include <atomic>
#include <filesystem>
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

}  // namespace benchsupport
