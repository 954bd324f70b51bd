/*
 * Holds the job's preview images and state bytes, and moves merged images through a temporary
 * file. Image slots and file access have separate recursive locks, so file traffic does not hold
 * up buffer requests; the state bytes are atomics and need neither. Reset sizes the slots,
 * GetImageBuffer fills them on demand, and Clear or FreeBuffers empties them.
 */
#include "stitch/core/LensImageStore.h"

#include <cstdio>
#include <cstring>

#include "stitch/core/StitchContext.h"

namespace {

std::mutex gInstanceLock;
LensImageStore* gInstance = nullptr;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace

LensImageStore* LensImageStore::Instance() {
  std::lock_guard<std::mutex> guard(gInstanceLock);
  if (!gInstance) gInstance = new LensImageStore();
  return gInstance;
}

LensImageStore* LensImageStore::Existing() {
  std::lock_guard<std::mutex> guard(gInstanceLock);
  return gInstance;
}

// Pointers handed out earlier dangle after this, since the lock covers only the pointer itself;
// every user must be done first.
void LensImageStore::Free() {
  std::lock_guard<std::mutex> guard(gInstanceLock);
  delete gInstance;
  gInstance = nullptr;
}

LensImageStore::LensImageStore() { ZeroStates(); }

LensImageStore::~LensImageStore() { Clear(); }

void LensImageStore::ZeroStates() {
  for (int i = 0; i < kStateBytes; ++i) {
    fullResReady[i].store(0, std::memory_order_relaxed);
    previewState[i].store(0, std::memory_order_relaxed);
  }
  std::atomic_thread_fence(std::memory_order_release);
}

void LensImageStore::Reset(int n) {
  std::lock_guard<std::recursive_mutex> guard(bufferLock);
  lensCount = n;
  ZeroStates();
  // Clearing before resizing drops old images too; resize alone would keep those in surviving
  // slots.
  images.clear();
  images.resize(static_cast<size_t>(n > 0 ? n : 0));
}

unsigned char* LensImageStore::GetImageBuffer(int lens) {
  std::lock_guard<std::recursive_mutex> guard(bufferLock);
  if (lens < 0 || static_cast<size_t>(lens) >= images.size()) return nullptr;
  // Allocating under the lock gives concurrent callers for one lens the same buffer.
  if (!images[lens]) images[lens].reset(new unsigned char[static_cast<size_t>(imageSize)]);
  return images[lens].get();
}

void LensImageStore::Clear() {
  std::lock_guard<std::recursive_mutex> guard(bufferLock);
  ZeroStates();
  // The slots themselves stay, so GetImageBuffer can allocate again without a Reset.
  for (auto& image : images) image.reset();
}

void LensImageStore::FreeBuffers() {
  for (auto& image : images) image.reset();
}

std::string LensImageStore::TempFilePath() {
  const StitchContext* context = StitchContext::Existing();
  if (!context || context->outputPath.size() < 4) return std::string();
  // For example, "out/pano.jpg" becomes "out/pano.tmp".
  return context->outputPath.substr(0, context->outputPath.size() - 3) + "tmp";
}

bool LensImageStore::AppendToTempFile(const unsigned char* bytes, int n) {
  std::lock_guard<std::recursive_mutex> guard(tempFileLock);
  const std::string path = TempFilePath();
  if (path.empty() || !bytes || n <= 0) return false;
  std::FILE* file = std::fopen(path.c_str(), "ab");
  if (!file) return false;
  const bool written = std::fwrite(bytes, 1, static_cast<size_t>(n), file) == static_cast<size_t>(n);
  // fclose stands first so that the file is closed even after a short write.
  return std::fclose(file) == 0 && written;
}

bool LensImageStore::ReadFromTempFile(int k, unsigned char* buffer, int n) {
  std::lock_guard<std::recursive_mutex> guard(tempFileLock);
  const std::string path = TempFilePath();
  if (path.empty() || !buffer || n <= 0) return false;
  FilePtr file(std::fopen(path.c_str(), "rb"));
  if (!file) return false;
  // Blocks are found by position, so k is the append order and every append must have had the same
  // n. Widening before the multiplication avoids int overflow: 400 blocks of 5,992,704 bytes
  // already exceed 2^31.
  const off_t offset = static_cast<off_t>(n) * k;
  const bool complete = k >= 0 && fseeko(file.get(), offset, SEEK_SET) == 0 &&
                        std::fread(buffer, 1, static_cast<size_t>(n), file.get()) == static_cast<size_t>(n);
  if (!complete) std::memset(buffer, 0, static_cast<size_t>(n));
  return complete;
}

void LensImageStore::RemoveTempFile() {
  std::lock_guard<std::recursive_mutex> guard(tempFileLock);
  const std::string path = TempFilePath();
  if (!path.empty()) std::remove(path.c_str());
}
