// Hand-over point between the decode threads and the rest of a job: one
// decoded preview image per lens, the per-lens state bytes through which the
// threads tell each other that a lens is ready, and the temporary file into
// which the full-resolution thread appends each lens's merged image for the
// renderer to read back. Waiters poll the state bytes in 1 ms sleep loops; the
// store only holds them.
//
// One store per job (process-wide), created by the job's set-up, freed at its
// end.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class LensImageStore {
public:
  static constexpr int kStateBytes = 256;
  // Three 8-bit planes of 1632 x 1224 (blue, green, red).
  static constexpr int kPreviewImageSize = 5992704;

  // Preview states.
  enum : uint8_t { kPreviewWaiting = 0, kPreviewReady = 1, kPreviewFailed = 2 };
  // Full-resolution marks. kFullResFailed is set by a full-resolution thread
  // that cannot finish a lens, so that the renderer stops waiting for it.
  enum : uint8_t { kFullResWaiting = 0, kFullResReady = 1, kFullResFailed = 2 };

  LensImageStore();
  ~LensImageStore();
  LensImageStore(const LensImageStore&) = delete;
  LensImageStore& operator=(const LensImageStore&) = delete;

  // The job's store; created when missing.
  static LensImageStore* Instance();
  // The job's store or null; never creates it.
  static LensImageStore* Existing();
  static void Free();

  // lensCount = n; both state arrays zeroed; n empty image slots. Called once
  // per job before any image exists.
  void Reset(int n);
  // The lens's image, allocated (imageSize bytes, not cleared) when its slot
  // is empty; null for a lens outside the slots.
  unsigned char* GetImageBuffer(int lens);
  // Whether the lens's image is allocated.
  bool HasImage(int lens) const {
    return lens >= 0 && static_cast<size_t>(lens) < images.size() && images[lens] != nullptr;
  }
  // Both state arrays zeroed and every image freed.
  void Clear();
  // Every image freed, without the lock: only when no other thread touches
  // the images any more.
  void FreeBuffers();

  // The temporary file beside the outputs: the job's output path with its
  // last three characters replaced by "tmp". Empty while the job has no
  // output path of at least four characters.
  static std::string TempFilePath();
  // Appends n bytes to the temporary file (created when missing): true when
  // all n bytes reached the file, false when it does not open or the write
  // (or its flush on closing) falls short.
  bool AppendToTempFile(const unsigned char* bytes, int n);
  // Reads block k of n bytes; a short read clears the buffer to zeros; a file
  // that does not open leaves the buffer unchanged.
  // True when all n bytes were read; otherwise the buffer is zeroed (left as
  // it is without a file or buffer).
  bool ReadFromTempFile(int k, unsigned char* buffer, int n);
  void RemoveTempFile();

  // State bytes: the writer stores with release, the poller loads with
  // acquire, so a waiter that sees "ready" sees the whole image.
  uint8_t PreviewState(int index) const { return previewState[Slot(index)].load(std::memory_order_acquire); }
  void SetPreviewState(int index, uint8_t v) { previewState[Slot(index)].store(v, std::memory_order_release); }
  uint8_t FullResState(int index) const { return fullResReady[Slot(index)].load(std::memory_order_acquire); }
  void SetFullResState(int index, uint8_t v) { fullResReady[Slot(index)].store(v, std::memory_order_release); }

  // The go mark of the full-resolution thread, written after the last
  // preview was taken: previewState[lensCount] = 2 lensCount + 1.
  void SetGoMark() { SetPreviewState(lensCount, static_cast<uint8_t>(2 * lensCount + 1)); }
  bool GoMarkSet() const { return PreviewState(lensCount) == static_cast<uint8_t>(2 * lensCount + 1); }

  int LensCount() const { return lensCount; }
  int ImageSize() const { return imageSize; }

private:
  static int Slot(int index) { return index & (kStateBytes - 1); }
  void ZeroStates();

  int lensCount = 25;
  std::vector<std::unique_ptr<unsigned char[]>> images;
  int imageSize = kPreviewImageSize;
  std::atomic<uint8_t> fullResReady[kStateBytes];
  std::atomic<uint8_t> previewState[kStateBytes];
  std::recursive_mutex bufferLock;
  std::recursive_mutex tempFileLock;
};
