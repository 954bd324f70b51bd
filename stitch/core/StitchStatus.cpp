/*
 * Records job progress as single bytes in a 16-byte block, and holds the grid parameters shared by
 * stages. Begin chooses the target for the whole job: the caller's block when given, otherwise a
 * new file at statusPath. WriteStatusByte then follows that choice, so Begin must come first.
 */
#include "stitch/core/StitchStatus.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "stitch/core/CaptureName.h"
#include "stitch/core/JobTestHooks.h"
#include "stitch/core/StdFile.h"

namespace {

std::mutex gInstanceLock;
StitchStatus* gInstance = nullptr;

// Lets unique_ptr close the file on every return path of WriteStatusByte.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

StitchStatus::StitchStatus() = default;

StitchStatus* StitchStatus::Instance() {
  std::lock_guard<std::mutex> guard(gInstanceLock);
  if (!gInstance) gInstance = new StitchStatus();
  return gInstance;
}

StitchStatus* StitchStatus::Existing() {
  std::lock_guard<std::mutex> guard(gInstanceLock);
  return gInstance;
}

void StitchStatus::Free() {
  std::lock_guard<std::mutex> guard(gInstanceLock);
  delete gInstance;
  gInstance = nullptr;
}

bool MakeStatusFilePath(std::string& out, const char* folder, const char* captureName) {
  // The limit of 1023 characters leaves room for the terminating null in statusPath.
  return JoinPath(out, {folder, captureName, ".DBG"}, StitchStatus::kStatusPathSize - 1);
}

int StitchStatus::Begin(const std::string& statusFilePath, StatusBlock* callerBlock) {
  if (statusFilePath.size() >= sizeof statusPath) return -1;
  std::memcpy(statusPath, statusFilePath.c_str(), statusFilePath.size() + 1);
  block = callerBlock;

  if (block) {
    StartStatusBlock(block);
    return 0;
  }

  // The initialiser sets the two magic bytes and zeroes the other 14.
  unsigned char fresh[kStatusBlockSize] = {kStatusMagicByte0, kStatusMagicByte1};
  StdFile file(statusPath);
  // Clears a status file left by an earlier job; the result is ignored because there may be none.
  file.Remove();
  if (!file.Open(false)) return -1;
  const int written = file.Write(fresh, kStatusBlockSize);
  file.Close();
  return written == kStatusBlockSize ? 0 : -1;
}

int StitchStatus::WriteStatusByte(int byteIndex, int value) {
  if (byteIndex < 0 || byteIndex >= kStatusBlockSize) return -3;
  // The test hook sees the full value before it is cut to a byte, and is not called for an index
  // out of range.
  if (const auto& watch = TestHooks().statusByteWritten) watch(byteIndex, value);
  if (block) {
    StoreStatusByte(block, byteIndex, value);
    return 0;
  }
  // The job created the file; open it for update without creating or
  // truncating it.
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(statusPath, "r+b"));
  if (!file) return -1;
  if (std::fseek(file.get(), byteIndex, SEEK_SET) != 0) return -3;
  const unsigned char byte = static_cast<unsigned char>(value);
  return std::fwrite(&byte, 1, 1, file.get()) == 1 ? 0 : -2;
}

bool StitchStatus::SetGridFrame(const double frame[4], double lensWidth) {
  // Also refuses widths that are not a number, not above 0 or infinite.
  const double cells = cellsAcrossLens * M_PI / lensWidth;
  // The upper bound keeps the conversion to int below defined.
  if (!(cells >= 1.0 && cells < 2147483647.0)) return false;
  for (int i = 0; i < 4; ++i) panoFrame[i] = frame[i];
  // Truncating makes a whole number of cells span pi: with 40 cells and a lens width of 1.0,
  // 125.66 becomes 125 and the step about 0.02513.
  cellStep = M_PI / static_cast<int>(cells);
  return true;
}
