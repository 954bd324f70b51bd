// The 16-byte status record of a running stitch. The caller of a stitch
// function owns it (or the job keeps it in the ".DBG" status file); the job
// writes single bytes, GetProgress reads them from another thread.
#pragma once

#include <cstdint>

struct StatusBlock {
  uint8_t magic[2];   // 0x73, 0xC1
  uint8_t stage;      // 1..29
  uint8_t error;      // 0, or the error value of the failed step
  uint8_t lensesFed;  // lens previews handed to the engine
  uint8_t unused5;
  uint8_t lensesDone; // lenses rendered or exported
  uint8_t unused7;
  uint8_t seamStep;   // sub-step of the seam search while stage is 15
  uint8_t unused9[7];
};
static_assert(sizeof(StatusBlock) == 16, "the status block is 16 bytes");

enum StatusByteIndex {
  kStatusMagic0 = 0,
  kStatusMagic1 = 1,
  kStatusStage = 2,
  kStatusError = 3,
  kStatusLensesFed = 4,
  kStatusLensesDone = 6,
  kStatusSeamStep = 8,
  kStatusBlockSize = 16
};

constexpr uint8_t kStatusMagicByte0 = 0x73;
constexpr uint8_t kStatusMagicByte1 = 0xC1;

// Error values of byte 3 beyond the capture reader's 1..5.
enum StatusErrorValue : uint8_t {
  kStatusErrorLensFailed = 250,   // a preview failed, or cancelled while previews were awaited
  kStatusErrorThreadStart = 251,  // a worker thread did not start, or an export frame failed
  kStatusErrorCancelled = 100     // the engine was cancelled between stages
};

// One byte of a block shared with another thread: each byte is stored and
// loaded whole, so a reader sees either the old or the new value.
inline void StoreStatusByte(StatusBlock* block, int index, int value) {
  __atomic_store_n(reinterpret_cast<uint8_t*>(block) + index, static_cast<uint8_t>(value), __ATOMIC_RELAXED);
}
inline uint8_t LoadStatusByte(const StatusBlock* block, int index) {
  return __atomic_load_n(reinterpret_cast<const uint8_t*>(block) + index, __ATOMIC_RELAXED);
}

// A block at the start of a job: the magic and fourteen zero bytes.
inline void StartStatusBlock(StatusBlock* block) {
  for (int i = kStatusStage; i < kStatusBlockSize; ++i) StoreStatusByte(block, i, 0);
  StoreStatusByte(block, kStatusMagic0, kStatusMagicByte0);
  StoreStatusByte(block, kStatusMagic1, kStatusMagicByte1);
}
