#include "camera/TorvHttpServer.h"

#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <ctime>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "camera/TorvHttpFiles.h"
#include "camera/TorvLog.h"
#include "camera/TorvRequestHead.h"
#include "camera/TorvStartup.h"
#include "camera/fpga_ctrl.h"
#include "camera/fpga_ctrl_services.h"
#include "platform/TorvSys.h"

namespace {

constexpr int kIoTimeoutS = 10;
// A request's head must have arrived within this time of its connection.
constexpr int64_t kHeadDeadlineMs = 10000;
// A firmware body may take this long plus one second for every
// kUploadBytesPerS bytes it announces.
constexpr int64_t kUploadDeadlineMs = 10000;
constexpr int64_t kUploadBytesPerS = 128 * 1024;
// Connections whose heads are still arriving; a new one beyond the limit
// takes the place of the one waiting longest.
constexpr size_t kMaxPendingHeads = 16;
// Requests of one port served at the same time, each on its own thread, so
// that a slow download or upload holds up nobody; heads that are in wait for
// a free one.
constexpr size_t kMaxServing = 8;
constexpr size_t kHeadChunk = 4096;
constexpr const char* kUdisk = "/mnt/udisk";
constexpr const char* kFirmwareVersion = "20251113";

class SocketSink : public TorvHttpSink {
public:
  explicit SocketSink(int fd) : fd_(fd) {}
  bool Send(const void* data, size_t size) override {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
      const ssize_t n = send(fd_, p, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      p += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

private:
  int fd_;
};

// Milliseconds of a clock that only goes forward.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Up to n bytes of fd, waiting no later than deadlineMs: the count, 0 when
// the peer ended its side, -1 on a failure or when the deadline passed.
ssize_t RecvBefore(int fd, char* buffer, size_t n, int64_t deadlineMs) {
  for (;;) {
    const int64_t left = deadlineMs - NowMs();
    if (left <= 0) return -1;
    struct pollfd p = {fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left < 1000 ? left : 1000));
    if (ready < 0 && errno != EINTR) return -1;
    if (ready <= 0) continue;
    const ssize_t got = recv(fd, buffer, n, MSG_DONTWAIT);
    if (got >= 0) return got;
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
  }
}

// Takes what fd has received into head without waiting: false when the
// connection failed.
bool TakeAvailable(int fd, TorvRequestHead* head) {
  char buffer[kHeadChunk];
  while (head->state() == TorvRequestHead::kReading) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      head->Add(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      head->End();
    } else {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
  }
  return true;
}

bool EqualNoCase(const std::string& a, const char* b) {
  const size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

long long Number(const std::string& text) {
  errno = 0;
  const long long v = std::strtoll(text.c_str(), nullptr, 10);
  return errno == ERANGE ? 0 : v;
}

long long Clamp(long long v, long long low, long long high) { return v < low ? low : v > high ? high : v; }

bool Truth(const std::string& v) { return v == "1" || EqualNoCase(v, "true"); }

struct Query {
  int32_t session = -1;
  std::string filename, time, prefix;
  bool hasPrefix = false;
  int strobemode = 0, timelapse = 0, delay = 0, capmode = 0, evmode = 128, isomode = 0;
  int exposure = 10000, iso = 100;
  int32_t longitude = 0, latitude = 0;
  bool saveraw = false, onlypreview = false;
  int gyrocorrect = 0, btnsetting = 0, shutdownmode = 0, mutemode = 0, camidx = 0, index = 0;
  int64_t crcvalue = 0;
};

void ParseQuery(const std::string& text, Query* q) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('&', start);
    if (end == std::string::npos) end = text.size();
    const std::string pair = text.substr(start, end - start);
    start = end + 1;
    const size_t eq = pair.find('=');
    const std::string key = pair.substr(0, eq);
    const std::string v = eq == std::string::npos ? std::string() : pair.substr(eq + 1);
    const long long n = Number(v);
    if (EqualNoCase(key, "session")) {
      const bool digits = !v.empty() && v.size() <= 10 && v.find_first_not_of("0123456789") == std::string::npos;
      q->session = digits && n <= INT32_MAX ? static_cast<int32_t>(n) : -1;
    } else if (EqualNoCase(key, "filename")) q->filename = v;
    else if (EqualNoCase(key, "time")) q->time = v;
    else if (EqualNoCase(key, "strobemode")) q->strobemode = static_cast<int>(n & 3);
    else if (EqualNoCase(key, "timelapse")) q->timelapse = static_cast<int>(Clamp(n, 0, 7));
    else if (EqualNoCase(key, "delay")) q->delay = static_cast<int>(Clamp(n, 0, 8));
    else if (EqualNoCase(key, "capmode")) q->capmode = static_cast<int>(n & 7);
    else if (EqualNoCase(key, "evmode")) q->evmode = static_cast<int>(Clamp(n <= 15 ? n + 120 : n, 112, 144));
    else if (EqualNoCase(key, "isomode")) q->isomode = static_cast<int>(n & 3);
    else if (EqualNoCase(key, "exposure")) q->exposure = static_cast<int>(Clamp(n, 250, 9000000));
    else if (EqualNoCase(key, "iso")) q->iso = static_cast<int>(Clamp(n, 100, 1600));
    else if (EqualNoCase(key, "longitude")) q->longitude = static_cast<int32_t>(Clamp(n, INT32_MIN, INT32_MAX));
    else if (EqualNoCase(key, "latitude")) q->latitude = static_cast<int32_t>(Clamp(n, INT32_MIN, INT32_MAX));
    else if (EqualNoCase(key, "saveraw")) q->saveraw = Truth(v);
    else if (EqualNoCase(key, "gyrocorrect")) q->gyrocorrect = static_cast<int>(Clamp(n, 0, 2));
    else if (EqualNoCase(key, "btnsetting")) q->btnsetting = static_cast<int>(Clamp(n, 0, 2));
    else if (EqualNoCase(key, "shutdownmode")) q->shutdownmode = static_cast<int>(Clamp(n, 0, 5));
    else if (EqualNoCase(key, "mutemode")) q->mutemode = static_cast<int>(n & 1);
    else if (EqualNoCase(key, "onlypreview")) q->onlypreview = Truth(v);
    else if (EqualNoCase(key, "camidx")) q->camidx = static_cast<int>(Clamp(n, 0, 24));
    else if (EqualNoCase(key, "index")) q->index = n >= 0 && n <= 25 ? static_cast<int>(n) : 0;
    else if (EqualNoCase(key, "crcvalue")) q->crcvalue = static_cast<int64_t>(n);
    else if (EqualNoCase(key, "prefix") && TorvValidPrefix(v.data(), v.size())) {
      q->prefix = v;
      q->hasPrefix = true;
    }
  }
}

// "YYYY?MM?DD?hh?mm?ss": digits where numbers stand, valid fields, a year
// from 1970 to 2100.
bool ParseTime(const std::string& t, int f[6]) {
  if (t.size() != 19) return false;
  static const int at[6] = {0, 5, 8, 11, 14, 17}, width[6] = {4, 2, 2, 2, 2, 2};
  for (int k = 0; k < 6; ++k) {
    f[k] = 0;
    for (int i = 0; i < width[k]; ++i) {
      const char c = t[static_cast<size_t>(at[k] + i)];
      if (c < '0' || c > '9') return false;
      f[k] = f[k] * 10 + (c - '0');
    }
  }
  static const int days[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (f[0] < 1970 || f[0] > 2100 || f[1] < 1 || f[1] > 12 || f[3] > 23 || f[4] > 59 || f[5] > 59) return false;
  const bool leap = (f[0] % 4 == 0 && f[0] % 100 != 0) || f[0] % 400 == 0;
  const int monthDays = f[1] == 2 && !leap ? 28 : days[f[1] - 1];
  return f[2] >= 1 && f[2] <= monthDays;
}

bool SessionValid(const TagControlSignals* c, int32_t session) {
  if (session < 0) return false;
  const int count = c->sessionNum < 64 ? c->sessionNum : 64;
  for (int i = 0; i < count; ++i)
    if (c->sessionList[i] == session) return true;
  return false;
}

int32_t IssueSession(TagControlSignals* c) {
  uint32_t raw = 0;
  randombytes_buf(&raw, sizeof raw);
  const int32_t id = static_cast<int32_t>(raw & 0x7FFFFFFF);
  if (c->sessionNum >= 64) {
    // A full list gives up its oldest identifier.
    std::memmove(c->sessionList, c->sessionList + 1, 63 * sizeof(int32_t));
    c->sessionList[63] = id;
    c->sessionNum = 64;
  } else {
    c->sessionList[c->sessionNum] = id;
    ++c->sessionNum;
  }
  return id;
}

void Touch(TagControlSignals* c) { c->actionTime = TorvGetTime(); }

// The sessions and the commands' effects on the control record are taken one
// request at a time over both ports; file replies and uploads stream with it
// released.
std::mutex& RecordMutex() {
  static std::mutex mutex;
  return mutex;
}

// Capture requests are handed to the control thread one after the other.
std::mutex& CaptureMutex() {
  static std::mutex mutex;
  return mutex;
}

// Waits in 1 ms steps until the control thread took the capture request;
// other requests go on meanwhile.
void WaitCaptureTaken(TagControlSignals* c, std::unique_lock<std::mutex>& record) {
  record.unlock();
  while (c->remoteCapCmd != 0 && c->needQuit == 0) TorvSleepMs(1);
}

std::string Temperature(const TagControlSignals* c, int index) {
  if (index >= 1 && index <= 25) {
    const int t = c->camTemp[index - 1];
    return std::to_string(t == 127 ? -10000 : t);
  }
  int sum = 0;
  for (const int8_t t : c->camTemp) {
    if (t == 127) return "-10000";
    sum += t;
  }
  return std::to_string((sum + 12) / 25);
}

std::string ListStatus(TagControlSignals* c) {
  const int battery = TorvGetBatteryLevel(c);
  const int reported = battery < 0 ? -1 : battery + (c->batCharging ? 1000 : 0);
  char line[32];
  if (c->usbMode & kTorvUsbSerial)
    std::snprintf(line, sizeof line, "%d,%d,%d,%d\r\n", c->needCapture, c->needSave, reported, c->gpsState);
  else if (battery >= 0)
    std::snprintf(line, sizeof line, "%d,%d,%d\r\n", c->needCapture, c->needSave, reported);
  else
    std::snprintf(line, sizeof line, "%d,%d\r\n", c->needCapture, c->needSave);
  return line;
}

void Ok(TorvHttpSink* sink) { TorvSendText(sink, 200, "OK", "OK"); }

// Runs with `record` locked; the file replies release it while they send.
void CommandPort(TagControlSignals* c, TorvHttpSink* sink, const std::string& path, const Query& q,
                 std::unique_lock<std::mutex>& record) {
  if (path == "/set_time") {
    Touch(c);
    int f[6];
    if (!ParseTime(q.time, f)) {
      TorvSendText(sink, 400, "BAD REQUEST", "Invalid time string");
      return;
    }
    TorvSetSysTime(f[0], f[1], f[2], f[3], f[4], f[5]);
    TORV_LOG("SetTime %d-%d-%d_%d:%d:%d", f[0], f[1], f[2], f[3], f[4], f[5]);
    Ok(sink);
  } else if (path == "/do_capture") {
    record.unlock();
    const std::lock_guard<std::mutex> one(CaptureMutex());
    record.lock();
    Touch(c);
    if (c->timeLapse == 0 && c->needSave <= 253) {
      bool saveRaw = q.saveraw;
      int gyro = q.gyrocorrect, exposure = q.exposure;
      int timelapse = q.timelapse;
      if (q.delay == 8) {
        timelapse = 0;
        saveRaw = false;
        gyro = 0;
      } else if (timelapse != 0) {
        if (exposure > 250000) exposure = 250000;
        saveRaw = false;
        gyro = 0;
      }
      c->needExitTimeLapse = 0;
      c->timeLapse = static_cast<uint8_t>(timelapse);
      if (q.capmode & 1) {
        c->manualExpsUs = exposure;
        c->manualIso = q.iso;
      }
      if (!(c->usbMode & kTorvUsbSerial)) {
        c->longitude = q.longitude;
        c->latitude = q.latitude;
      }
      c->saveRaw = saveRaw ? 1 : 0;
      c->gyroCorrect = static_cast<uint8_t>(gyro);
      c->saveSingle = 0;
      c->remoteCapCmd = (static_cast<uint32_t>(q.strobemode) << 28) + (static_cast<uint32_t>(q.delay) << 24) +
                        (static_cast<uint32_t>(q.capmode) << 16) + (static_cast<uint32_t>(q.evmode) << 8) +
                        static_cast<uint32_t>(q.isomode);
      WaitCaptureTaken(c, record);
      TORV_LOG("RemoteCap StrobeMode:%d TimeLapse:%d DelayMode:%d CapMode:%d IsoMode:%d EvComp:%d Exposure:%d Iso:%d "
               "Raw:%d GryoCorrect:%d",
               q.strobemode, timelapse, q.delay, q.capmode, q.isomode, q.evmode, exposure, q.iso, saveRaw ? 1 : 0, gyro);
    }
    Ok(sink);
  } else if (path == "/cap_single") {
    record.unlock();
    const std::lock_guard<std::mutex> one(CaptureMutex());
    record.lock();
    Touch(c);
    if (c->timeLapse == 0) {
      char single[64];
      std::snprintf(single, sizeof single, "/mnt/udisk/DCIM/%02d.jpg", q.camidx);
      std::remove(torvsys::MapPath(single).c_str());
      c->needExitTimeLapse = 0;
      c->manualExpsUs = q.exposure;
      c->manualIso = 100;
      c->longitude = c->latitude = 0;
      c->saveRaw = 0;
      c->gyroCorrect = 0;
      c->saveSingle = static_cast<uint8_t>(q.camidx + 1);
      c->remoteCapCmd = 98305;
      WaitCaptureTaken(c, record);
      TORV_LOG("RemoteCap Exposure:%d", q.exposure);
    }
    Ok(sink);
  } else if (path == "/get_list") {
    if (c->timeLapse != 0 && !(c->usbMode & kTorvUsbSerial)) {
      c->longitude = q.longitude;
      c->latitude = q.latitude;
    }
    TorvSendText(sink, 200, "OK", ListStatus(c) + TorvFileListNames(c));
  } else if (path == "/get_thumb") {
    std::string file;
    const bool named = TorvCapturePath(c, q.filename, &file);
    record.unlock();
    const int status = named ? TorvServeThumb(sink, file) : (TorvSendText(sink, 404, "NOT FOUND", "File not found"), 404);
    record.lock();
    if (status == 404 && named) {
      struct stat info;
      struct timeval now;
      torvsys::GetWallTime(&now);
      if (stat(torvsys::MapPath(file).c_str(), &info) != 0 || info.st_mtime + 20 < now.tv_sec) {
        AddErrFile(c, q.filename.c_str());
        c->needUpdate = 255;
      }
    }
  } else if (path == "/get_parameters") {
    std::string file;
    const bool named = TorvCapturePath(c, q.filename, &file);
    record.unlock();
    if (named) TorvServeParameters(sink, file);
    else TorvSendText(sink, 404, "NOT FOUND", "File cannot open");
  } else if (path == "/del_file") {
    Touch(c);
    std::string file;
    if (TorvCapturePath(c, q.filename, &file)) std::remove(torvsys::MapPath(file).c_str());
    c->needUpdate = 255;
    Ok(sink);
  } else if (path == "/get_single") {
    Touch(c);
    char single[64];
    std::snprintf(single, sizeof single, "/mnt/udisk/DCIM/%02d.jpg", q.camidx);
    record.unlock();
    std::string data;
    FILE* f = std::fopen(torvsys::MapPath(single).c_str(), "rb");
    if (!f) {
      TorvSendText(sink, 404, "NOT FOUND", "File not found");
      return;
    }
    std::unique_ptr<FILE, int (*)(FILE*)> file(f, std::fclose);
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) data.append(buffer, n);
    if (TorvSendFileHeader(sink, "image/jpeg", static_cast<int64_t>(data.size()))) sink->Send(data.data(), data.size());
  } else if (path == "/config") {
    Touch(c);
    c->btnSetting = static_cast<uint8_t>(q.btnsetting);
    c->shutdownMode = static_cast<uint8_t>(q.shutdownmode);
    c->muteMode = static_cast<uint8_t>(q.mutemode);
    TorvSaveSetting(c);
    Ok(sink);
  } else if (path == "/set_prefix") {
    Touch(c);
    std::memset(c->prefix, 0, sizeof c->prefix);
    if (q.hasPrefix) std::memcpy(c->prefix, q.prefix.data(), q.prefix.size());
    c->prefixLen = q.hasPrefix ? static_cast<int32_t>(q.prefix.size()) : 0;
    TorvSaveSetting(c);
    Ok(sink);
  } else if (path == "/get_information") {
    Touch(c);
    uint64_t freeKb = 0, totalKb = 0;
    TorvCheckStorage(&freeKb, &totalKb);
    char body[256];
    std::snprintf(body, sizeof body, "disk_total=%d\r\ndisk_free=%d\r\nfirmware_version=%s\r\ndevice_id=%d\r\nserial_no=%d\r\n",
                  static_cast<int>(totalKb), static_cast<int>(freeKb), kFirmwareVersion, c->deviceId,
                  static_cast<int>(c->serialNo));
    TorvSendText(sink, 200, "OK", body);
  } else if (path == "/exit_timelapse") {
    Touch(c);
    if (c->timeLapse != 0) c->needExitTimeLapse = 255;
    Ok(sink);
  } else if (path == "/shutdown") {
    c->needShutdown = 255;
    Ok(sink);
  } else if (path == "/format_udisk") {
    Touch(c);
    c->needFormat = 255;
    Ok(sink);
  } else if (path == "/compass_calibrate_start" || path == "/compass_calibrate_end") {
    Touch(c);
    if (!(c->usbMode & kTorvUsbSerial)) {
      TorvSendText(sink, 200, "OK", "NOT SUPPORT");
      return;
    }
    const uint8_t request = path == "/compass_calibrate_start" ? 1 : 2;
    c->needCompassCalibrate = request;
    // The calibration may take a while: other requests go on meanwhile.
    record.unlock();
    while (c->needCompassCalibrate == request && c->needQuit == 0) TorvSleepMs(10);
    TorvSendText(sink, 200, "OK", c->needCompassCalibrate == 0 ? "OK" : "ERROR");
  } else if (path == "/get_battery_level") {
    const int level = TorvGetBatteryLevel(c);
    TorvSendText(sink, 200, "OK", std::to_string(level < 0 ? -1 : level + (c->batCharging ? 1000 : 0)));
  } else if (path == "/get_last_temperature") {
    TorvSendText(sink, 200, "OK", Temperature(c, q.index));
  } else if (path == "/get_current_temperature") {
    c->needReadTemperature = 1;
    record.unlock();
    for (int i = 0; i < 50 && c->needReadTemperature != 0; ++i) TorvSleepMs(10);
    TorvSendText(sink, 200, "OK", c->needReadTemperature != 0 ? "-10000" : Temperature(c, q.index));
  } else if (path == "/get_last_exposure") {
    char body[128];
    std::snprintf(body, sizeof body, "exposure=%6fs\r\niso=%d\r\n", c->lastExposure / 1e6, c->lastIso);
    TorvSendText(sink, 200, "OK", body);
  } else if (path == "/del_updated_firmware") {
    Touch(c);
    std::remove(torvsys::MapPath(std::string(kUdisk) + "/torvan.updated").c_str());
    Ok(sink);
  } else {
    TorvSendText(sink, 404, "NOT FOUND", "Invalid request");
  }
}

// The firmware body: `rest` (received with the head) first, then the socket,
// all of it before a deadline that grows with the announced length.
void UpdateFirmware(int fd, TorvHttpSink* sink, int64_t contentLength, int64_t crcValue, const std::string& rest) {
  const std::string temporary = torvsys::MapPath(std::string(kUdisk) + "/firmware_tmp");
  if (contentLength > kTorvFirmwareMaxBytes) {
    TorvSendText(sink, 400, "Bad Request", "Write file error");
    return;
  }
  // One upload at a time: a second one would write the same file under the
  // first. It is refused; the first goes on.
  static std::mutex uploading;
  std::unique_lock<std::mutex> only(uploading, std::try_to_lock);
  if (!only.owns_lock()) {
    TorvSendText(sink, 400, "Bad Request", "Write file error");
    return;
  }
  FILE* out = std::fopen(temporary.c_str(), "wb");
  if (!out) {
    TorvSendText(sink, 400, "Bad Request", "Write file error");
    return;
  }
  const int64_t deadline = NowMs() + kUploadDeadlineMs + contentLength * 1000 / kUploadBytesPerS;
  uLong crc = crc32(0L, Z_NULL, 0);
  char buffer[16384];
  int64_t left = contentLength;
  bool writeFailed = false;
  size_t restUsed = 0;
  while (left > 0) {
    const size_t want = static_cast<size_t>(left < static_cast<int64_t>(sizeof buffer) ? left : static_cast<int64_t>(sizeof buffer));
    ssize_t n;
    if (restUsed < rest.size()) {
      n = static_cast<ssize_t>(std::min(want, rest.size() - restUsed));
      std::memcpy(buffer, rest.data() + restUsed, static_cast<size_t>(n));
      restUsed += static_cast<size_t>(n);
    } else {
      n = RecvBefore(fd, buffer, want, deadline);
    }
    if (n <= 0) break;
    if (std::fwrite(buffer, 1, static_cast<size_t>(n), out) != static_cast<size_t>(n)) {
      writeFailed = true;
      break;
    }
    crc = crc32(crc, reinterpret_cast<const Bytef*>(buffer), static_cast<uInt>(n));
    left -= n;
  }
  writeFailed = std::fclose(out) != 0 || writeFailed;
  // A body cut short ends the upload early: its CRC cannot match.
  if (writeFailed || left != 0 || crcValue < 0 || crcValue > 0xFFFFFFFFLL || static_cast<uLong>(crcValue) != crc) {
    std::remove(temporary.c_str());
    TorvSendText(sink, 400, "Bad Request", writeFailed ? "Write file error" : "CRC error");
    return;
  }
  if (std::rename(temporary.c_str(), torvsys::MapPath(std::string(kUdisk) + "/firmware").c_str()) != 0) {
    std::remove(temporary.c_str());
    TorvSendText(sink, 400, "Bad Request", "Write file error");
    return;
  }
  Ok(sink);
}

// Serves the request whose head has been read; the caller closes fd.
void ServeHead(TagControlSignals* c, int fd, int server, const TorvRequestHead& head) {
  SocketSink sink(fd);
  // A connection that failed before anything was read is closed without a reply.
  if (head.Lines().empty()) return;
  if (head.state() == TorvRequestHead::kTooLarge) {
    TorvSendText(&sink, 400, "BAD REQUEST", "Request too large");
    return;
  }
  const std::string& line = head.Lines()[0];
  size_t i = 0;
  std::string method, url;
  while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i])) && method.size() < 254) method += line[i++];
  while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
  while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i])) && url.size() < 254) url += line[i++];

  int64_t contentLength = -1;
  for (size_t k = 1; k < head.Lines().size(); ++k) {
    const std::string& header = head.Lines()[k];
    static const char kLength[] = "content-length:";
    if (header.size() > sizeof kLength - 1 && EqualNoCase(header.substr(0, sizeof kLength - 1), kLength))
      contentLength = Number(header.substr(sizeof kLength - 1));
  }
  const bool get = EqualNoCase(method, "GET"), post = EqualNoCase(method, "POST");
  if (!get && !post) {
    TorvSendText(&sink, 501, "Method Not Implemented", "Only Allow GET Method");
    return;
  }
  const size_t question = url.find('?');
  const std::string path = url.substr(0, question);
  Query q;
  if (question != std::string::npos) ParseQuery(url.substr(question + 1), &q);

  std::unique_lock<std::mutex> record(RecordMutex());
  if (server == 0 && path == "/get_session") {
    TorvSendText(&sink, 200, "OK", std::to_string(IssueSession(c)));
    return;
  }
  if (!SessionValid(c, q.session)) {
    TorvSendText(&sink, 404, "NOT FOUND", "Invalid session");
    return;
  }
  if (server == 0) {
    CommandPort(c, &sink, path, q, record);
  } else if (path == "/get_file") {
    Touch(c);
    std::string file;
    const bool named = TorvCapturePath(c, q.filename, &file);
    record.unlock();
    if (named) TorvServeFile(&sink, file, q.onlypreview);
    else TorvSendText(&sink, 404, "NOT FOUND", "File not found");
  } else if (path == "/update_firmware" && post && contentLength >= 1) {
    record.unlock();
    UpdateFirmware(fd, &sink, contentLength, q.crcvalue, head.Rest());
  } else {
    TorvSendText(&sink, 404, "NOT FOUND", "Invalid request");
  }
}

// Listening socket of a server; -1 when it cannot be set up.
// The listening socket of server on its port, or -1 with the step that
// failed in *failedStep and errno set by it.
int startup(const TagControlSignals* c, int server, int* port, const char** failedStep) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *failedStep = "socket";
    return -1;
  }
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  *port = torvsys::BindServer(fd, server, (c->usbMode & kTorvUsbEthernet) ? "eth0" : "wlan0");
  *failedStep = *port < 0 ? "bind" : listen(fd, 5) != 0 ? "listen" : nullptr;
  if (*failedStep) {
    const int failure = errno;
    close(fd);
    errno = failure;
    return -1;
  }
  return fd;
}

// A connection whose head is still arriving, or is in and waits for a
// thread to serve it.
struct PendingRequest {
  int fd;
  int64_t deadlineMs;
  TorvRequestHead head;
};

// Serves one connection whose head is in, with blocking sends and receives
// bounded by the socket time-outs, and ends it, so that the client sees the
// end of the reply at once; the caller closes it.
void ServePending(TagControlSignals* c, int server, PendingRequest& request) {
  struct timeval timeout = {kIoTimeoutS, 0};
  setsockopt(request.fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(request.fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  ServeHead(c, request.fd, server, request.head);
  shutdown(request.fd, SHUT_RDWR);
}

// A request being served on its own thread; its connection is closed once
// the thread has been joined.
struct ServingRequest {
  explicit ServingRequest(PendingRequest r) : request(std::move(r)) {}
  PendingRequest request;
  std::atomic<bool> done{false};
  std::thread thread;
};

// Accepts connections and reads their heads side by side, so that a client
// that sends its head slowly, or never, holds up nobody; a connection whose
// head is not in by its deadline is closed without a reply. Each request
// whose head is in is served on a thread of its own, up to kMaxServing at a
// time, so that one that downloads or uploads slowly holds up nobody either;
// a request still waiting for a thread at its deadline is closed like a head
// that is not in.
void ServeConnections(TagControlSignals* c, int server, int listener) {
  std::list<PendingRequest> pending;
  std::list<ServingRequest> serving;
  std::vector<struct pollfd> polled;
  // Finished threads are joined; heads that are in go to free threads.
  const auto dispatch = [&] {
    for (auto it = serving.begin(); it != serving.end();) {
      if (it->done) {
        it->thread.join();
        close(it->request.fd);
        it = serving.erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = pending.begin(); it != pending.end() && serving.size() < kMaxServing;) {
      if (it->head.state() == TorvRequestHead::kReading) {
        ++it;
        continue;
      }
      serving.emplace_back(std::move(*it));
      it = pending.erase(it);
      ServingRequest& s = serving.back();
      try {
        s.thread = std::thread([c, server, &s] {
          ServePending(c, server, s.request);
          s.done = true;
        });
      } catch (const std::system_error&) {
        // No thread to be had: served here, as one at a time.
        ServePending(c, server, s.request);
        close(s.request.fd);
        serving.pop_back();
      }
    }
  };
  while (c->needQuit == 0) {
    int64_t now = NowMs();
    int wait = 100;  // needQuit, and the threads, are looked at every 100 ms while idle
    polled.assign(1, pollfd{listener, POLLIN, 0});
    for (const PendingRequest& r : pending) {
      // A head that is in waits for a thread, not for bytes.
      polled.push_back(pollfd{r.fd, static_cast<short>(r.head.state() == TorvRequestHead::kReading ? POLLIN : 0), 0});
      if (r.deadlineMs - now < wait) wait = static_cast<int>(r.deadlineMs - now > 0 ? r.deadlineMs - now : 0);
    }
    if (poll(polled.data(), polled.size(), wait) < 0 && errno != EINTR) TorvSleepMs(10);

    size_t k = 1;
    for (auto it = pending.begin(); it != pending.end(); ++k) {
      PendingRequest& r = *it;
      bool done = false;
      if (polled[k].revents != 0 && r.head.state() == TorvRequestHead::kReading && !TakeAvailable(r.fd, &r.head)) {
        close(r.fd);
        done = true;
      }
      if (!done && NowMs() >= r.deadlineMs) {
        close(r.fd);
        done = true;
      }
      it = done ? pending.erase(it) : std::next(it);
    }
    dispatch();

    if (polled[0].revents & POLLIN) {
      const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        TORV_LOG("accept() error");
        continue;
      }
      if (pending.size() >= kMaxPendingHeads) {
        close(pending.front().fd);
        pending.pop_front();
      }
      now = NowMs();
      pending.push_back(PendingRequest{fd, now + kHeadDeadlineMs, TorvRequestHead()});
    }
  }
  for (PendingRequest& r : pending) close(r.fd);
  // Requests still being served end with their connections.
  for (ServingRequest& s : serving) shutdown(s.request.fd, SHUT_RDWR);
  for (ServingRequest& s : serving) {
    s.thread.join();
    close(s.request.fd);
  }
}

void* ServerMain(TagControlSignals* c, int server) {
  if (server == 0) c->sessionNum = 0;
  int port = 0;
  const char* failedStep = nullptr;
  const int listener = startup(c, server, &port, &failedStep);
  if (listener < 0) {
    // Without its socket the port stays closed; the camera still works by button and remote.
    const int failure = errno;
    TORV_LOG("startup() error, server %d: cannot listen on port %d: %s: %s", server, torvsys::ServerPort(server),
             failedStep, std::strerror(failure));
    return nullptr;
  }
  std::printf("httpd running on port %d\n", port);
  std::fflush(stdout);
  ServeConnections(c, server, listener);
  close(listener);
  return nullptr;
}

}  // namespace

void TorvServeRequest(TagControlSignals* ctrlSigs, int fd, int server) {
  TorvRequestHead head;
  const int64_t deadline = NowMs() + kHeadDeadlineMs;
  char buffer[kHeadChunk];
  while (head.state() == TorvRequestHead::kReading) {
    const ssize_t n = RecvBefore(fd, buffer, sizeof buffer, deadline);
    if (n < 0) return;
    if (n == 0)
      head.End();
    else
      head.Add(buffer, static_cast<size_t>(n));
  }
  ServeHead(ctrlSigs, fd, server, head);
}

void* TorvServerMain0(void* arg) { return ServerMain(static_cast<TagControlSignals*>(arg), 0); }
void* TorvServerMain1(void* arg) { return ServerMain(static_cast<TagControlSignals*>(arg), 1); }
