// The HTTP servers in this process, over a control record the test fills:
// the capture-list status forms and the request edge cases of both ports.
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <thread>

#include "camera/TorvHttpServer.h"
#include "camera/TorvStartup.h"
#include "camera/fpga_ctrl_services.h"
#include "camera/tests/BoardFixture.h"
#include "tests/support/CaptureFixtures.h"
#include "tests/support/LoopbackHttp.h"

namespace {

using testsupport::HttpAnswer;
using testsupport::HttpExchange;
using testsupport::HttpGet;

// The capture's name without its .ori extension, the form used both in list lines and in filename=
// queries.
constexpr const char* kCapture = "2024-05-17_10.20.30";

class HttpServerTest : public BoardTest {
protected:
  // Starts both servers on free ports, with a stand-in for the control
  // thread that takes capture requests and remembers them.
  void StartServers(uint8_t usbMode = kTorvUsbEthernet) {
    // Port 0 lets the system pick a free port; the number is read back from the port files below.
    Set("http_command_port", "0");
    Set("http_file_port", "0");
    Options().dcimCaptures = {kCapture};
    Options().dcimCaptureBytes = 300000;
    StartBoard();
    // A port file left from an earlier start would end the polling below with a wrong port.
    for (int s = 0; s < 2; ++s) std::remove((Root() + "/httpd" + std::to_string(s) + ".port").c_str());
    ctrl_.reset(new TagControlSignals);
    // The record is initialised before any field is set, and the file list is built before the
    // servers start, so the first request already finds the capture.
    TorvInitControlSignals(ctrl_.get());
    ctrl_->usbMode = usbMode;
    TorvUpdateFileList(ctrl_.get());
    taker_ = std::thread([this] {
      while (!stop_) {
        if (ctrl_->remoteCapCmd != 0 && !holdCaptures_) {
          // The value is stored before the command is cleared. The server answers only after the
          // clearing, so a test that has received its "OK" can read lastCapture_ at once.
          lastCapture_ = ctrl_->remoteCapCmd;
          ctrl_->remoteCapCmd = 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    servers_[0] = std::thread(TorvServerMain0, ctrl_.get());
    servers_[1] = std::thread(TorvServerMain1, ctrl_.get());
    for (int s = 0; s < 2; ++s) {
      // Waits up to 5 seconds for each server. An empty port file converts to 0, which keeps the
      // loop going.
      for (int i = 0; i < 500 && ports_[s] <= 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ports_[s] = std::atoi(testsupport::ReadWholeFile(Root() + "/httpd" + std::to_string(s) + ".port").c_str());
      }
      ASSERT_GT(ports_[s], 0);
      // The board names the port once it is bound; the server listens after.
      ASSERT_TRUE(testsupport::WaitListening(ports_[s], 5000)) << "port " << ports_[s];
    }
    // The session comes from the command port, and the file port accepts it too.
    const HttpAnswer session = HttpGet(ports_[0], "/get_session");
    ASSERT_EQ(session.status, 200);
    session_ = session.body;
  }

  // The threads use the control record and the board, so they are joined before the base class
  // cleans up. The null and joinable checks cover a test that stopped before the threads were
  // started.
  void TearDown() override {
    if (ctrl_) ctrl_->needQuit = 1;
    stop_ = true;
    for (std::thread& t : servers_)
      if (t.joinable()) t.join();
    if (taker_.joinable()) taker_.join();
    BoardTest::TearDown();
  }

  // Sends a request with the valid session; server 0 is the command port and 1 the file port.
  // Further parameters follow the session, so the query is passed without a leading "&".
  HttpAnswer Get(int server, const std::string& path, const std::string& query = "") {
    return HttpGet(ports_[server], path + "?session=" + session_ + (query.empty() ? "" : "&" + query));
  }

  std::unique_ptr<TagControlSignals> ctrl_;
  std::thread servers_[2], taker_;
  std::atomic<bool> stop_{false};
  // While set, the stand-in leaves capture requests waiting.
  std::atomic<bool> holdCaptures_{false};
  std::atomic<uint32_t> lastCapture_{0};
  int ports_[2] = {0, 0};
  std::string session_;
};

// The control thread rebuilds the capture list while clients ask for it on
// the command port: each answer holds a whole list, before or after, never
// the start of one and the end of the other. A long list (many captures)
// keeps each copy of it long, so that the two meet often.
TEST_F(HttpServerTest, TheListReadWhileItIsRebuiltIsAlwaysWhole) {
  const std::string other = "2024-05-17_10.20.31";
  // Together with the 400 names made below, the list has 401 captures, or 402 while the extra one
  // is present.
  std::vector<std::string> names{kCapture};
  for (int i = 0; i < 400; ++i) {
    char name[32];
    // The counter is spread over hours, minutes and seconds so that each name is a distinct time:
    // 399 gives 00.06.39.
    std::snprintf(name, sizeof name, "2024-05-18_%02d.%02d.%02d", i / 3600, i / 60 % 60, i % 60);
    names.push_back(name);
  }
  StartServers();
  const std::string dcim = Root() + "/mnt/udisk/DCIM/";
  for (size_t i = 1; i < names.size(); ++i) std::ofstream(dcim + names[i] + ".ori") << "x";
  // Only .ori files are listed, so renaming this file adds the capture to the list or takes it
  // away in a single step.
  std::ofstream(dcim + other + ".tmp") << "x";
  TorvUpdateFileList(ctrl_.get());
  const HttpAnswer first = Get(0, "/get_list");
  ASSERT_EQ(first.status, 200);
  // The status line including its line end. Nothing changes the battery or USB state during this
  // test, so each later answer must begin with the same text.
  const std::string status = first.body.substr(0, first.body.find("\r\n") + 2);
  const std::set<std::string> without(names.begin(), names.end());
  std::set<std::string> with = without;
  with.insert(other);

  std::atomic<bool> done{false};
  std::thread control([&] {
    for (int i = 0; !done; ++i) {
      // The second capture comes and goes.
      const bool comes = i % 2 == 0;
      // Even passes make the capture appear and odd passes hide it. A failed rename ends the loop,
      // since later passes would fail in the same way.
      if (std::rename((dcim + other + (comes ? ".tmp" : ".ori")).c_str(),
                      (dcim + other + (comes ? ".ori" : ".tmp")).c_str()) != 0) {
        ADD_FAILURE() << "the second capture could not be renamed";
        break;
      }
      TorvUpdateFileList(ctrl_.get());
    }
  });
  int reads = 0, torn = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Stops after 400 reads or 10 seconds, whichever comes first, so a slow machine cannot stretch
  // the test.
  while (reads < 400 && std::chrono::steady_clock::now() < end) {
    const HttpAnswer list = Get(0, "/get_list");
    ++reads;
    std::set<std::string> listed;
    // An answer counts as whole if it starts with the known status line, each name ends in a line
    // break, no name occurs twice and the names match one of the two valid sets.
    bool whole = list.status == 200 && list.body.compare(0, status.size(), status) == 0;
    size_t lines = 0;
    for (size_t at = status.size(), next; whole && at < list.body.size(); at = next + 2, ++lines) {
      next = list.body.find("\r\n", at);
      whole = next != std::string::npos;
      if (whole) listed.insert(list.body.substr(at, next - at));
    }
    // The line count is compared because a set hides repeats: a list of 402 lines with one name
    // doubled would otherwise pass as the 401-capture list.
    whole = whole && lines == listed.size() && (listed == without || listed == with);
    // Only the first bad list is printed, as each holds hundreds of lines; the total is reported
    // after the loop.
    if (!whole && ++torn == 1) ADD_FAILURE() << "a list read while it was rebuilt: " << list.status << " " << list.body;
  }
  done = true;
  control.join();
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
  // With too few reads the test would say little about reads that meet a rebuild.
  EXPECT_GE(reads, 50);
}

// The status line grows with what is known. Without USB serial, a missing battery value is simply
// left out; with it, a GPS field follows, so -1 holds the battery's place and the GPS state stays
// the fourth field.
TEST_F(HttpServerTest, ListStatusLineForms) {
  struct Case {
    uint8_t usbMode;
    int batterySample;  // -1: fewer than 64 samples
    bool charging;
    uint8_t gps;
    const char* status;
  } const cases[] = {
      {kTorvUsbEthernet, -1, false, 0, "0,0\r\n"},
      {kTorvUsbEthernet, 43, true, 0, "0,0,1056\r\n"},
      {kTorvUsbEthernet, 60, false, 0, "0,0,100\r\n"},
      {kTorvUsbEthernet | kTorvUsbSerial, 43, true, 1, "0,0,1056,1\r\n"},
      {kTorvUsbEthernet | kTorvUsbSerial, -1, false, 0, "0,0,-1,0\r\n"},
  };
  StartServers();
  for (const Case& c : cases) {
    ctrl_->usbMode = c.usbMode;
    ctrl_->batVoltageValIdx = c.batterySample < 0 ? 10 : 64;
    // Each sample gets the same value, so the battery figure does not depend on how the samples
    // are combined. An index of 10 stands for too few samples, 64 for enough.
    for (uint8_t& v : ctrl_->batVoltageVal) v = static_cast<uint8_t>(c.batterySample < 0 ? 0 : c.batterySample);
    ctrl_->batCharging = c.charging;
    ctrl_->gpsState = c.gps;
    const HttpAnswer list = Get(0, "/get_list");
    EXPECT_EQ(list.status, 200);
    EXPECT_EQ(list.body, std::string(c.status) + kCapture + "\r\n") << c.status;
    // The status line varies in length from case to case, so the announced length must follow the
    // body actually sent.
    EXPECT_EQ(list.Header("Content-Length"), std::to_string(list.body.size()));
  }
}

TEST_F(HttpServerTest, RequestEdgeCases) {
  StartServers();
  const std::string image(5000, 'F');
  // The inner call gives zlib's starting value, the outer one the checksum of the image.
  const uLong crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(image.data()), static_cast<uInt>(image.size()));
  // Checksum, announced length and body are given separately so that a case can make them
  // disagree. The checksum is wider than 32 bits to allow a value whose low half alone is right.
  auto upload = [&](unsigned long long crcValue, long long length, const std::string& body) {
    return HttpExchange(ports_[1], "POST /update_firmware?session=" + session_ + "&crcvalue=" + std::to_string(crcValue) +
                                       " HTTP/1.0\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" + body);
  };
  // The requests run in the order written while the array is being built; the loop below only
  // compares the answers. The CRC + 2^32 case shows that the value is not cut to 32 bits before
  // comparing, and the short body announces 5,010 bytes but carries 5,000.
  struct Case {
    const char* name;
    HttpAnswer answer;
    int status;
    const char* body;
  } const cases[] = {
      {"file port get_list", Get(1, "/get_list"), 404, "Invalid request"},
      {"command port get_file", Get(0, "/get_file", std::string("filename=") + kCapture), 404, "Invalid request"},
      {"18-character time", Get(0, "/set_time", "time=2025-01-02_03.04.0"), 400, "Invalid time string"},
      {"30 February", Get(0, "/set_time", "time=2025-02-30_03.04.05"), 400, "Invalid time string"},
      {"year 2101", Get(0, "/set_time", "time=2101-01-02_03.04.05"), 400, "Invalid time string"},
      {"letters for digits", Get(0, "/set_time", "time=2025-0x-02_03.04.05"), 400, "Invalid time string"},
      {"valid time", Get(0, "/set_time", "time=2025-01-02_03.04.05"), 200, "OK"},
      {"PUT", HttpExchange(ports_[0], "PUT /get_list?session=" + session_ + " HTTP/1.0\r\n\r\n"), 501, "Only Allow GET Method"},
      {"no session", HttpGet(ports_[0], "/get_list"), 404, "Invalid session"},
      {"foreign session, file port", HttpGet(ports_[1], "/get_file?session=12&filename=" + std::string(kCapture)), 404,
       "Invalid session"},
      {"session on the file port", HttpGet(ports_[1], "/get_session"), 404, "Invalid session"},
      {"CRC + 2^32", upload(crc + (1ULL << 32), static_cast<long long>(image.size()), image), 400, "CRC error"},
      {"body cut short", upload(crc, static_cast<long long>(image.size()) + 10, image), 400, "CRC error"},
      {"oversized image", upload(crc, kTorvFirmwareMaxBytes + 1, image), 400, "Write file error"},
      {"name leaving the folder", Get(1, "/get_file", "filename=../DCIM/" + std::string(kCapture)), 404, "File not found"},
      {"unknown command", Get(0, "/get_everything"), 404, "Invalid request"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.answer.status, c.status) << c.name;
    EXPECT_EQ(c.answer.body, c.body) << c.name;
  }
  // The log writes the time without leading zeros.
  EXPECT_TRUE(LogHas("SetTime 2025-1-2_3:4:5")) << Log();
  // The refused uploads must leave neither an image nor a temporary file. This has to be checked
  // before the accepted upload below, which creates the image.
  EXPECT_NE(access((Root() + "/mnt/udisk/firmware").c_str(), F_OK), 0);
  EXPECT_NE(access((Root() + "/mnt/udisk/firmware_tmp").c_str(), F_OK), 0);

  const HttpAnswer accepted = upload(crc, static_cast<long long>(image.size()), image);
  EXPECT_EQ(accepted.body, "OK");
  EXPECT_EQ(testsupport::ReadWholeFile(Root() + "/mnt/udisk/firmware"), image);

  // Exposure compensation travels in bits 15..8: values up to 15 count from 120.
  for (const auto& ev : {std::make_pair(5, 125u), std::make_pair(140, 140u), std::make_pair(200, 144u)}) {
    // The last pair shows the upper limit: 200 is cut to 144, while 140 passes unchanged.
    EXPECT_EQ(Get(0, "/do_capture", "evmode=" + std::to_string(ev.first)).body, "OK");
    EXPECT_EQ((lastCapture_ >> 8) & 255, ev.second) << ev.first;
  }
  EXPECT_EQ(Get(0, "/do_capture", "strobemode=2&delay=3&capmode=1&isomode=1").body, "OK");
  // Strobe mode starts at bit 28, delay at 24, capture mode at 16 and ISO mode at 0. Without an
  // evmode parameter the compensation byte is 128, so the whole word is 0x23018001.
  EXPECT_EQ(lastCapture_, (2u << 28) + (3u << 24) + (1u << 16) + (128u << 8) + 1u);
}

TEST_F(HttpServerTest, SessionListReplacesItsOldestEntry) {
  StartServers();
  const std::string first = session_;
  // The fixture's own session is the first entry, so 64 more make 65 requests for 64 places: the
  // count stays at 64 and the first session is dropped.
  for (int i = 0; i < 64; ++i) ASSERT_EQ(HttpGet(ports_[0], "/get_session").status, 200);
  EXPECT_EQ(ctrl_->sessionNum, 64);
  EXPECT_EQ(HttpGet(ports_[0], "/get_list?session=" + first).body, "Invalid session");
  const std::string latest = HttpGet(ports_[0], "/get_session").body;
  // The session is sent as decimal text and must not be negative.
  EXPECT_GE(std::stoll(latest), 0);
  EXPECT_EQ(HttpGet(ports_[0], "/get_list?session=" + latest).status, 200);
}

TEST_F(HttpServerTest, DamagedOrMissingCapturesAnswerBeforeAnyByte) {
  StartServers();
  const std::string path = Root() + "/mnt/udisk/DCIM/" + kCapture + ".ori";
  // The content is read before the stream below truncates the same file.
  const std::string whole = testsupport::ReadWholeFile(path);
  // Cut inside the data: the index points past the end.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << whole.substr(0, whole.size() / 2);
  // Both the full file and the preview alone must be refused with a 404, which is possible only if
  // the size is checked before the reply's header goes out.
  for (const char* query : {"", "&onlypreview=1"}) {
    const HttpAnswer file = Get(1, "/get_file", std::string("filename=") + kCapture + query);
    EXPECT_EQ(file.status, 404);
    EXPECT_EQ(file.body, "File size error");
  }
  EXPECT_EQ(Get(0, "/get_thumb", std::string("filename=") + kCapture).body, "File size error");
  // A fresh file is not hidden; a missing one is, and the list is refreshed.
  EXPECT_EQ(ctrl_->errFileNum, 0);
  EXPECT_EQ(Get(0, "/get_thumb", "filename=2020-01-01_00.00.00").body, "File not found");
  EXPECT_EQ(ctrl_->errFileNum, 1);
  EXPECT_STREQ(ctrl_->errFileList[0], "2020-01-01_00.00.00");
  EXPECT_EQ(ctrl_->needUpdate, 255);
  EXPECT_EQ(Get(0, "/get_parameters", "filename=2020-01-01_00.00.00").body, "File cannot open");
}

// Every refusal of /get_parameters is a 404 "NOT FOUND" text reply, sent
// before any header byte of the capture; a whole capture gives its 256-byte
// header.
TEST_F(HttpServerTest, ParametersRefusals) {
  StartServers();
  const std::string dcim = Root() + "/mnt/udisk/DCIM/";
  // A capture needs at least 264 bytes for this command, 8 in front of the header and 256 of
  // header, so 200 bytes end inside it.
  std::ofstream(dcim + "2021-01-01_00.00.00.ori", std::ios::binary) << std::string(200, 'x');  // header cut short
  const std::string name = std::string("filename=") + kCapture;
  struct Case {
    const char* name;
    HttpAnswer answer;
    const char* body;
  } const cases[] = {
      {"no session", HttpGet(ports_[0], "/get_parameters?" + name), "Invalid session"},
      {"missing capture", Get(0, "/get_parameters", "filename=2020-01-01_00.00.00"), "File cannot open"},
      {"no name", Get(0, "/get_parameters"), "File cannot open"},
      {"name leaving the folder", Get(0, "/get_parameters", "filename=../DCIM/" + std::string(kCapture)),
       "File cannot open"},
      {"parent folder", Get(0, "/get_parameters", "filename=.."), "File cannot open"},
      {"backslash", Get(0, "/get_parameters", "filename=x\\" + std::string(kCapture)), "File cannot open"},
      {"header cut short", Get(0, "/get_parameters", "filename=2021-01-01_00.00.00"), "File size error"},
      {"file port", Get(1, "/get_parameters", name), "Invalid request"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.answer.status, 404) << c.name;
    // The 23 characters include the carriage return, so a longer reason text would not match.
    EXPECT_EQ(c.answer.head.compare(0, 23, "HTTP/1.0 404 NOT FOUND\r"), 0) << c.name << ": " << c.answer.head;
    EXPECT_EQ(c.answer.body, c.body) << c.name;
  }
  const HttpAnswer whole = Get(0, "/get_parameters", name);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.Header("Content-Length"), "256");
  // The reply is the header alone, taken from byte 8 of the file.
  EXPECT_EQ(whole.body, testsupport::ReadWholeFile(dcim + kCapture + ".ori").substr(8, 256));
}

// A capture request waiting for the control thread holds up no other
// request, on either port: the control thread takes it only once both are
// answered (a request held up behind it would get no answer before its
// client's time-out).
TEST_F(HttpServerTest, RequestsGoOnWhileACaptureWaitsForTheControlThread) {
  StartServers();
  holdCaptures_ = true;
  std::atomic<bool> captureAnswered{false};
  std::thread capture([&] {
    EXPECT_EQ(Get(0, "/do_capture", "capmode=1").body, "OK");
    captureAnswered = true;
  });
  // The request waits once the server has handed it to the control thread.
  for (int i = 0; i < 3000 && ctrl_->remoteCapCmd == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Only noted here and asserted after the join: leaving the test with the capture thread still
  // running would end the whole process.
  const bool waiting = ctrl_->remoteCapCmd != 0;
  const HttpAnswer list = Get(0, "/get_list");
  const HttpAnswer other = Get(1, "/get_list");
  // Read before the hold is released, since the capture may be answered at any moment after that.
  const bool answeredMeanwhile = captureAnswered;
  holdCaptures_ = false;
  capture.join();
  ASSERT_TRUE(waiting) << "the capture request never reached the control thread";
  EXPECT_FALSE(answeredMeanwhile);
  EXPECT_EQ(list.status, 200);
  // The file port does not serve this command, but a refusal is still a prompt answer, which is
  // all that matters here.
  EXPECT_EQ(other.body, "Invalid request");
  // The shift binds tighter than the mask, so this reads the capture mode from bits 16 to 18.
  EXPECT_EQ(lastCapture_ >> 16 & 7, 1u);
}

}  // namespace
