// The packer: a panorama JPEG and its ".inf" header file become a tiled
// container (".pno"). The head comes from the header file, the JPEG is
// decoded into the top level, the seam and the poles are repaired when the
// JPEG carries the extended strip and cap images, every second level below
// is built by 2 x 2 means, and the tiles of the built levels are encoded on
// four worker threads. The container is written under a temporary name and
// renamed onto the ".pno" once complete.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "stitch/core/OriRecords.h"
#include "stitch/core/SimpleThreadEx.h"
#include "stitch/output/PanoFileRecords.h"

// One tile job.
struct MosaicTask {
  int32_t stride = 0;  // pixels per row of the source level buffer
  int32_t width = 0;   // pixels of the tile that carry image (at most 256)
  int32_t height = 0;  // rows that carry image (at most 256)
  int32_t size = 0;    // encoded bytes, 0 until encoded
  const uint8_t* source = nullptr;  // first pixel of the tile in its level buffer
  std::unique_ptr<uint8_t[]> jpeg;  // encoded bytes
};

class PanoPacker;

class PaintMosaicThread : public SimpleThreadEx {
public:
  static constexpr int kTileBytes = 196608;
  static constexpr int kYuvBytes = 131072;
  static constexpr int kJpegBytes = 262144;
  static constexpr int kQuality = 85;

  explicit PaintMosaicThread(PanoPacker& packer);
  ~PaintMosaicThread() override;
  int Run() override;

  // Encodes B,G,R pixels as a 4:2:0 JPEG into output (kJpegBytes): the size,
  // or -1.
  static int SaveJPGBuf(uint8_t* output, const uint8_t* pixels, uint8_t* yuv, int width, int height, int quality,
                        bool bottomUp);

private:
  void Paint(MosaicTask& task);

  PanoPacker& packer;
  std::unique_ptr<uint8_t[]> tileBuf;
  std::unique_ptr<uint8_t[]> yuvBuf;
  std::unique_ptr<uint8_t[]> jpegBuf;
};

class PanoPacker {
public:
  static constexpr int kMaxTopWidth = 32768;
  static constexpr int kWorkers = 4;

  PanoPacker();
  ~PanoPacker();
  PanoPacker(const PanoPacker&) = delete;
  PanoPacker& operator=(const PanoPacker&) = delete;

  // Writes the head of the container and queues every tile; false with
  // message set when it cannot.
  bool StartPack(const std::string& jpgPath, const std::string& infPath, const std::string& pnoPath);
  // Writes the rest once the workers are done (DoneCount() == TaskCount()).
  bool FinishPack();
  void Clear();

  // Next task for a worker, last in first out; null when there is none.
  MosaicTask* PopWaitMosaicTask();
  void TaskDone();

  // Decodes a JPEG at most width wide and exactly height high into buffer
  // (B,G,R); width and height become the decoded size.
  bool LoadJPG(uint8_t* buffer, int* width, int* height, const std::string& path, bool bottomUp);

  int32_t TaskCount();
  int32_t DoneCount();
  const std::string& Message() const { return message; }

private:
  bool Fail(const std::string& text);
  bool BuildLevel(int m, bool top);
  void QueueTiles(int m);
  void RemoveTemporary();

  std::recursive_mutex mutex;
  int32_t taskCount = 0;
  int32_t doneCount = 0;
  std::string infPath, pnoPath, jpgPath, tmpPath;
  std::string message;
  std::vector<uint8_t> levelBuf[16];
  int32_t levelStride[16] = {};
  std::vector<int32_t> taskIndex;
  TagPanoramaFileInfo fileInfo{};
  TagRawImageInfo rawHeader{};
  std::vector<std::unique_ptr<PaintMosaicThread>> threads;
  std::vector<std::unique_ptr<MosaicTask>> tasks;
  std::vector<MosaicTask*> pending;
};
