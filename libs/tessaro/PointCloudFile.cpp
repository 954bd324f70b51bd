/*
 * Packs and unpacks whole files in memory: the input is read completely, run through zlib, and
 * only a finished result goes to WriteCloudFile. A failure at one step skips the steps after it,
 * and the two path-level functions return nothing, so a caller can judge the outcome only by the
 * output file.
 */
#include "libs/tessaro/PointCloudFile.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <new>

#include "common/ReplacingFile.h"

namespace tessaro {

namespace {

constexpr size_t kChunk = 1 << 20;

bool ReadWhole(const std::string& path, std::vector<uint8_t>* data) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  bool ok = true;
  try {
    uint8_t chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) data->insert(data->end(), chunk, chunk + n);
    ok = !std::ferror(f);
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  std::fclose(f);
  return ok;
}

// Needs at least three characters, or the unsigned subtraction wraps; both callers demand four
// first. "scan.tmp" with "cld" gives "scan.cld".
std::string OutputPath(const std::string& path, const char* ending) {
  return path.substr(0, path.size() - 3) + ending;
}

}  // namespace

void WriteCloudFile(const std::string& path, const std::vector<uint8_t>& data) {
  ReplacingFile file(path, path + ".writing");
  if (file.Create() && file.Write(data.data(), data.size())) file.Commit();
}

bool CompressCloudBytes(const std::vector<uint8_t>& in, std::vector<uint8_t>* out) {
  // The cap also keeps the casts to uLong lossless where that type has 32 bits.
  if (in.size() > kMaxCloudFileBytes) return false;
  // compressBound is the worst case, so the buffer cannot be too small; compress2 then overwrites
  // size with the bytes really used and the vector is cut to that.
  uLongf size = compressBound(static_cast<uLong>(in.size()));
  try {
    out->assign(size, 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (compress2(out->data(), &size, in.data(), static_cast<uLong>(in.size()), 7) != Z_OK) return false;
  out->resize(size);
  return true;
}

bool DecompressCloudBytes(const std::vector<uint8_t>& in, std::vector<uint8_t>* out, uint64_t limit) {
  out->clear();
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  bool ok = false;
  try {
    std::vector<uint8_t> chunk(kChunk);
    size_t consumed = 0;
    for (;;) {
      // zlib counts in 32-bit units; feed the input in pieces it can hold.
      if (z.avail_in == 0 && consumed < in.size()) {
        const size_t piece = std::min<size_t>(in.size() - consumed, kChunk);
        z.next_in = const_cast<Bytef*>(in.data() + consumed);
        z.avail_in = static_cast<uInt>(piece);
        consumed += piece;
      }
      z.next_out = chunk.data();
      z.avail_out = static_cast<uInt>(chunk.size());
      const int result = inflate(&z, Z_NO_FLUSH);
      const size_t produced = chunk.size() - z.avail_out;
      // Tested before the insert, so the output never holds more than limit bytes, however far the
      // stream would expand.
      if (out->size() + produced > limit) break;
      out->insert(out->end(), chunk.data(), chunk.data() + produced);
      if (result == Z_STREAM_END) {
        ok = true;
        break;
      }
      if (result != Z_OK && !(result == Z_BUF_ERROR && produced > 0)) break;
      if (produced == 0 && z.avail_in == 0 && consumed >= in.size()) break;  // input ends inside the stream
    }
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  inflateEnd(&z);
  // Swapping with an empty vector also releases the capacity, which clear() would keep.
  if (!ok) std::vector<uint8_t>().swap(*out);
  return ok;
}

void CompressPointCloudFile(const std::string& path) {
  std::vector<uint8_t> in, out;
  if (path.size() < 4 || !ReadWhole(path, &in) || !CompressCloudBytes(in, &out)) return;
  WriteCloudFile(OutputPath(path, "cld"), out);
}

void DecompressPointCloudFile(const std::string& path, uint64_t limit) {
  std::vector<uint8_t> in, out;
  if (path.size() < 4 || !ReadWhole(path, &in) || !DecompressCloudBytes(in, &out, limit)) return;
  WriteCloudFile(OutputPath(path, "tmp"), out);
}

}  // namespace tessaro
