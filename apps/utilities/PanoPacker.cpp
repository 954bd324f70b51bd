/*
 * Packs one panorama at a time in two calls: StartPack writes the head, builds the level buffers
 * and queues the tile jobs, and FinishPack gathers the encoded tiles into the index and data
 * chunks. Between the two, the workers take jobs from pending, store the encoded bytes in the job
 * itself and report through TaskDone, while the caller polls DoneCount against TaskCount. The
 * mutex guards the queue and the counts, but not the pixels or the encoded bytes, so FinishPack
 * must wait for the last job. Failures in both calls go through Fail, which deletes the temporary
 * file and drops the levels and jobs.
 */
#include "apps/utilities/PanoPacker.h"

#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "apps/shared/utilities/PanoFileReader.h"
#include "apps/utilities/BgrJpeg.h"
#include "apps/utilities/PanoRepair.h"

namespace {

constexpr int kTile = 256;

// Low byte first: 0x73C0 is stored as C0 73.
void PutU16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v & 0xFF));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(v >> (8 * k)));
}

// Six bytes in all; length counts the payload that follows, not these six.
void PutChunkHead(std::vector<uint8_t>& out, uint16_t tag, uint32_t length) {
  PutU16(out, tag);
  PutU32(out, length);
}

// Writes (mode "wb") or appends ("ab") the bytes; true when all of them
// reached the file.
bool WriteAll(const std::string& path, const char* mode, const std::vector<uint8_t>& bytes) {
  std::FILE* file = std::fopen(path.c_str(), mode);
  if (!file) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // fclose stands first in the test so that the file is closed even after a short write, and so
  // that a failed flush counts as a failed write.
  return std::fclose(file) == 0 && written;
}

}  // namespace

// ---------------------------------------------------------------------------

PaintMosaicThread::PaintMosaicThread(PanoPacker& owner)
    : packer(owner),
      tileBuf(new uint8_t[kTileBytes]),
      yuvBuf(new uint8_t[kYuvBytes]),
      jpegBuf(new uint8_t[kJpegBytes]) {}

PaintMosaicThread::~PaintMosaicThread() { TerminateThread(); }

int PaintMosaicThread::Run() {
  while (!stopFlag.load()) {
    MosaicTask* task = packer.PopWaitMosaicTask();
    if (!task) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    Paint(*task);
    // Counted even when the tile did not encode, or the caller's wait would not end; FinishPack
    // finds the failure by its size of 0.
    packer.TaskDone();
  }
  return 0;
}

void PaintMosaicThread::Paint(MosaicTask& task) {
  // Clearing leaves the uncovered part of a partial tile black instead of showing the previous
  // tile. A tile 232 pixels wide starts at pixel 24 of each row.
  std::memset(tileBuf.get(), 0, kTileBytes);
  // Right-aligned: a partial tile carries its pixels at the right end.
  for (int y = 0; y < task.height; ++y)
    std::memcpy(tileBuf.get() + (static_cast<size_t>(y) * kTile + (kTile - task.width)) * 3,
                task.source + static_cast<size_t>(y) * task.stride * 3, static_cast<size_t>(task.width) * 3);
  const int size = SaveJPGBuf(jpegBuf.get(), tileBuf.get(), yuvBuf.get(), kTile, kTile, kQuality, false);
  task.jpeg.reset();
  if (size > 0) {
    task.jpeg.reset(new uint8_t[size]);
    std::memcpy(task.jpeg.get(), jpegBuf.get(), static_cast<size_t>(size));
    task.size = size;
  } else {
    task.size = 0;
  }
}

int PaintMosaicThread::SaveJPGBuf(uint8_t* output, const uint8_t* pixels, uint8_t* yuv, int width, int height,
                                  int quality, bool bottomUp) {
  const long size = bgrjpeg::EncodeBgr(pixels, width, height, TJSAMP_420, quality, bottomUp, yuv, output, kJpegBytes);
  return size > 0 ? static_cast<int>(size) : -1;
}

// ---------------------------------------------------------------------------

PanoPacker::PanoPacker() {
  tasks.reserve(100);
  pending.reserve(100);
  for (int k = 0; k < kWorkers; ++k) threads.emplace_back(new PaintMosaicThread(*this));
  for (auto& t : threads) t->CreateThread();
}

PanoPacker::~PanoPacker() {
  // The workers stop before Clear frees the jobs and level buffers they read.
  for (auto& t : threads) t->TerminateThread();
  threads.clear();
  Clear();
}

int32_t PanoPacker::TaskCount() {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  return taskCount;
}

int32_t PanoPacker::DoneCount() {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  return doneCount;
}

MosaicTask* PanoPacker::PopWaitMosaicTask() {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  if (pending.empty()) return nullptr;
  MosaicTask* task = pending.back();
  pending.pop_back();
  return task;
}

void PanoPacker::TaskDone() {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  ++doneCount;
}

// Must not run while a job is being painted: the worker reads the job and its level buffer without
// the mutex. Swapping with an empty vector gives the memory back, which clear() need not do.
void PanoPacker::Clear() {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  taskCount = 0;
  for (auto& level : levelBuf) std::vector<uint8_t>().swap(level);
  std::fill(std::begin(levelStride), std::end(levelStride), 0);
  tasks.clear();
  pending.clear();
  std::vector<int32_t>().swap(taskIndex);
}

void PanoPacker::RemoveTemporary() {
  if (!tmpPath.empty()) std::remove(tmpPath.c_str());
}

bool PanoPacker::Fail(const std::string& text) {
  // An empty text keeps the message that BuildLevel or LoadJPG has already set.
  if (!text.empty()) message = text;
  RemoveTemporary();
  Clear();
  return false;
}

bool PanoPacker::LoadJPG(uint8_t* buffer, int* width, int* height, const std::string& path, bool bottomUp) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    message = "Can Not Open File: " + path;
    return false;
  }
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    message = "Can Not Open File: " + path;
    return false;
  }
  int w = 0, h = 0;
  if (!bgrjpeg::ReadJpegSize(bytes.data(), bytes.size(), &w, &h)) {
    message = "Read Jpg Header Error: " + path;
    return false;
  }
  // Tested before decoding, because buffer has room for *width x *height pixels and no more. A
  // narrower picture passes, and the caller must then take the returned width as its stride.
  if (w > *width || h != *height) {
    message = "Jpg Size Error: " + path;
    return false;
  }
  std::vector<uint8_t> scratch;
  if (!bgrjpeg::DecodeToBgr(bytes.data(), bytes.size(), w, h, buffer, bottomUp, scratch)) {
    message = "Read Jpg Data Error: " + path;
    return false;
  }
  *width = w;
  *height = h;
  return true;
}

bool PanoPacker::StartPack(const std::string& jpg, const std::string& inf, const std::string& pno) {
  Clear();
  message.clear();
  jpgPath = jpg;
  infPath = inf;
  pnoPath = pno;
  tmpPath.clear();

  {
    utilities::PanoFileReader reader;
    if (reader.OpenPanoFile(infPath.c_str()) != 0) return Fail(infPath + " File Format Error");
    fileInfo = reader.GetPanoramaFileInfo();
    rawHeader = reader.GetRawImageInfo();
  }

  // The head, under a temporary name until the container is complete.
  tmpPath = pnoPath + ".tmp";
  std::vector<uint8_t> head;
  head.reserve(718);
  PutU16(head, 0x73C0);
  PutChunkHead(head, 0xFFD0, sizeof rawHeader);
  // The structs are written as they lie in memory, so their layout is part of the container
  // format.
  head.insert(head.end(), reinterpret_cast<const uint8_t*>(&rawHeader),
              reinterpret_cast<const uint8_t*>(&rawHeader) + sizeof rawHeader);
  PutChunkHead(head, 0xFFD1, sizeof fileInfo);
  head.insert(head.end(), reinterpret_cast<const uint8_t*>(&fileInfo),
              reinterpret_cast<const uint8_t*>(&fileInfo) + sizeof fileInfo);
  if (!WriteAll(tmpPath, "wb", head)) return Fail("Can Not Write File: " + pnoPath);

  const int M = fileInfo.max_zoom_level;
  if (fileInfo.level_width[M] > kMaxTopWidth) return Fail("inf File Error");

  // Each level gets as many slots as the top level has tiles; -1 stays in the slots that have no
  // job, such as those of the levels left out.
  taskIndex.assign(static_cast<size_t>(M + 1) * fileInfo.level_columns[M] * fileInfo.level_rows[M], -1);
  // Top first, since each lower level is averaged from the one two above it: M = 5 builds 5, 3 and
  // 1.
  for (int m = M; m >= 0; m -= 2) {
    if (!BuildLevel(m, m == M)) return Fail("");
    QueueTiles(m);
  }

  // The workers see the jobs from here on, when all the level buffers are complete. The counts
  // change under the same lock, so no finished job can be counted before doneCount returns to 0.
  std::lock_guard<std::recursive_mutex> lock(mutex);
  pending.clear();
  // The workers pop from the back: the last task created goes first.
  for (auto& task : tasks) pending.push_back(task.get());
  taskCount = static_cast<int32_t>(tasks.size());
  doneCount = 0;
  return true;
}

bool PanoPacker::BuildLevel(int m, bool top) {
  const int t = fileInfo.level_width[m];
  const int u = fileInfo.level_height[m];
  const int E = t / 8;
  if (top) {
    const int v = t + 3 * E;
    levelBuf[m].assign(static_cast<size_t>(u) * v * 3, 0);
    int width = v, height = u;
    if (!LoadJPG(levelBuf[m].data(), &width, &height, jpgPath, false)) return false;
    // Any width from the plain panorama's to the extended one's (the Pro
    // edition's extend modes 0, 1 and 2 give t, t + E and t + 3E). A
    // narrower picture has rows shorter than the tiles read, and the
    // extended one's caps must lie inside it.
    if (width < t || (width == v && u < 4 * E)) {
      message = "Jpg Size Error: " + jpgPath;
      return false;
    }
    levelStride[m] = width;
    // Below 8 columns E is 0: v then equals t, and the seam repair would divide by 0.
    if (width == v && t >= 8) {
      // The seam comes first: after the poles, it would mix their repaired rows with the
      // unrepaired continuation.
      RepairExtendedSeam(levelBuf[m].data(), t, u, v);
      RepairExtendedPoles(levelBuf[m].data(), t, u, v);
    }
    return true;
  }

  levelStride[m] = t;
  if (u < 1) return true;
  levelBuf[m].assign(static_cast<size_t>(u) * t * 3, 0);
  const uint8_t* src = levelBuf[m + 2].data();
  const int srcStride = levelStride[m + 2];
  // Sampling is limited by the level's width, not its stride, which keeps the strip and cap images
  // at the right of the top level out of the means.
  const int srcWidth = fileInfo.level_width[m + 2];
  const int srcHeight = fileInfo.level_height[m + 2];
  uint8_t* dst = levelBuf[m].data();
  for (int y = 0; y < u; ++y) {
    // A last row or column without a partner below or to the right is
    // repeated for its mean.
    const int y0 = std::min(2 * y, srcHeight - 1), y1 = std::min(2 * y + 1, srcHeight - 1);
    const uint8_t* r0 = src + static_cast<size_t>(y0) * srcStride * 3;
    const uint8_t* r1 = src + static_cast<size_t>(y1) * srcStride * 3;
    for (int x = 0; x < t; ++x) {
      const int x0 = std::min(2 * x, srcWidth - 1) * 3, x1 = std::min(2 * x + 1, srcWidth - 1) * 3;
      // Adding 2 rounds to the nearest value: 1, 2, 2 and 2 give 9 >> 2 = 2.
      for (int c = 0; c < 3; ++c)
        *dst++ = static_cast<uint8_t>((r0[x0 + c] + r0[x1 + c] + r1[x0 + c] + r1[x1 + c] + 2) >> 2);
    }
  }
  return true;
}

// Tile columns count from the right edge, rows from the top. With t = 1000, column 0 starts at
// pixel 744, and column 3 holds the remaining 232 pixels, starting at pixel 0.
void PanoPacker::QueueTiles(int m) {
  const int M = fileInfo.max_zoom_level;
  const int t = fileInfo.level_width[m];
  const int u = fileInfo.level_height[m];
  const int stride = levelStride[m];
  for (int n = 0; n < fileInfo.level_rows[m]; ++n)
    for (int i = 0; i < fileInfo.level_columns[m]; ++i) {
      const int h = std::max(0, std::min(u - kTile * n, kTile));
      const int w = std::max(0, std::min(t - kTile * i, kTile));
      // With 4 rows and 8 columns at the top level, column 2 of row 1 in level 3 has slot (4 * 3 +
      // 1) * 8 + 2 = 106. FinishPack looks jobs up by the same formula, so the two must change
      // together.
      taskIndex[(static_cast<size_t>(fileInfo.level_rows[M]) * m + n) * fileInfo.level_columns[M] + i] =
          static_cast<int32_t>(tasks.size());
      auto task = std::make_unique<MosaicTask>();
      task->stride = stride;
      task->width = w;
      task->height = h;
      task->source = h > 0 && w > 0
                         ? levelBuf[m].data() + (static_cast<size_t>(kTile) * n * stride + (t - kTile * i - w)) * 3
                         : nullptr;
      // With height 0 Paint copies nothing and encodes a black tile, so the job still gets a size.
      if (!task->source) task->height = 0;
      tasks.push_back(std::move(task));
    }
}

bool PanoPacker::FinishPack() {
  const int M = fileInfo.max_zoom_level;
  int64_t records = 0;
  uint64_t dataBytes = 0;
  for (int L = 0; L <= M; ++L) records += static_cast<int64_t>(fileInfo.level_columns[L]) * fileInfo.level_rows[L];
  for (const auto& task : tasks) {
    // A tile that did not encode fails the file instead of leaving a hole.
    if (task->size <= 0) return Fail("Save Jpg Error: " + pnoPath);
    dataBytes += static_cast<uint32_t>(task->size);
  }

  std::vector<uint8_t> rest;
  // A record takes 20 bytes; 1042 is three chunk heads of 6 bytes plus the 1024 zero bytes.
  rest.reserve(static_cast<size_t>(20 * records + 1042 + dataBytes));
  PutChunkHead(rest, 0xFFD2, static_cast<uint32_t>(20 * records));
  uint32_t offset = 0;
  // Jobs were created from the top level down, but the records run from level 0 up. order keeps
  // the tiles in record sequence, so that the data matches the offsets.
  std::vector<const MosaicTask*> order;
  for (int L = 0; L <= M; ++L)
    for (int row = 0; row < fileInfo.level_rows[L]; ++row)
      for (int column = 0; column < fileInfo.level_columns[L]; ++column) {
        const MosaicTask* task = nullptr;
        // Levels that were not built still get their records, with size 0.
        if ((M - L) % 2 == 0)
          task = tasks[taskIndex[(static_cast<size_t>(fileInfo.level_rows[M]) * L + row) * fileInfo.level_columns[M] +
                                 column]]
                     .get();
        const uint32_t size = task ? static_cast<uint32_t>(task->size) : 0;
        PutU16(rest, static_cast<uint16_t>(L));
        PutU16(rest, static_cast<uint16_t>(column));
        PutU16(rest, static_cast<uint16_t>(row));
        rest.insert(rest.end(), 6, 0);
        // Offsets count from the first data byte: sizes of 100 and 250 give offsets 0 and 100, and
        // the next tile gets 350.
        PutU32(rest, offset);
        PutU32(rest, size);
        offset += size;
        if (task) order.push_back(task);
      }
  PutChunkHead(rest, 0xFFD4, 1024);
  rest.insert(rest.end(), 1024, 0);
  PutChunkHead(rest, 0xFFD3, static_cast<uint32_t>(dataBytes));
  for (const MosaicTask* task : order) rest.insert(rest.end(), task->jpeg.get(), task->jpeg.get() + task->size);

  if (!WriteAll(tmpPath, "ab", rest) || std::rename(tmpPath.c_str(), pnoPath.c_str()) != 0)
    return Fail("Can Not Write File: " + pnoPath);
  tmpPath.clear();
  Clear();
  return true;
}
