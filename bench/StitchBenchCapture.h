// What the whole-stitch benchmarks share: a kept rendered capture written
// into a folder of the benchmark's own with the JPEGs the job decodes, the
// floor they compare against (bare TurboJPEG decodes of those JPEGs to
// planar YUV, spread over a number of threads) and the container a stitch
// wrote into the folder.
#pragma once

#include <turbojpeg.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "stitch/core/RawFileReader.h"
#include "tests/support/StitchableCapture.h"

namespace benchsupport {

// The rendered capture of a scene as "<folder><name>.ori" and the preview and
// full-size JPEGs of the given exposures; ok is false when anything failed.
// The folder is removed at the end.
struct StitchBenchCapture {
  std::string folder;
  std::vector<testsupport::Bytes> jpegs;
  bool ok = false;

  StitchBenchCapture(const std::string& tag, testsupport::SyntheticSceneKind kind, const std::string& name,
                     const std::vector<int>& exposures) {
    const char* tmp = std::getenv("TMPDIR");
    folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + tag + "-" + std::to_string(getpid()) + "/";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    testsupport::Bytes bytes;
    testsupport::SyntheticTruth truth;
    if (ec || !testsupport::RenderedCapture(kind, &bytes, &truth)) return;
    const std::string path = folder + name + ".ori";
    {
      std::ofstream out(path, std::ios::binary);
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      ok = static_cast<bool>(out);
    }
    RawFileReader reader;
    reader.SetFileSource(path.c_str());
    if (!ok || reader.ReadRawFile() < 0) {
      ok = false;
      return;
    }
    for (int kind = 1; kind <= 2; ++kind)
      for (int lens = 0; lens < kOriLensCount; ++lens)
        for (int e : exposures) {
          const int size = reader.GetJpgFileSize(kind, lens, e);
          testsupport::Bytes jpeg(static_cast<size_t>(size > 0 ? size : 0));
          if (jpeg.empty() || !reader.GetJpgFile(jpeg.data(), kind, lens, e)) ok = false;
          jpegs.push_back(std::move(jpeg));
        }
  }
  ~StitchBenchCapture() {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    if (ec) std::fprintf(stderr, "could not remove %s\n", folder.c_str());
  }
  StitchBenchCapture(const StitchBenchCapture&) = delete;
  StitchBenchCapture& operator=(const StitchBenchCapture&) = delete;
};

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
