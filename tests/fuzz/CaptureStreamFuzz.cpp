// The streaming download of a capture: the camera's reply arrives on a
// connection (a local socket pair) in pieces the input chooses, and the
// streaming manager takes it through the same header, body and stitch code
// as a download from the camera, while the stitching library's reader in
// growing-buffer mode reads it and a preview stitch runs.
//
// Input: a flags byte (1: the connection ends after the listed pieces;
// 2: the camera refuses with status 404; 4: the announced size is the
// capture's own, not padded to the smallest capture a download takes), a
// piece count (mod 16), that many 24-bit little-endian piece sizes, then
// the capture. The body is the capture followed by zeros up to
// CameraManager::kMinCaptureBytes. Each piece is read by the manager
// before the next is sent; the rest follows at once.
//
// The task ends with exactly the code its case allows, prints strictly
// growing percentages and then its code (100 only on success), and a
// capture that the reader refuses when it is whole never stitches. Captures
// whose previews reach past a few lenses are left to the preview stitch
// target's bound (a run stays short).
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <linux/sockios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "apps/miravo/CameraManager.h"
#include "apps/miravo/CameraRequest.h"
#include "apps/miravo/CameraSocket.h"
#include "stitch/core/RawFileReader.h"
#include "tests/fuzz/FuzzCaptures.h"
#include "tests/fuzz/FuzzScratch.h"

namespace {

constexpr int kCut = 1, kRefuse = 2, kPlainSize = 4;
constexpr size_t kMaxPieces = 16;

void Require(bool condition) {
  if (!condition) std::abort();
}

// Sends every byte unless the other end has gone; false then.
bool SendAll(int fd, const char* bytes, size_t count) {
  for (size_t sent = 0; sent < count;) {
    const ssize_t n = send(fd, bytes + sent, count - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Waits until the other end has read everything sent (or has gone).
void AwaitDrained(int fd, const std::atomic<bool>& stop) {
  for (;;) {
    int queued = 0;
    if (ioctl(fd, SIOCOUTQ, &queued) != 0 || queued == 0 || stop.load()) return;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

struct Plan {
  int flags = 0;
  std::vector<size_t> pieces;
  std::string reply;  // header and body
  size_t headerBytes = 0;
  int64_t bodyBytes = 0;
};

bool ReadPlan(const uint8_t* data, size_t size, Plan* plan) {
  if (size < 2) return false;
  plan->flags = data[0];
  const size_t count = data[1] % kMaxPieces;
  size_t at = 2;
  if (size < at + 3 * count) return false;
  for (size_t i = 0; i < count; ++i, at += 3)
    plan->pieces.push_back(std::max<size_t>(1, data[at] | data[at + 1] << 8 | data[at + 2] << 16));
  std::string body(reinterpret_cast<const char*>(data + at), size - at);
  if (!(plan->flags & (kRefuse | kPlainSize)) && static_cast<int64_t>(body.size()) < CameraManager::kMinCaptureBytes)
    body.resize(static_cast<size_t>(CameraManager::kMinCaptureBytes), '\0');
  plan->bodyBytes = static_cast<int64_t>(body.size());
  plan->reply = (plan->flags & kRefuse ? std::string("HTTP/1.1 404 NOT FOUND\r\n") : std::string("HTTP/1.1 200 OK\r\n")) +
                "Content-Type: application/octet-stream\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  plan->headerBytes = plan->reply.size();
  plan->reply += body;
  return true;
}

// The camera's side: the header, the listed pieces one by one, then the
// rest or the end of the connection. Returns the body bytes sent.
int64_t Serve(int fd, const Plan& plan, const std::atomic<bool>& stop) {
  const char* bytes = plan.reply.data();
  size_t at = plan.headerBytes;
  int64_t sent = 0;
  if (!SendAll(fd, bytes, at)) return 0;
  for (size_t piece : plan.pieces) {
    const size_t n = std::min(piece, plan.reply.size() - at);
    if (n == 0) break;
    if (!SendAll(fd, bytes + at, n)) return sent;
    at += n;
    sent += static_cast<int64_t>(n);
    AwaitDrained(fd, stop);
  }
  if (!(plan.flags & kCut) && SendAll(fd, bytes + at, plan.reply.size() - at))
    sent += static_cast<int64_t>(plan.reply.size() - at);
  return sent;
}

// Whether the reader takes the whole body as a capture.
bool ReaderTakes(const Plan& plan) {
  std::vector<unsigned char> body(plan.reply.begin() + static_cast<std::ptrdiff_t>(plan.headerBytes), plan.reply.end());
  RawFileReader reader;
  reader.SetBufferSource(body.data(), static_cast<int>(body.size()));
  reader.SetValidLength(static_cast<int>(body.size()));
  return reader.ReadRawFile() == 0;
}

TagStitchTask PreviewTask() {
  TagStitchTask task;
  task.ori_id = "2024-05-17_10.20.30";
  task.jpg_quality = -1;  // no JPEG conversion
  task.pno_quality = 80;
  task.logo_angle = -1.0;
  task.contrast = 1.25;
  task.wb_conf_b = task.wb_conf_g = task.wb_conf_r = 1.0;
  task.output_type = 20;  // lens previews only
  task.gamma_mode = 1;
  return task;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Plan plan;
  if (!ReadPlan(data, size, &plan)) return 0;
  const uint8_t* body = reinterpret_cast<const uint8_t*>(plan.reply.data()) + plan.headerBytes;
  if (fuzzsupport::LeadingPreviewLenses(body, plan.reply.size() - plan.headerBytes) > fuzzsupport::kMaxStitchedLenses)
    return 0;
  static const std::string out = fuzzsupport::ScratchSubfolder("out");
  // A file where the job's preview folder would go: the previews are read
  // and decoded as they arrive but not written, which would take most of a
  // run and is the preview stitch target's part.
  const TagStitchTask task = PreviewTask();
  fuzzsupport::WriteScratchFile("out/" + task.ori_id + "_tmp", data, 0);

  int ends[2];
  Require(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0);
  CameraLinkTimeouts timeouts;
  timeouts.idleMs = timeouts.headerMs = 20000;
  CameraSocket socket(timeouts);
  socket.Adopt(ends[0]);
  std::atomic<bool> stop{false};
  int64_t sent = 0;
  std::thread camera([&] {
    sent = Serve(ends[1], plan, stop);
    close(ends[1]);
  });

  HttpReplyHeader header;
  header.status = 200;
  const CameraRequestStep step = ReadCameraReplyHeader(socket, &header, timeouts);
  CameraManager manager(out.c_str(), (out + "jpeg").c_str(), "127.0.0.1:1", true, 1, 0);
  manager.SetTimeouts(timeouts);
  std::vector<int> lines;
  manager.SetProgressSink([&lines](int value) { lines.push_back(value); });
  const int code = manager.DoStitchTask(task, socket, step, header);
  stop.store(true);
  socket.Close();
  camera.join();

  Require(step == CameraRequestStep::kHeaderRead);
  const bool whole = sent == plan.bodyBytes;
  if (plan.flags & kRefuse || plan.bodyBytes < CameraManager::kMinCaptureBytes) {
    Require(code == kAnnouncedSizeBad);
  } else if (!whole) {
    Require(code == kCameraClosed || code == kStitchEndedEarly);
  } else {
    Require(code == kTaskDone || code == kStitchFailed || code == kStitchEndedEarly);
    if (code == kStitchFailed) Require(manager.StitchResult() < 0);
    if (code == kTaskDone) Require(manager.StitchResult() == 0 && ReaderTakes(plan));
  }
  Require(!lines.empty() && lines.back() == (code == kTaskDone ? 100 : code));
  for (size_t i = 0; i + 1 < lines.size(); ++i)
    Require(lines[i] >= 1 && lines[i] <= 99 && (i == 0 || lines[i - 1] < lines[i]));
  fuzzsupport::ClearFolder(out);
  return 0;
}
