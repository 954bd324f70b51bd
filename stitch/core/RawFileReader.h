// Reader of the raw capture container (.ori), from a file or from a buffer
// that the caller fills while the capture downloads. In buffer mode every
// read waits in 1 ms steps until its bytes have arrived; a negative valid
// length cancels every wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "stitch/core/OriChunkWalk.h"
#include "stitch/core/StdFile.h"

class RawFileReader : public OriCaptureInfo, public OriByteSource {
public:
  RawFileReader();
  ~RawFileReader() override;
  RawFileReader(const RawFileReader&) = delete;
  RawFileReader& operator=(const RawFileReader&) = delete;

  // Buffer mode over the caller's buffer (not owned), nothing valid yet.
  void SetBufferSource(unsigned char* buffer, int capacity);
  // File mode over the capture at path.
  void SetFileSource(const char* path);

  // Walks and checks the container: 0, or -1 file not opened, -2 size out of
  // range, -3 magic unreadable or wrong, -4 bad chunk, -5 required chunk
  // missing.
  int ReadRawFile();

  // n bytes at the read position / a new read position (buffer mode: waits
  // for the bytes; false on cancel).
  bool Read(void* buffer, int64_t n) override;
  bool SetPos(int64_t offset) override;
  // File mode: closes the file; buffer mode: nothing.
  void CloseSource();

  // Size of one frame (kind 1 half, 2 full; lens position; exposure), or -1.
  int GetJpgFileSize(int imgType, int camIdx, int hdrIdx) const;
  // Copies one frame into buffer, which holds at least its size.
  bool GetJpgFile(unsigned char* buffer, int imgType, int camIdx, int hdrIdx);
  // The logo JPEG (logoSize bytes), or null.
  const unsigned char* GetLogoFile() const;
  // Finds the LiDAR chunk after the frame data (buffer mode: once the whole
  // container has arrived).
  bool LocateLidarData();
  // Copies the lidarSize bytes found by LocateLidarData.
  bool ReadLidarData(unsigned char* buffer);

  void SetValidLength(int n);
  int GetValidLength() const;
  // Buffer mode with a negative valid length.
  bool CancelRequested() const;
  // A job that has failed, or any of its workers on a failure, ends every
  // wait for bytes still to arrive (the waiting reads return false instead of
  // waiting for the rest of the download); once the job has joined its
  // workers the reader waits again.
  void GiveUpWaits() { waitsGivenUp_.store(true); }
  void ResumeWaits() { waitsGivenUp_.store(false); }

  bool IsMemoryMode() const { return memoryMode_; }
  bool IsParsed() const { return parsed_; }
  const std::string& Path() const { return path_; }
  int Capacity() const { return capacity_; }

private:
  // Size of the source: capacity, or the opened file's size (-1 when the
  // file does not open).
  int64_t OpenSource();
  // Waits until the valid length reaches end (exclusive bound when strict):
  // false on cancel.
  bool WaitForValid(int64_t end, bool strict) const;

  bool memoryMode_ = false;
  bool parsed_ = false;
  std::string path_;
  unsigned char* buffer_ = nullptr;
  std::vector<unsigned char> logoCopy_;
  int capacity_ = 0;
  int validLength_ = 0;
  std::atomic<bool> waitsGivenUp_{false};
  int64_t readPos_ = 0;
  std::unique_ptr<StdFile> file_;
  mutable std::recursive_mutex readLock_;
  mutable std::recursive_mutex validLengthLock_;
};
