/*
 * Runs the capture loop that writes encoder pictures into image files on request.
 * TorvVencSnapProcess idles until needCapture is 255, then TorvVencCapture exposes, starts both
 * encoder channels and opens the file. Arriving pictures go through SAMPLE_COMM_VENC_SaveSnap, and
 * once both channels have delivered, the next position is loaded. After the last one
 * TorvVencCaptureEnd completes the file. The status record carries the open file, the counters and
 * the FPGA lock between these calls, so their order matters; results go back as codes in
 * needCapture and needSave.
 */
#include "camera/TorvRecorder.h"

#include <poll.h>
#include <sys/time.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "camera/TorvFiles.h"
#include "camera/TorvIspParas.h"
#include "camera/TorvLoadOrder.h"
#include "camera/TorvRawDump.h"
#include "camera/TorvRawTables.h"
#include "camera/TorvLog.h"
#include "camera/TorvMediaPipeline.h"
#include "camera/TorvStartup.h"
#include "camera/TorvThumbnail.h"
#include "camera/fpga_ctrl.h"
#include "camera/fpga_ctrl_services.h"
#include "platform/TorvSys.h"

// One entry per camera for captures taken in two halves: pictures of cameras marked 1 are kept in
// the first half, those marked 0 in the second.
const uint8_t kTorvTwoHalfTable[25] = {1, 1, 0, 0, 1, 1, 1, 1, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 1, 1, 1, 1, 0, 1, 1};

namespace {

constexpr const char* kDcim = "/mnt/udisk/DCIM/";
constexpr int kThumbWidth = 408, kThumbHeight = 306;
// The thumbnail needs 408 x 306 x 3 / 2 = 187272 bytes; behind kThumbYuvAt (2996352) that makes
// 3183624.
constexpr int kWorkBytes = 3183624;  // half-size YUV, then the thumbnail's YUV
constexpr int kThumbYuvAt = 2996352;

bool WriteAll(std::FILE* f, const void* data, size_t size) {
  return size == 0 || std::fwrite(data, 1, size, f) == size;
}

bool WriteChunkHead(std::FILE* f, uint16_t tag, uint32_t length) {
  return WriteAll(f, &tag, sizeof tag) && WriteAll(f, &length, sizeof length);
}

// Reads exactly `size` bytes of a working-folder file; a shorter file counts
// as missing.
bool ReadWhole(const char* name, void* out, size_t size) {
  std::unique_ptr<std::FILE, TorvFileCloser> f(std::fopen(torvsys::MapPath(name).c_str(), "rb"));
  return f && std::fread(out, 1, size, f.get()) == size;
}

void StopChannels() {
  HI_MPI_VENC_StopRecvPic(kTorvVencFull);
  HI_MPI_VENC_StopRecvPic(kTorvVencHalf);
}

// The path of the open file with another extension.
std::string Renamed(const char* tmpPath, const char* extension) {
  // The last dot is the one that counts, since the time stamp in the name holds dots of its own.
  std::string path(tmpPath);
  const size_t dot = path.rfind('.');
  return path.substr(0, dot + 1) + extension;
}

// The index of a panorama: every entry names its kind, camera and exposure
// (size and offset 0), so that an entry that never gets a frame stays
// readable.
void ResetIndex(TagTorvVencStatus* en) {
  std::memset(en->jpgDataIndex, 0, sizeof en->jpgDataIndex);
  const int h = en->Exposures();
  // Entries run by kind, then camera, then exposure. With three exposures, entry 80 is kind 2 (80
  // / 75 + 1), camera 1 (5 / 3) and exposure 2 (80 % 3).
  for (int k = 0; k < 2 * 25 * h; ++k) {
    TagJpgDataIndexInfo& e = en->jpgDataIndex[k];
    e.imgType = static_cast<int16_t>(k / (25 * h) + 1);
    e.camIdx = static_cast<int16_t>(k % (25 * h) / h);
    e.hdrIdx = static_cast<int16_t>(k % h);
  }
}

// Loads position `load` of the order: layer by the position, sub-image from
// the table, the last sub-image of layer 2 at and beyond the table's end.
void LoadPosition(const TagTorvVencStatus* en, int load) {
  const TorvLoadOrder& order = TorvGetLoadOrder(en->Exposures());
  if (load >= order.cntD) {
    TorvLoadNew(2, static_cast<uint8_t>(order.maxSubIdx));
    return;
  }
  TorvLoadNew(static_cast<uint8_t>(order.LayerOf(load)), static_cast<uint8_t>(order.subIdx[load]));
}

void LoadSingle(int camera) {
  int layer = 0, position = 0;
  TorvCameraPosition(camera, &layer, &position);
  TorvLoadNew(static_cast<uint8_t>(layer), static_cast<uint8_t>(position * 6 + 1));
}

// Ends the FPGA's part of a capture and lets other FPGA users in.
void EndFpga(TagTorvVencStatus* en) {
  TorvCaptureEnd();
  // The check lets this run when the lock is already released; unlocking a lock that is not owned
  // would throw.
  if (en->fpgaUse.owns_lock()) en->fpgaUse.unlock();
}

// The capture ends without a file: FPGA, channels, file closed and deleted,
// status idle.
void Abandon(TagTorvVencStatus* en) {
  EndFpga(en);
  StopChannels();
  // With no open file nothing is deleted, so a path left in oriPath by an earlier capture is not
  // touched.
  if (en->oriFile) {
    en->oriFile.reset();
    std::remove(en->oriPath);
  }
  en->isBusy = 0;
}

void Fail(TagTorvVencStatus* en, TagControlSignals* c, uint8_t code) {
  Abandon(en);
  c->needSave = code;
  en->retryCnt = 0;
}

// A frame not written whole: the capture ends, the file stays under its tmp
// name.
void FailKeepingFile(TagTorvVencStatus* en, TagControlSignals* c, uint8_t code) {
  EndFpga(en);
  StopChannels();
  en->oriFile.reset();
  c->needSave = code;
  en->isBusy = 0;
  en->retryCnt = 0;
}

int StartFailure(TagTorvVencStatus* en, TagControlSignals* c, int code) {
  // In the second half the open file already holds the first half's pictures, so it is not closed
  // here.
  if (en->twoHalfIdx != 2) en->oriFile.reset();
  EndFpga(en);
  c->needCapture = static_cast<uint8_t>(code);
  return -code;
}

// Creates the panorama file and writes everything before the JPEG data.
int CreatePanoramaFile(TagTorvVencStatus* en, TagControlSignals* c, const TorvCaptureResult& r, const struct tm& t,
                       int ms) {
  // The type chosen here also decides the extension the finished file gets in TorvVencCaptureEnd.
  const bool serialOnly = c->serialFd >= 0 && (c->usbMode & (kTorvUsbWifi | kTorvUsbEthernet)) == 0;
  en->fileType = serialOnly ? kOriFileTypeNoNetwork : kOriFileType;
  TagRawImageInfo info;
  std::memset(&info, 0, sizeof info);
  info.deviceId = c->deviceId;
  info.infoVersion = 1;
  info.shootDateYear = t.tm_year + 1900;
  info.shootDateMon = t.tm_mon + 1;
  info.shootDateDay = t.tm_mday;
  info.shootTimeHour = t.tm_hour;
  info.shootTimeMin = t.tm_min;
  info.shootTimeSec = t.tm_sec;
  info.shootTimeMS = ms;
  info.shootIdx = en->shootIdx;
  for (int i = 0; i < 6; ++i)
    SetExposure(info, i, OriExposure{r.shutterLines[i], r.totalLines[i], r.totalColumns, r.gain[i]});
  info.evBiasMode = c->evCompVal;
  info.isoMode = c->isoMode;
  info.hdrMode = c->captureMode + 2;
  info.oriQuality = 95;
  info.pnoQuality = 80;
  info.twoHalfMode = en->twoHalfIdx != 0 ? 1 : 0;
  info.antiFlickerMode = c->strobeMode;
  info.timerMode = c->delayMode < 8 ? c->delayMode : 0;
  info.prevExpos = 32;
  info.vertexX = c->vertexX;
  info.vertexY = c->vertexY;
  info.longitude = c->longitude;
  info.latitude = c->latitude;
  info.compassValue = c->compassValue;

  // The calibration files are read straight into these structs and written out again byte for
  // byte, so the struct sizes are part of both formats: 25 x 32 = 800 and 25 x 3080 = 77000 bytes.
  static_assert(sizeof(TagCameraConfInfo) == 32 && sizeof(TagCameraVignetInfo) == 3080, "calibration records");
  std::vector<TagCameraConfInfo> confs(25);
  std::vector<TagCameraVignetInfo> vignets(25);
  TagCameraConfInfo* conf = confs.data();
  TagCameraVignetInfo* vignet = vignets.data();
  const uint32_t confBytes = 25 * sizeof(TagCameraConfInfo), vignetBytes = 25 * sizeof(TagCameraVignetInfo);
  if (!ReadWhole("CameraConf_800", conf, confBytes)) {
    TORV_LOG("Read CameraConf_800 error");
    return StartFailure(en, c, 6);
  }
  if (!ReadWhole("CameraVignet_800", vignet, vignetBytes)) {
    TORV_LOG("Read CameraVignet_800 error");
    return StartFailure(en, c, 7);
  }
  // The stamp must stay the last 19 characters before the extension, because TorvRawDateTime cuts
  // it from there. The name keeps .tmp until the file is complete.
  std::snprintf(en->oriPath, sizeof en->oriPath, "%s%s%04d-%02d-%02d_%02d.%02d.%02d.tmp",
                torvsys::MapPath(kDcim).c_str(), c->prefix, info.shootDateYear, info.shootDateMon, info.shootDateDay,
                info.shootTimeHour, info.shootTimeMin, info.shootTimeSec);
  std::snprintf(c->oriInfo, sizeof c->oriInfo, "%02d%02d%02d %c %c", t.tm_hour, t.tm_min, t.tm_sec,
                c->isoMode ? 'Y' : 'N', (c->longitude != 0 || c->latitude != 0) ? 'Y' : 'N');
  en->oriFile.reset(std::fopen(en->oriPath, "wb"));
  if (!en->oriFile) {
    TORV_LOG("fopen oriPath error");
    return StartFailure(en, c, 8);
  }
  ResetIndex(en);
  std::FILE* f = en->oriFile.get();
  const int indexBytes = 2 * 25 * en->Exposures() * static_cast<int>(sizeof(TagJpgDataIndexInfo));
  bool ok = WriteAll(f, &en->fileType, 2) && WriteChunkHead(f, rawImgInfoToken, sizeof info) &&
            WriteAll(f, &info, sizeof info) && WriteChunkHead(f, camConfInfosToken, confBytes) &&
            WriteAll(f, conf, confBytes) && WriteChunkHead(f, camVignetInfosToken, vignetBytes);
  for (int k = 0; ok && k < 25; ++k) ok = WriteAll(f, &vignet[k], sizeof vignet[k]);
  // The logo is optional: without logo.jpg its chunk is left out and the capture goes on.
  std::unique_ptr<std::FILE, TorvFileCloser> logo(std::fopen(torvsys::MapPath("logo.jpg").c_str(), "rb"));
  if (ok && logo) {
    std::fseek(logo.get(), 0, SEEK_END);
    const long size = std::ftell(logo.get());
    std::rewind(logo.get());
    ok = size >= 0 && WriteChunkHead(f, logoDataSecToken, static_cast<uint32_t>(size));
    char piece[1024];
    // The chunk head has already promised `size` bytes, so a read that ends early counts as a
    // failure instead of leaving a chunk shorter than its length.
    for (long left = size; ok && left > 0;) {
      const size_t n = std::fread(piece, 1, static_cast<size_t>(std::min<long>(left, sizeof piece)), logo.get());
      ok = n > 0 && WriteAll(f, piece, n);
      left -= static_cast<long>(n);
    }
  }
  ok = ok && WriteChunkHead(f, jpgDataIndexToken, static_cast<uint32_t>(indexBytes));
  // The index goes out with empty sizes now to reserve its place; its offset is kept so that
  // TorvVencCaptureEnd can overwrite it with the real entries.
  en->jpgDataIndexOffset = static_cast<int32_t>(std::ftell(f));
  ok = ok && WriteAll(f, en->jpgDataIndex, static_cast<size_t>(indexBytes));
  const uint16_t dataTag = jpgDataSecToken;
  ok = ok && WriteAll(f, &dataTag, sizeof dataTag);
  // The same for the length of the picture data, written as 0 until it is known. Pictures follow
  // directly behind this field, and their offsets in the index count from there.
  en->sumJpgSizeOffset = static_cast<int32_t>(std::ftell(f));
  const uint32_t zero = 0;
  ok = ok && WriteAll(f, &zero, sizeof zero) && std::fflush(f) == 0;
  if (!ok) {
    TORV_LOG("fopen oriPath error");
    en->oriFile.reset();
    std::remove(en->oriPath);
    return StartFailure(en, c, 8);
  }
  return 0;
}

}  // namespace

void TorvSaveVertex(const TagControlSignals* c) {
  char text[64];
  std::snprintf(text, sizeof text, "plusvertexx=%d\nplusvertexy=%d\n", c->plusVertexX, c->plusVertexY);
  TORV_LOG("SaveVertexStr:%s", text);
  // Replaced whole: a power cut or a full disk leaves the old offsets.
  if (!TorvWriteFileAtomic("vertex.ini", text)) TORV_LOG("SaveVertex: vertex.ini not written: %s", std::strerror(errno));
}

int TorvVencCapture(TagTorvVencStatus* en, TagControlSignals* c) {
  TORV_LOG("Start Cap");
  // The lock moves into the status record and outlives this call: after a successful start it is
  // held until EndFpga. It must not be held on entry, as the new lock is taken before the old one
  // is dropped.
  en->fpgaUse = std::unique_lock<std::mutex>(TorvFpgaUseLock());
  en->twoHalfIdx = c->twoHalfIdx;
  // saveSingle counts cameras from 1, so 1..25 become 0..24; other values mean a panorama, marked
  // by -1.
  en->single = c->saveSingle > 0 && c->saveSingle <= 25 ? c->saveSingle - 1 : -1;
  TorvCaptureRequest rq;
  rq.twoHalfIdx = c->twoHalfIdx;
  rq.captureMode = c->captureMode & 7;
  rq.antiFlicker = c->strobeMode;
  rq.evComp = c->evCompVal;
  rq.isoMode = c->isoMode;
  rq.manualExpsUs = c->manualExpsUs;
  rq.manualIso = c->manualIso;
  TorvCaptureResult r;
  if (TorvCapture(c, rq, &en->finalExposure, &r) < 0) {
    TORV_LOG("TorvCapture error");
    TorvFpgaReInit();
    if (en->twoHalfIdx == 2) en->oriFile.reset();
    en->fpgaUse.unlock();
    c->needCapture = 1;
    return -1;
  }
  const int middle = rq.captureMode < 2 ? 1 : 3;
  // Microseconds, matching expsTime below, which divides by 120000000 for seconds: 2400 columns x
  // 1000 lines gives 20000. The 64-bit product keeps long exposures from overflowing.
  c->lastExposure = static_cast<int32_t>(static_cast<int64_t>(r.totalColumns) * r.shutterLines[middle] / 120);
  // Gain 16 stands for 1x, so it gives ISO 100 and gain 32 gives 200.
  c->lastIso = r.gain[middle] * 100 / 16;

  // 1 takes the present tilt as level: the offset becomes its negative, so the sum below comes out
  // as 0. 2 clears the offsets. The request is reset so that it acts once, and this must come
  // before vertexX and vertexY are computed.
  if (c->gyroCorrect == 1 || c->gyroCorrect == 2) {
    c->plusVertexX = c->gyroCorrect == 1 ? -r.tiltX : 0;
    c->plusVertexY = c->gyroCorrect == 1 ? -r.tiltY : 0;
    c->gyroCorrect = 0;
    TorvSaveVertex(c);
  }
  c->vertexX = r.tiltX + c->plusVertexX;
  c->vertexY = r.tiltY + c->plusVertexY;

  TorvIspParas paras;
  TorvCalcIspParas(&paras, en->single >= 0 ? 32 : r.gain[0]);
  if (en->single >= 0) paras.nrThreshold = 128;
  TorvApplyIspParas(paras);

  int pictures = rq.captureMode < 2 ? 120 : 240;
  if (en->single < 0) {
    for (int i = 0; i < 8; ++i) {
      TorvLoadNew(0, 0);
      TorvSleepMs(40);
    }
  } else {
    int layer = 0, position = 0;
    TorvCameraPosition(en->single, &layer, &position);
    TorvLoadNew(0, 0);
    TorvSleepMs(40);
    if (layer == 2) {
      TorvLoadNew(1, 0);
      TorvSleepMs(40);
    }
    for (int i = 0; i < 7; ++i) {
      LoadSingle(en->single);
      TorvSleepMs(40);
    }
    pictures = 20;
  }
  TorvSleepMs(30);
  const VENC_RECV_PIC_PARAM_S recv{pictures};
  if (HI_MPI_VENC_StartRecvPicEx(kTorvVencFull, &recv) != HI_SUCCESS) return StartFailure(en, c, 2);
  // From here on the full-size channel is already receiving; when a later step fails, the loop's
  // StopChannels call stops it.
  if (HI_MPI_VENC_StartRecvPicEx(kTorvVencHalf, &recv) != HI_SUCCESS) return StartFailure(en, c, 3);
  en->vencFd0 = HI_MPI_VENC_GetFd(kTorvVencFull);
  if (en->vencFd0 < 0) return StartFailure(en, c, 4);
  en->vencFd1 = HI_MPI_VENC_GetFd(kTorvVencHalf);
  if (en->vencFd1 < 0) return StartFailure(en, c, 5);

  struct timeval tv;
  torvsys::GetWallTime(&tv);
  const time_t seconds = tv.tv_sec;
  struct tm t;
  localtime_r(&seconds, &t);
  const int ms = static_cast<int>(tv.tv_usec / 1000);
  // A second half continues the first half's open file. If that file is gone, a panorama starts a
  // new one.
  const bool secondHalf = en->twoHalfIdx == 2 && en->oriFile;
  if (en->single < 0 && !secondHalf) {
    en->mode = rq.captureMode;
    const int rc = CreatePanoramaFile(en, c, r, t, ms);
    if (rc != 0) return rc;
  } else if (en->single >= 0) {
    std::snprintf(en->oriPath, sizeof en->oriPath, "%s%02d.tmp", torvsys::MapPath(kDcim).c_str(), en->single);
    en->oriFile.reset(std::fopen(en->oriPath, "wb"));
    if (!en->oriFile) {
      TORV_LOG("fopen oriPath error");
      return StartFailure(en, c, 8);
    }
  }
  // A second half keeps the shoot number, file offset and index, so its pictures are appended
  // behind the first half's and fill the entries left empty.
  if (!secondHalf) {
    ++en->shootIdx;
    en->fileOffset = 0;
    en->writeFailed = false;
    en->jpgFileBufUsed = 0;
    en->mode = rq.captureMode;
    for (int i = 0; i < 6; ++i) {
      en->gain[i] = r.gain[i];
      en->expsTime[i] = static_cast<float>(static_cast<double>(r.totalColumns) * r.shutterLines[i] / 120000000.0);
    }
    en->isoMode = c->isoMode;
    en->evBiasMode = c->evCompVal;
  }
  // The picture counters restart for each half, since each half runs through the whole load order.
  en->halfCnt = en->fullCnt = 0;
  c->needCapture = 0;
  if (en->single >= 0) LoadSingle(en->single);
  else TorvLoadNew(0, 0);
  TORV_LOG("Finish Cap   ShootIdx:%d", en->shootIdx);
  return 0;
}

int SAMPLE_COMM_VENC_SaveSnap(const VENC_STREAM_S* stream, TagTorvVencStatus* en, int chn, TagControlSignals* c) {
  if (!en->oriFile) return -1;
  std::FILE* f = en->oriFile.get();
  int32_t& count = chn == kTorvVencFull ? en->fullCnt : en->halfCnt;
  int64_t size = 0;
  // A pack's payload starts at its offset, so the bytes before it count neither for the size nor
  // for the file.
  for (HI_U32 i = 0; i < stream->u32PackCount; ++i)
    size += stream->pstPack[i].u32Len - stream->pstPack[i].u32Offset;
  auto append = [&]() {
    for (HI_U32 i = 0; i < stream->u32PackCount; ++i) {
      const VENC_PACK_S& p = stream->pstPack[i];
      if (!WriteAll(f, p.pu8Addr + p.u32Offset, p.u32Len - p.u32Offset)) return false;
    }
    return std::fflush(f) == 0;
  };

  if (en->single >= 0) {
    // fileOffset 0 means nothing is stored yet: only the first full-size picture is written, and
    // later ones are just counted.
    if (chn == kTorvVencFull && en->fileOffset == 0) {
      if (!append()) en->writeFailed = true;
      en->fileOffset += static_cast<int32_t>(size);
    }
    ++count;
    return 0;
  }
  const int h = en->Exposures();
  const TorvLoadOrder& order = TorvGetLoadOrder(h);
  const int n = count;
  ++count;
  // The first picture of each channel is never stored; picture n belongs to entry n - 1 of the
  // order. After a write error the rest is counted but not written.
  if (n <= 0 || en->writeFailed) return 0;
  const int position = order.idxMap[std::min<size_t>(static_cast<size_t>(n - 1), order.idxMap.size() - 1)];
  if (position < 0) return 0;
  // Half-size entries come first, full-size ones 25 * h later. With three exposures, position 7 is
  // entry 7 or 82, and belongs to camera 2, exposure 1.
  TagJpgDataIndexInfo& entry = en->jpgDataIndex[(chn == kTorvVencFull ? 25 * h : 0) + position];
  // A size other than 0 means the picture is stored already; a repeated load can deliver it again,
  // and the duplicate is dropped.
  if (entry.jpgFileSize != 0) return 0;
  const int camera = position / h;
  const bool kept = en->twoHalfIdx == 0 || (en->twoHalfIdx == 1 && kTorvTwoHalfTable[camera] == 1) ||
                    (en->twoHalfIdx == 2 && kTorvTwoHalfTable[camera] == 0);
  if (!kept) return 0;
  if (!append()) {
    // Only flagged here: the loop looks at writeFailed after the stream has been released.
    en->writeFailed = true;
    return 0;
  }
  entry.imgType = static_cast<int16_t>(chn == kTorvVencFull ? 2 : 1);
  entry.camIdx = static_cast<int16_t>(camera);
  entry.hdrIdx = static_cast<int16_t>(position - camera * h);
  entry.jpgFileOffset = en->fileOffset;
  entry.jpgFileSize = static_cast<int32_t>(size);
  en->fileOffset += static_cast<int32_t>(size);
  // The thumbnail comes from one chosen exposure of one camera: with thumbCamIdx 5 that is
  // position 16 of three exposures, or 33 of six.
  const int thumb = c->thumbCamIdx * h + (h == 3 ? 1 : 3);
  if (chn == kTorvVencHalf && position == thumb) {
    if (en->jpgFileBuf.size() < static_cast<size_t>(size)) {
      try {
        // Twice the needed size leaves room for a larger picture in a later capture without
        // allocating again.
        en->jpgFileBuf.assign(static_cast<size_t>(size) * 2, 0);
      } catch (const std::bad_alloc&) {
        TORV_LOG("malloc en->jpgFileBuf error");
        en->jpgFileBuf.clear();
        // The capture itself goes on, but with nothing kept for the thumbnail TorvVencCaptureEnd
        // will answer with code 10.
        en->jpgFileBufUsed = 0;
        return 0;
      }
    }
    size_t at = 0;
    for (HI_U32 i = 0; i < stream->u32PackCount; ++i) {
      const VENC_PACK_S& p = stream->pstPack[i];
      std::memcpy(en->jpgFileBuf.data() + at, p.pu8Addr + p.u32Offset, p.u32Len - p.u32Offset);
      at += p.u32Len - p.u32Offset;
    }
    en->jpgFileBufUsed = static_cast<int32_t>(size);
  }
  return 0;
}

int TorvVencCaptureEnd(TagTorvVencStatus* en, TagControlSignals* c) {
  TORV_LOG("End Cap");
  if (HI_MPI_VENC_StopRecvPic(kTorvVencFull) != HI_SUCCESS) {
    c->needSave = 1;
    return -1;
  }
  if (HI_MPI_VENC_StopRecvPic(kTorvVencHalf) != HI_SUCCESS) {
    c->needSave = 2;
    return -2;
  }
  if (!en->oriFile) {
    c->needSave = 3;
    TORV_LOG("en->oriFile is NULL error");
    return -3;
  }
  if (en->single >= 0) {
    en->oriFile.reset();
    std::rename(en->oriPath, Renamed(en->oriPath, "jpg").c_str());
    return c->needSave == 255 ? 0 : -c->needSave;
  }
  // After the first half the file stays open and its index unfinished; the end of the second half
  // completes both.
  if (en->twoHalfIdx == 1) return c->needSave == 255 ? 0 : -c->needSave;

  std::FILE* f = en->oriFile.get();
  auto fail = [&](uint8_t code, const char* text) {
    if (text) TORV_LOG("%s", text);
    // Closes the file but leaves it on disk under its .tmp name, with the pictures written so far.
    en->oriFile.reset();
    c->needSave = code;
    return -code;
  };
  en->sumJpgSize = en->fileOffset;
  const size_t indexBytes = 2 * 25 * static_cast<size_t>(en->Exposures()) * sizeof(TagJpgDataIndexInfo);
  if (std::fseek(f, en->jpgDataIndexOffset, SEEK_SET) != 0) return fail(4, nullptr);
  if (!WriteAll(f, en->jpgDataIndex, indexBytes)) return fail(5, nullptr);
  if (std::fseek(f, en->sumJpgSizeOffset, SEEK_SET) != 0) return fail(6, nullptr);
  const uint32_t length = static_cast<uint32_t>(en->sumJpgSize);
  if (!WriteAll(f, &length, sizeof length)) return fail(7, nullptr);
  // Back behind the last picture, as the thumbnail chunk would otherwise overwrite picture data.
  if (std::fseek(f, 0, SEEK_END) != 0) return fail(8, nullptr);
  std::unique_ptr<uint8_t[]> work(new (std::nothrow) uint8_t[kWorkBytes]);
  if (!work) return fail(9, nullptr);
  if (en->jpgFileBufUsed <= 0 ||
      LoadJPGBuf(work.get(), en->jpgFileBuf.data(), en->jpgFileBufUsed, kOriHalfWidth, kOriHalfHeight) != 0)
    return fail(10, "LoadJPGBuf error");
  ZoomQtrYuv(work.get() + kThumbYuvAt, work.get(), kThumbWidth, kThumbHeight);
  const size_t needed = tjBufSize(kThumbWidth, kThumbHeight, TJSAMP_420);
  // The buffer that held the JPEG source now takes the encoded thumbnail, which is possible only
  // because decoding is finished. tjBufSize gives the largest size the encoder can need.
  if (en->jpgFileBuf.size() < needed) en->jpgFileBuf.resize(needed);
  int thumbSize = static_cast<int>(en->jpgFileBuf.size());
  if (SaveJPGBuf(en->jpgFileBuf.data(), &thumbSize, work.get() + kThumbYuvAt, kThumbWidth, kThumbHeight, 80) != 0)
    return fail(11, "SaveJPGBuf error");
  if (!WriteChunkHead(f, thumbDataSecToken, static_cast<uint32_t>(thumbSize)) ||
      !WriteAll(f, en->jpgFileBuf.data(), static_cast<size_t>(thumbSize)))
    return fail(8, nullptr);
  // Closed by hand instead of by the owner, so that an error while the last buffered bytes are
  // written is noticed before the file gets its final name.
  if (std::fclose(en->oriFile.release()) != 0) return fail(8, nullptr);
  std::rename(en->oriPath, Renamed(en->oriPath, en->fileType == kOriFileTypeNoNetwork ? "dwo" : "ori").c_str());
  return c->needSave == 255 ? 0 : -c->needSave;
}

int TorvVencSnapProcess(TagControlSignals* c) {
  // Before the first capture, because preparing raw frames reads these tables.
  InitRandomTable();
  TagTorvVencStatus en;
  bool got0 = false, got1 = false;
  for (;;) {
    if (!en.isBusy) {
      if (c->needQuit) return 0;
      if (c->needCapture == 255) {
        if (TorvVencCapture(&en, c) == 0) {
          en.isBusy = 1;
          got0 = got1 = false;
        } else {
          TORV_LOG("TorvVencCapture error");
          StopChannels();
        }
      }
      TorvSleepMs(1);
      continue;
    }
    struct pollfd fds[2] = {{en.vencFd0, POLLIN, 0}, {en.vencFd1, POLLIN, 0}};
    const int ready = torvsys::Poll(fds, 2, 300);
    // No picture within 300 ms, or a failed poll, is treated as a lost load, which is sent again.
    if (ready <= 0) {
      if (en.single >= 0) {
        TORV_LOG("Too many Retry TorvLoadNew");
        Fail(&en, c, 10);
        continue;
      }
      TORV_LOG("Retry TorvLoadNew");
      const TorvLoadOrder& order = TorvGetLoadOrder(en.Exposures());
      // Both counters step back together so that the previous position is loaded again, except at
      // the start and at the two counts cntA and cntB. If its picture was stored, SaveSnap drops
      // the repeat.
      if (en.fullCnt != 0 && en.fullCnt != order.cntA && en.fullCnt != order.cntB) {
        --en.fullCnt;
        --en.halfCnt;
      }
      ++en.retryCnt;
      if (en.retryCnt >= 32) {
        TORV_LOG("Too many Retry TorvLoadNew");
        Fail(&en, c, 10);
        continue;
      }
      // Retries 8, 16 and 24 start the whole capture again: the file is deleted and needCapture
      // raised for the idle branch. retryCnt survives this, so the limit of 32 holds across
      // restarts. Captures in two halves only repeat the load, as deleting the file could lose the
      // first half.
      if (en.retryCnt % 8 == 0 && en.twoHalfIdx == 0) {
        TORV_LOG("Restart TorvLoadNew");
        Abandon(&en);
        c->needCapture = 255;
        continue;
      }
      LoadPosition(&en, en.fullCnt);
      continue;
    }
    uint8_t failure = 0;
    for (int k = 0; k < 2 && failure == 0; ++k) {
      if (!(fds[k].revents & POLLIN)) continue;
      const VENC_CHN chn = k == 0 ? kTorvVencFull : kTorvVencHalf;
      VENC_CHN_STAT_S stat{};
      if (HI_MPI_VENC_Query(chn, &stat) != HI_SUCCESS || stat.u32CurPacks == 0) {
        TORV_LOG(k == 0 ? "HI_MPI_VENC_Query(VencChn0) error" : "HI_MPI_VENC_Query(VencChn1) error");
        failure = 10;
        break;
      }
      TORV_LOG(k == 0 ? "Recv Frame Ch0 %d" : "Recv Frame Ch1 %d", k == 0 ? en.fullCnt : en.halfCnt);
      if (en.packs.size() < stat.u32CurPacks) {
        try {
          en.packs.assign(static_cast<size_t>(stat.u32CurPacks) * 2, VENC_PACK_S{});
        } catch (const std::bad_alloc&) {
          TORV_LOG("malloc error");
          Abandon(&en);
          return -1;
        }
      }
      VENC_STREAM_S stream{en.packs.data(), stat.u32CurPacks, 0};
      if (HI_MPI_VENC_GetStream(chn, &stream, -1) != HI_SUCCESS) {
        failure = k == 0 ? 11 : 12;
        break;
      }
      SAMPLE_COMM_VENC_SaveSnap(&stream, &en, chn, c);
      // The packs point into the stream given back here, so everything needed from them has to be
      // written or copied before this call.
      HI_MPI_VENC_ReleaseStream(chn, &stream);
      (k == 0 ? got0 : got1) = true;
    }
    if (failure) {
      Fail(&en, c, failure);
      continue;
    }
    // Checked once both streams are released. Unlike Fail, this keeps the partly written file.
    if (en.writeFailed) {
      TORV_LOG("fwrite error");
      FailKeepingFile(&en, c, 5);
      continue;
    }
    // The two pictures of one load may arrive in different polls; the next load waits for both,
    // which keeps the counters in step.
    if (!(got0 && got1)) continue;
    got0 = got1 = false;
    const TorvLoadOrder& order = TorvGetLoadOrder(en.Exposures());
    // One more than the cntD positions, because the first picture of each channel is not stored. A
    // single camera is finished after its first pair.
    if (en.single >= 0 || (en.fullCnt == order.cntD + 1 && en.halfCnt == order.cntD + 1)) {
      if (TorvVencCaptureEnd(&en, c) == 0) {
        // The raw dump answers needSave itself.
        if (c->saveRaw && en.single < 0) TorvDumpRawList(&en, c);
        else c->needSave = 0;
      }
      // Runs after success and failure alike; in the latter case TorvVencCaptureEnd has already
      // put its code into needSave.
      EndFpga(&en);
      en.isBusy = 0;
      en.retryCnt = 0;
      continue;
    }
    TORV_LOG("Load Next");
    // Where a new burst starts, the ISP settings are recalculated for the gain of its exposure,
    // and applied before that burst's first position is loaded.
    if (order.BurstStart(en.fullCnt)) {
      TorvIspParas paras;
      TorvCalcIspParas(&paras, en.gain[order.ExposureOf(en.fullCnt)]);
      TorvApplyIspParas(paras);
    }
    LoadPosition(&en, en.fullCnt);
  }
}
