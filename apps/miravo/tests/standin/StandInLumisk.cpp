/*
 * Defines the stitching library's C entry points for a test to link against. The buffer stitches
 * and the conversion append their arguments to the one StandInLumisk record and return the result
 * the test put there beforehand, while readers are counted as they are made and cleaned. The
 * functions here that touch the record hold one lock, because a stitch arrives on the stitcher
 * thread. The test takes no lock, so it must set its answers before the call and read the record
 * after the thread has ended.
 */
#include "apps/miravo/tests/standin/StandInLumisk.h"

#include <mutex>

#include "stitch/core/StatusBlock.h"

namespace {

std::mutex gLock;

// Stands behind the opaque reader handle. It keeps the two byte counts the client passed in and no
// data of the capture.
struct StandInReader {
  int size = 0;
  int valid = 0;
};

}  // namespace

StandInLumisk& StandInLumisk::Get() {
  // Built on first use and kept until the process ends. Reset() assigns over this same object, so
  // a reference to the record stays good, but one to an element of its vectors does not.
  static StandInLumisk record;
  return record;
}

extern "C" {

// Records nothing and fails, so code that took this entry point would show up as a failed stitch
// with no recorded call.
int MakePanorama(int, int, const char*, const char*, const char*, int, double, double, double, double, double, double,
                 double, int, int, int, int, int, int, int, const char*, int, int, unsigned char*) {
  return -1;
}

int MakePanoramaBuf(int threads, int memoryMode, LumiskReader reader, const char* folder, const char* oriId,
                    int hdrSel, double logoAngle, double luminance, double contrast, double wbB, double wbG,
                    double wbR, double reserved, int outputType, int colorMode, int outputJpgType, int quality,
                    int stitchMode, int gyroMode, int templateMode, const char* templateFile, int gammaMode,
                    int wbMode, unsigned char* status) {
  std::lock_guard<std::mutex> guard(gLock);
  StandInLumisk& s = StandInLumisk::Get();
  // The values follow the member order of StandInStitchCall, not the parameter order: templateFile
  // moves up beside the other strings, and -1 fills extendMode, which this entry point does not
  // have. Many neighbours are plain ints, so a swapped pair would still compile.
  s.stitches.push_back(StandInStitchCall{false, threads, memoryMode, reader, folder, oriId, templateFile, hdrSel,
                                         logoAngle, luminance, contrast, wbB, wbG, wbR, reserved, outputType,
                                         colorMode, -1, outputJpgType, quality, stitchMode, gyroMode, templateMode,
                                         gammaMode, wbMode, status});
  if (status) {
    // The block holds bytes, so a stage or error set by a test must lie in 0 to 255; 250 arrives
    // as 250.
    status[kStatusStage] = static_cast<unsigned char>(s.statusStage);
    status[kStatusError] = static_cast<unsigned char>(s.statusError);
  }
  return s.stitchResult;
}

int ProMakePanoramaBuf(int threads, int memoryMode, LumiskReader reader, const char* folder, const char* oriId,
                       int hdrSel, double logoAngle, double luminance, double contrast, double wbB, double wbG,
                       double wbR, double reserved, int outputType, int colorMode, int extendMode,
                       int outputJpgType, int quality, int stitchMode, int gyroMode, int templateMode,
                       const char* templateFile, int gammaMode, int wbMode, unsigned char* status) {
  std::lock_guard<std::mutex> guard(gLock);
  StandInLumisk& s = StandInLumisk::Get();
  s.stitches.push_back(StandInStitchCall{true, threads, memoryMode, reader, folder, oriId, templateFile, hdrSel,
                                         logoAngle, luminance, contrast, wbB, wbG, wbR, reserved, outputType,
                                         colorMode, extendMode, outputJpgType, quality, stitchMode, gyroMode,
                                         templateMode, gammaMode, wbMode, status});
  return s.stitchResult;
}

LumiskReader InitRawFileReader(unsigned char*, int size) {
  std::lock_guard<std::mutex> guard(gLock);
  // Refuses before the count goes up, so readersMade counts just the readers that need a clean-up
  // call.
  if (StandInLumisk::Get().refuseReader) return nullptr;
  ++StandInLumisk::Get().readersMade;
  return new StandInReader{size, 0};
}

int UpdateRawFileReader(LumiskReader reader, int bytesValid) {
  if (!reader) return -1;
  static_cast<StandInReader*>(reader)->valid = bytesValid;
  return 0;
}

int CleanRawFileReader(LumiskReader reader) {
  std::lock_guard<std::mutex> guard(gLock);
  ++StandInLumisk::Get().readersCleaned;
  delete static_cast<StandInReader*>(reader);
  return 0;
}

// Hands back the previous value, so progress does not move through this function.
double GetProgress(const unsigned char*, double previous) { return previous; }

int ConvertPNOtoJPG(const char* pnoPath, const char* jpgPath, int outputJpgType, int quality) {
  std::lock_guard<std::mutex> guard(gLock);
  StandInLumisk& s = StandInLumisk::Get();
  s.conversions.push_back(StandInConvertCall{pnoPath, jpgPath, outputJpgType, quality});
  return s.convertResult;
}

// The Pro reader functions forward to the plain ones, so both editions share the same counts. They
// take no lock themselves: gLock is not recursive, and the inner function already takes it.
LumiskReader ProInitRawFileReader(unsigned char* buffer, int size) { return InitRawFileReader(buffer, size); }
int ProUpdateRawFileReader(LumiskReader reader, int bytesValid) { return UpdateRawFileReader(reader, bytesValid); }
int ProCleanRawFileReader(LumiskReader reader) { return CleanRawFileReader(reader); }
double ProGetProgress(const unsigned char* status, double previous) { return GetProgress(status, previous); }

}  // extern "C"
