// The camera program's HTTP server on any request: the bytes arrive on a
// connection (a local socket pair whose far end then stops sending) and are
// served by the command port and by the file port of a simulated board that
// holds one small capture. Whatever is asked (file names, times, uploads),
// the server answers with one complete HTTP/1.0 reply whose body is as long
// as its Content-Length, or nothing when no request line came.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "camera/TorvHttpServer.h"
#include "camera/TorvLog.h"
#include "camera/fpga_ctrl.h"
#include "platform/board/Board.h"
#include "tests/fuzz/FuzzScratch.h"
#include "tests/support/BoardMaker.h"
#include "tests/support/OriWriter.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

constexpr int32_t kSession = 1234;

struct Camera {
  std::string root, capture;
  testsupport::Bytes captureBytes;
  std::unique_ptr<TagControlSignals> control{new TagControlSignals()};

  Camera() {
    root = fuzzsupport::ScratchFolder() + "board";
    testsupport::BoardOptions options;
    options.settings.push_back({"clock_speed", "20"});
    std::string error;
    Require(testsupport::MakeBoard(root, options, &error));
    TorvResetBoardLinks();
    Require(board::Board::Start(root, &error));
    g_torvDebug = std::fopen((root + "/camera.log").c_str(), "w");
    capture = root + "/mnt/udisk/DCIM/2024-05-17_10.20.30.ori";
    captureBytes = testsupport::WriteOri(testsupport::OriCapture::Make());
    std::memset(control.get(), 0, sizeof(TagControlSignals));
    // Every wait for the control thread ends at once: there is none.
    control->needQuit = 1;
    control->usbMode = 1;
    control->sessionNum = 1;
    control->sessionList[0] = kSession;
    std::strcpy(control->fileList + 16, "2024-05-17_10.20.30\r\n");
  }

  // A request may delete the capture or fill the log: the next one finds the
  // board as it was.
  void Restore() {
    if (!fuzzsupport::FileExists(capture)) {
      std::ofstream out(capture, std::ios::binary);
      out.write(reinterpret_cast<const char*>(captureBytes.data()), static_cast<std::streamsize>(captureBytes.size()));
    }
    if (g_torvDebug) std::rewind(g_torvDebug);
    control->sessionNum = 1;
    control->sessionList[0] = kSession;
    control->needQuit = 1;
  }
};

// What the server sent back for the request.
std::string Serve(Camera& camera, const uint8_t* data, size_t size, int server) {
  int ends[2];
  Require(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0);
  std::string reply;
  // The client: sends the request, stops sending, reads the reply to its end.
  std::thread client([&] {
    for (size_t sent = 0; sent < size;) {
      const ssize_t n = send(ends[1], data + sent, size - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    shutdown(ends[1], SHUT_WR);
    char buffer[65536];
    for (ssize_t n; (n = recv(ends[1], buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<size_t>(n));
  });
  TorvServeRequest(camera.control.get(), ends[0], server);
  shutdown(ends[0], SHUT_RDWR);
  client.join();
  close(ends[0]);
  close(ends[1]);
  return reply;
}

void CheckReply(const std::string& reply) {
  if (reply.empty()) return;
  Require(reply.compare(0, 9, "HTTP/1.0 ") == 0);
  const size_t end = reply.find("\r\n\r\n");
  Require(end != std::string::npos);
  const size_t field = reply.find("Content-Length: ");
  Require(field != std::string::npos && field < end);
  const long long announced = std::strtoll(reply.c_str() + field + 16, nullptr, 10);
  Require(announced == static_cast<long long>(reply.size() - end - 4));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Camera camera;
  // A request that asks for a fresh temperature reading waits half a second
  // for a control thread that is not there: nothing to learn from it.
  if (size >= 23 && memmem(data, size, "get_current_temperature", 23)) return 0;
  for (int server = 0; server <= 1; ++server) {
    camera.Restore();
    const std::string reply = Serve(camera, data, size, server);
    CheckReply(reply);
    // Any request gets its answer.
    if (size > 0) Require(!reply.empty());
  }
  return 0;
}
