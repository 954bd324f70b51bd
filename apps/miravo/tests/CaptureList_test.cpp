/*
 * Drives a core through page requests and checks how it answers for captures: lists, thumbnails,
 * previews and summary lines, taken from a fake camera or from a local folder. A test starts the
 * core with canned camera answers, and `session.con` then opens the camera session, while `1.src`
 * makes later requests read `.ori` files below the folder given to SetCaptureFolder. Requests()
 * hands over the logged camera requests and empties the log, so tests call it to drop setup
 * traffic before they check what was asked. State carries over between requests within a test: the
 * stitch mark, the exposure kinds and the damage already reported all depend on the order of
 * calls.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "apps/miravo/tests/CameraRouteFixture.h"
#include "tests/support/CoreRequests.h"
#include "tests/support/NonRegularFiles.h"
#include "tests/support/OriWriter.h"

namespace {

using cameraroutes::CameraRouteTest;
using testsupport::OriCapture;

// The iterator range keeps zero bytes, so binary files and thumbnails compare in full with a
// response body.
std::string Text(const testsupport::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Binary mode keeps "\r\n" and image bytes unchanged. The temporary stream closes at the end of
// the statement, so the file is complete before the next request reads it. An existing file is cut
// to nothing first.
void WriteText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A header whose summary line is known: exposure 1 of 1/100 s at ISO 200.
TagRawImageInfo KnownHeader(int deviceId, int hdrMode, int multiShootMode = 0) {
  TagRawImageInfo h = OriCapture::DefaultHeader(deviceId, hdrMode);
  h.hdrSelIdxB = 0;
  h.shutterLines1 = h.shutterLines3 = 1000;
  h.totalRows1 = h.totalRows3 = 1200;
  // The summaries checked below print gain times 6.25: 32 * 6.25 = 200, the ISO200 of their text.
  h.gain1 = h.gain3 = 32;
  h.evBiasMode = 3;
  // A position of 0,0 goes with the "GPS NO" in the expected summaries.
  h.longitude = h.latitude = 0;
  h.multiShootMode = multiShootMode;
  return h;
}

// Shares the opening of a camera session among the tests that list camera captures; tests with
// other needs call Start themselves.
class CaptureListTest : public CameraRouteTest {
protected:
  // A core on a camera that gave session 3.
  void StartCamera(const std::string& listBody) {
    // The session number given here comes back in later camera requests as `session=3`. SetCommand
    // can replace an answer afterwards without a restart.
    Start({{"/get_session", Ok("3")}, {"/set_time", Ok()}, {"/get_list", Ok(listBody)}});
    ASSERT_EQ(Get("session.con").body, "OK");
    // Empties the log of the session's own requests, so a test counts only those it causes.
    Requests();
  }
};

// The page's status line is the camera's first two numbers, then a 0 or 1, then the camera's third
// number or -1. The 0 or 1 comes from the camera's fourth number if there is one, and otherwise
// from the position in the request: 5_6 gives 1, while 0_6 and 5_0 give 0.
TEST_F(CaptureListTest, StatusLinesOfTwoThreeAndFourNumbers) {
  StartCamera("");
  const struct {
    // `camera` is the body the camera returns, `mainName` the page's request without its
    // extension, `statusLine` the whole answer expected.
    std::string camera, mainName, statusLine;
  } cases[] = {
      {"3,4\r\n", "get_list_5_6", "3,4,1,-1\r\n"},        // position from the page's texts
      {"3,4\r\n", "get_list_0_6", "3,4,0,-1\r\n"},
      {"0,0,57\r\n", "get_list_5_0", "0,0,0,57\r\n"},
      {"0,1,1057,1\r\n", "get_list_0_0", "0,1,1,1057\r\n"},  // the fourth number decides
      {"0,0,-1,0\r\n", "get_list_+12.5_-7", "0,0,0,-1\r\n"},
      {"0,0,5,-2\r\n", "get_list_1_1", "0,0,0,5\r\n"},  // only a fourth number above 0 sets it
      {"3,4\r\n\r\n\r\n", "get_list_5_6", "3,4,1,-1\r\n"},  // empty lines name no capture
      {"1,2,3", "get_list_1_1", "0,0,1,-1\r\n"},          // no line end: nothing read
  };
  for (const auto& c : cases) {
    camera_->SetCommand("/get_list", Ok(c.camera));
    const auto r = Get(c.mainName + ".txt");
    EXPECT_EQ(r.body, c.statusLine) << c.camera << " " << c.mainName;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.type, "text/html");
  }
  const std::vector<std::string> requests = Requests();
  // One camera request for each of the eight cases, so a list is fetched anew each time and index
  // 4 is the fifth case.
  ASSERT_EQ(requests.size(), 8u);
  // The position texts go into the query as typed, sign included, which is why the names below
  // with other characters have to be refused.
  EXPECT_EQ(requests[4], "/get_list?session=3&longitude=+12.5&latitude=-7");
  // A missing number, a letter, a space or an `&`, which would start another query parameter,
  // makes the name invalid.
  for (const char* bad : {"get_list.txt", "get_list_5.txt", "get_list_5_6&x=1.txt", "get_list_a b_1.txt",
                          "get_list___.txt"}) {
    const auto r = Get(bad);
    EXPECT_EQ(r.body, "ERROR request") << bad;
    EXPECT_EQ(r.status, 404) << bad;
  }
  // The log was emptied after the eight cases, so this shows that bad names are turned down before
  // the camera is asked.
  EXPECT_TRUE(Requests().empty());
  // A refusal by the camera reaches the page with its own text and status.
  camera_->SetCommand("/get_list", {404, "NOT FOUND", "Invalid session"});
  const auto refused = Get("get_list_0_0.txt");
  EXPECT_EQ(refused.body, "Invalid session");
  EXPECT_EQ(refused.status, 404);
}

// A listed capture has Y or N for its preview folder and then its state in the queue, -1 if the
// queue has none. Captures named later than the stitch mark are queued, and the mark moves up to
// them, so a repeated listing queues nothing twice.
TEST_F(CaptureListTest, MarksStatesAndAutomaticStitching) {
  StartCamera("");
  const std::string mark = core_->StitchMark().Get();
  // 19 characters is the length of a plain capture name such as 2000-01-01_00.00.00, so mark and
  // names compare as text in order of time.
  ASSERT_EQ(mark.size(), 19u);
  const std::string older = "2000-01-01_00.00.00", newer = "2099-01-01_00.00.00", newest = "2099-01-01_00.00.01";
  std::filesystem::create_directories(root_ + "out/" + older + "_preview");
  // A plain file under the preview name must not count as a preview: this capture is expected with
  // N.
  WriteText(root_ + "out/" + newer + "_preview", "a file, not a folder");
  queue_.states = {{older, 4500}, {"Hall_2099-02-02_00.00.00", 0}};
  // The camera names them as newer, prefixed, older; the answer is sorted by name, with digits
  // ahead of "Hall".
  camera_->SetCommand("/get_list", Ok("0,0,88\r\n" + newer + "\r\nHall_2099-02-02_00.00.00\r\n" + older + "\r\n"));
  const std::string expected = "0,0,0,88\r\n" + older + " Y 4500\r\n" + newer +
                               " N -1\r\nHall_2099-02-02_00.00.00 N 0\r\n";
  EXPECT_EQ(Get("get_list_0_0.txt").body, expected);
  // The newer capture once, with the setting; the prefixed one never.
  ASSERT_EQ(queue_.queued.size(), 1u);
  EXPECT_EQ(queue_.queued[0].first, std::vector<std::string>{newer});
  EXPECT_EQ(queue_.queued[0].second, 1);
  // The prefixed name sorts after `newer` yet leaves the mark alone; otherwise later plain names
  // would compare as older than it.
  EXPECT_EQ(core_->StitchMark().Get(), newer);
  // The same list again gives the same text, and the queue still holds one entry because the mark
  // now equals `newer`.
  EXPECT_EQ(Get("get_list_0_0.txt").body, expected);
  EXPECT_EQ(queue_.queued.size(), 1u);

  // Automatic stitching off: the mark still moves past what was listed.
  core_->Settings().Set(SettingsBlock::Index("autostitch"), 0);
  camera_->SetCommand("/get_list", Ok("0,0\r\n" + newest + "\r\n"));
  Get("get_list_0_0.txt");
  EXPECT_EQ(core_->StitchMark().Get(), newest);
  // Switching stitching back on does not catch up: `newest` already equals the mark, so the queue
  // stays at one entry.
  core_->Settings().Set(SettingsBlock::Index("autostitch"), 3);
  Get("get_list_0_0.txt");
  EXPECT_EQ(queue_.queued.size(), 1u);
  // Only `older` has a real preview folder; the file named for `newer` is left out here too.
  EXPECT_EQ(core_->GetPreviewOriIDList(), std::vector<std::string>{older});
}

TEST_F(CaptureListTest, LocalFolderListsItsOriNames) {
  Start({});
  Get("1.src");
  const auto empty = Get("get_list_0_0.txt");
  EXPECT_EQ(empty.body, "0,0,0,-1\r\n");  // no folder chosen yet
  // Given without a closing slash here and with one in other tests; both forms must work.
  core_->SetCaptureFolder(root_ + "captures");
  EXPECT_EQ(Get("get_list_0_0.txt").body, "0,0,0,-1\r\n");
  // Three of the six count: the name must end in `.ori` and have something before it, so `.ori`
  // and `a.ori.txt` drop out.
  for (const char* name : {"b.ori", "2024-05-17_10.20.30.ori", "x.dwo", ".ori", "Hall_2024.ori", "a.ori.txt"})
    WriteText(root_ + "captures/" + name, "x");
  // Set on explicitly, so that the empty queue below cannot be put down to the setting being off.
  core_->Settings().Set(SettingsBlock::Index("autostitch"), 1);
  // Position 9_9 would give a 1 for a two-number camera answer, but a local list keeps 0,0,0,-1.
  // The order is by byte value, with "H" before "b".
  EXPECT_EQ(Get("get_list_9_9.txt").body,
            "0,0,0,-1\r\n2024-05-17_10.20.30 N -1\r\nHall_2024 N -1\r\nb N -1\r\n");
  EXPECT_TRUE(queue_.queued.empty());
  EXPECT_TRUE(Requests().empty());
}

// A damaged local capture is listed like any other; standard error names
// its file with why, once for each state of the file.
TEST_F(CaptureListTest, DamagedLocalCapturesAreListedAndNamedOnce) {
  Start({});
  Get("1.src");
  const std::string folder = root_ + "captures/";
  core_->SetCaptureFolder(folder);
  // A capture of a stitchable size: one full-size frame of 5 MiB.
  OriCapture big = OriCapture::Make();
  // The frame alone is 5 * 1048576 = 5242880 bytes, so the whole file passes the lower size limit
  // and its faults are reported for what they are. The `small` capture has no such frame and is
  // reported for its size.
  big.Frame(1, 12, 1) = testsupport::Bytes(5u << 20, 0x5A);
  const testsupport::Bytes whole = testsupport::WriteOri(big);
  const testsupport::Bytes small = testsupport::WriteOri(OriCapture::Make());
  const auto faulty = [&](testsupport::OriFault fault) { return Text(testsupport::WriteOri(big, {fault})); };
  // Names rise in the order of the table, so the expected listing can be built row by row. Later
  // steps use rows 0 and 2 by index, so new rows belong at the end.
  const struct {
    const char* name;
    std::string bytes;
    std::string why;  // empty: whole, named by no line
  } cases[] = {
      {"2024-05-17_12.00.00", Text(whole), ""},
      {"2024-05-17_12.00.01", Text(whole).substr(0, 200), "not a whole capture file (its size is out of range)"},
      {"2024-05-17_12.00.02", faulty(testsupport::OriFault::WrongMagic), "not a capture file (bad header)"},
      {"2024-05-17_12.00.03", Text(whole).substr(0, whole.size() - 1),
       "a damaged capture file (a chunk fails its check)"},
      {"2024-05-17_12.00.04", faulty(testsupport::OriFault::IndexPastData),
       "a damaged capture file (a chunk fails its check)"},
      {"2024-05-17_12.00.05", faulty(testsupport::OriFault::MissingIndex),
       "a damaged capture file (a required chunk is missing)"},
      {"2024-05-17_12.00.06", Text(small),
       "its size of " + std::to_string(small.size()) + " bytes is outside the 5 MiB to 1000 MiB a stitch takes"},
      {"2024-05-17_12.00.07", "", "it is no regular file"},
  };
  std::string listing = "0,0,0,-1\r\n";
  for (const auto& c : cases) {
    // The expected reason also selects the setup: this row becomes a folder with an `.ori` name,
    // which is still listed.
    if (c.why == "it is no regular file")
      std::filesystem::create_directories(folder + c.name + ".ori");
    else
      WriteText(folder + c.name + ".ori", c.bytes);
    listing += std::string(c.name) + " N -1\r\n";
  }
  const std::string program = program_invocation_short_name;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Get("get_list_0_0.txt").body, listing);
  // Both listings fall within one capture of standard error, so a repeated report would show up in
  // the log.
  EXPECT_EQ(Get("get_list_0_0.txt").body, listing);
  const std::string log = ::testing::internal::GetCapturedStderr();
  for (const auto& c : cases) {
    const std::string line = program + ": capture " + folder + c.name + ".ori is damaged: ";
    const size_t at = log.find(line);
    if (c.why.empty()) {
      EXPECT_EQ(at, std::string::npos) << c.name << "\n" << log;
      continue;
    }
    EXPECT_NE(log.find(line + c.why + "\n"), std::string::npos) << line << c.why << "\n" << log;
    // If the line was not found, `at + 1` wraps round to 0 and the search covers the whole log
    // again, so only the check above fails.
    EXPECT_EQ(log.find(line, at + 1), std::string::npos) << "named twice: " << line << "\n" << log;
  }
  // A file that changes is looked at again: mended, it is named no more;
  // cut, it is named.
  // (A new file in its place: the same size, and perhaps the same time.)
  WriteText(folder + "mended", Text(whole));
  // The whole file is written under a name without `.ori` and then takes the faulty one's place in
  // one step. Comparing size and time alone could miss the change.
  std::filesystem::rename(folder + "mended", folder + cases[2].name + ".ori");
  // 300000 bytes are enough to get past the size check that stopped the 200-byte file, so the
  // reason is now a failed chunk.
  WriteText(folder + std::string(cases[0].name) + ".ori", Text(whole).substr(0, 300000));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Get("get_list_0_0.txt").body, listing);
  // The exact match also shows that the six other damaged captures, unchanged since the first
  // listing, are not named again.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            program + ": capture " + folder + cases[0].name + ".ori is damaged: a damaged capture file (a chunk " +
                "fails its check)\n");
}

TEST_F(CaptureListTest, LocalThumbnailsOfEveryLayout) {
  Start({});
  Get("1.src");
  core_->SetCaptureFolder(root_ + "captures/");
  const struct {
    const char* what;
    int deviceId, hdrMode;
    bool logo, range;
  } cases[] = {
      {"plain", 2, 2, false, false}, {"logo", 2, 2, true, false},  {"range", 2, 2, false, true},
      {"logo and range", 2, 6, true, true}, {"six exposures", 2, 6, false, false}, {"3-lens", 11, 2, false, false},
      {"3-lens logo, six exposures", 10, 4, true, false},
  };
  // Starts at 10 so that the seconds have two digits and the names keep their 19 characters.
  int second = 10;
  for (const auto& c : cases) {
    OriCapture capture = OriCapture::Make(c.deviceId, c.hdrMode);
    if (c.logo) capture.logo = OriCapture::DefaultFrame(2, 3, 1);
    if (c.range) capture.range = OriCapture::DefaultRange();
    capture.ShuffleData(3);
    const std::string name = "2024-05-17_10.20." + std::to_string(second++);
    testsupport::OriLayout layout;
    ASSERT_TRUE(testsupport::WriteOriFile(root_ + "captures/" + name + ".ori", capture, {}, &layout));
    if (c.deviceId >= 10 && !c.range) {
      // Pins the layout for the 3-lens cases: 3 * 3080 = 9240, so the vignet payload has to begin
      // at byte 9612 - 9240 = 372, with or without a logo.
      EXPECT_EQ(layout.Payload(layout.vignet) + 3 * 3080, 9612) << c.what;
    }
    const auto r = Get(name + ".jpg");
    EXPECT_EQ(r.status, 200) << c.what;
    EXPECT_EQ(r.type, "image/jpeg") << c.what;
    EXPECT_EQ(r.body, Text(capture.thumbnail)) << c.what;
  }

  // Broken files: cut short, a thumbnail length past the end, a missing file.
  OriCapture capture = OriCapture::Make();
  testsupport::OriLayout layout;
  const testsupport::Bytes whole = testsupport::WriteOri(capture, {}, &layout);
  // One missing byte at the end is enough to refuse the thumbnail, even though the request needs
  // only part of the file.
  testsupport::Bytes cut(whole.begin(), whole.end() - 1);
  WriteText(root_ + "captures/2024-05-17_11.00.00.ori", Text(cut));
  testsupport::Bytes huge = whole;
  // The length is stored low byte first, two bytes into the chunk. FF FF FF 7F reads as
  // 2147483647, the largest positive 32-bit value, and adding an offset to it in 32 bits would
  // overflow.
  for (int i = 0; i < 4; ++i) huge[static_cast<size_t>(layout.thumbnail) + 2 + i] = i == 3 ? 0x7F : 0xFF;
  WriteText(root_ + "captures/2024-05-17_11.00.01.ori", Text(huge));
  for (int i = 0; i < 4; ++i) huge[static_cast<size_t>(layout.thumbnail) + 2 + i] = 0xFF;  // "negative"
  WriteText(root_ + "captures/2024-05-17_11.00.02.ori", Text(huge));
  testsupport::Bytes dataPast = whole;
  // Here the thumbnail's own length is intact and the data chunk's is broken; the request must
  // still fail.
  for (int i = 0; i < 4; ++i) dataPast[static_cast<size_t>(layout.data) + 2 + i] = 0xFF;
  WriteText(root_ + "captures/2024-05-17_11.00.03.ori", Text(dataPast));
  WriteText(root_ + "captures/2024-05-17_11.00.04.ori", Text(testsupport::Bytes(whole.begin(), whole.begin() + 200)));
  // The last name is never written, which separates "File not found" from the size errors of the
  // files that exist.
  const struct {
    const char* name;
    const char* answer;
  } failures[] = {{"2024-05-17_11.00.00", "File size error"}, {"2024-05-17_11.00.01", "File size error"},
                  {"2024-05-17_11.00.02", "File size error"}, {"2024-05-17_11.00.03", "File size error"},
                  {"2024-05-17_11.00.04", "File size error"}, {"2024-05-17_11.00.05", "File not found"}};
  for (const auto& f : failures) {
    const auto r = Get(std::string(f.name) + ".jpg");
    EXPECT_EQ(r.body, f.answer) << f.name;
    EXPECT_EQ(r.status, 404) << f.name;
  }
}

TEST_F(CaptureListTest, CameraThumbnailIsTheCamerasBytes) {
  // The explicit length is needed because the text holds a zero byte, where a plain conversion
  // would stop: 4 bytes, 10 for " thumbnail" and 2 at the end make 16.
  const std::string jpeg("\xFF\xD8\0\x01 thumbnail\xFF\xD9", 16);
  Start({{"/get_session", Ok("3")}, {"/set_time", Ok()}, {"/get_thumb", Ok(jpeg)}});
  Get("session.con");
  Requests();
  const auto r = Get("2024-05-17_10.20.30.jpg");
  EXPECT_EQ(r.body, jpeg);
  EXPECT_EQ(r.type, "image/jpeg");
  EXPECT_EQ(Requests(), std::vector<std::string>{"/get_thumb?session=3&filename=2024-05-17_10.20.30"});
  camera_->SetCommand("/get_thumb", {404, "NOT FOUND", "File size error"});
  const auto refused = Get("2024-05-17_10.20.30.jpg");
  EXPECT_EQ(refused.body, "File size error");
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(refused.type, "text/html");
  // A name with a letter among its digits, or with the camera's user
  // prefix, is a panorama tile request.
  Requests();
  Get("2024-05-17_10.2x.30.jpg");
  Get("Hall_2024-05-17_10.20.30.jpg");
  Get("Hall_2024-05-17_10.20.30.exf");
  EXPECT_TRUE(Requests().empty());
}

TEST_F(CaptureListTest, PreviewImages) {
  Start({});
  const std::string name = "2024-05-17_10.20.30", folder = root_ + "out/" + name + "_preview/";
  // No session and no source are set up: previews come from the output folder whichever source is
  // in use.
  std::filesystem::create_directories(folder);
  WriteText(folder + "IMG_05.jpg", "five");
  WriteText(folder + "IMG_12.jph", "twelve");
  const struct {
    std::string mainName, body;
    int status;
  } cases[] = {
      {"preview_" + name + "_5", "five", 200},
      {"preview_" + name + "_12", "twelve", 200},  // the library's .jph
      {"preview_" + name + "_", "INVALID request preview FileName", 404},  // 28 characters
      {"preview_" + name + "_7", "CAN NOT open Preview File", 404},
  };
  for (const auto& c : cases) {
    const auto r = Get(c.mainName + ".jpg");
    EXPECT_EQ(r.body, c.body) << c.mainName;
    EXPECT_EQ(r.status, c.status) << c.mainName;
    EXPECT_EQ(r.type, c.status == 200 ? "image/jpeg" : "text/html") << c.mainName;
  }
}

// A FIFO under a local capture's name (its thumbnail and its summary) or
// under a preview image's (either name the library writes) is answered at
// once as a missing file, and the next request is answered as before.
TEST_F(CaptureListTest, AFifoNamedLikeACaptureOrAPreviewIsAnsweredAsAMissingFile) {
  Start({});
  Get("1.src");
  core_->SetCaptureFolder(root_ + "captures/");
  const std::string name = "2024-05-17_10.20.30", previews = root_ + "out/" + name + "_preview/";
  std::filesystem::create_directories(previews);
  WriteText(previews + "IMG_05.jpg", "five");
  const struct {
    std::string request, fifo, answer;
  } cases[] = {
      {name + ".jpg", root_ + "captures/" + name + ".ori", "File not found"},
      {name + ".exf", root_ + "captures/" + name + ".ori", "File not found"},
      {"preview_" + name + "_3.jpg", previews + "IMG_03.jpg", "CAN NOT open Preview File"},
      {"preview_" + name + "_4.jpg", previews + "IMG_04.jph", "CAN NOT open Preview File"},
  };
  const std::string at = "/" + core_->SubDir() + "/";
  for (const auto& c : cases) {
    // The first two cases share one FIFO, so it is made only once.
    if (!std::filesystem::exists(c.fifo)) {
      ASSERT_TRUE(testsupport::MakeNonRegularFile(c.fifo, testsupport::NonRegularFile::kFifo)) << c.fifo;
    }
    EXPECT_EQ(testsupport::TimedCoreText(core_, at + c.request, {c.fifo}), c.answer) << c.request;
    // A good preview after each case shows that the core is not still held up by the FIFO.
    EXPECT_EQ(testsupport::TimedCoreText(core_, at + "preview_" + name + "_5.jpg"), "five") << "after " << c.request;
  }
}

// The kind a summary finds decides what a later exposure-series request
// queues: seven tasks for a capture of kind 2.
TEST_F(CaptureListTest, SummaryKindDecidesALaterExposureSeries) {
  const TagRawImageInfo header = KnownHeader(11, 6, 2);
  // The camera sends the header as raw bytes of the struct, so the answer is built from its memory
  // and exact size.
  Start({{"/get_session", Ok("3")},
         {"/set_time", Ok()},
         {"/get_parameters", Ok(std::string(reinterpret_cast<const char*>(&header), sizeof header))}});
  core_->FileLink().TerminateThread();  // the queue keeps what it is given
  Get("session.con");
  const std::string name = "2024-05-17_10.20.30";
  // Asked before a summary exists, to record how many tasks an unknown kind queues.
  EXPECT_EQ(Get("3_1_" + name + ".sti").body, "OK");
  const size_t unknown = core_->FileLink().QueuedStitchTasks().size();
  // Without this the tasks of the first request would be counted with those of the second.
  core_->FileLink().ClearStitchTasks();
  ASSERT_EQ(Get(name + ".exf").status, 200);
  ASSERT_EQ(core_->ExposureKinds().Kind(name), 2);
  EXPECT_EQ(Get("3_1_" + name + ".sti").body, "OK");
  const std::vector<TagStitchTask> queued = core_->FileLink().QueuedStitchTasks();
  EXPECT_EQ(queued.size(), 7u);
  // Shows that the summary made the difference: the same request queued another number before it.
  EXPECT_NE(unknown, queued.size());
  for (const TagStitchTask& task : queued) EXPECT_EQ(task.ori_id, name);
}

TEST_F(CaptureListTest, SummariesFromCameraAndLocalHeadersFillTheExposureKinds) {
  const TagRawImageInfo fromCamera = KnownHeader(11, 6, 2);
  Start({{"/get_session", Ok("3")},
         {"/set_time", Ok()},
         {"/get_parameters", Ok(std::string(reinterpret_cast<const char*>(&fromCamera), sizeof fromCamera))}});
  Get("session.con");
  const auto r = Get("2024-05-17_10.20.30.exf");
  EXPECT_EQ(r.body, "Velt 3D,1/100s,ISO200,EV+1,HDR6+,GPS NO,LIDAR OK");
  EXPECT_EQ(core_->ExposureKinds().Kind("2024-05-17_10.20.30"), 2);
  // Out-of-range fields of a camera's header still give a line.
  TagRawImageInfo odd = fromCamera;
  odd.hdrSelIdxB = INT32_MIN;
  odd.gain0 = INT32_MAX;
  camera_->SetCommand("/get_parameters", Ok(std::string(reinterpret_cast<const char*>(&odd), sizeof odd)));
  // The line now uses gain0, as gain1 and gain3 still hold 32. 2147483647 * 6.25 is 13421772793
  // with the fraction dropped, too large for 32 bits, so the product needs a wider type.
  EXPECT_NE(Get("2024-05-17_10.20.32.exf").body.find(",ISO13421772793,"), std::string::npos);
  camera_->SetCommand("/get_parameters", Ok("short"));
  EXPECT_EQ(Get("2024-05-17_10.20.31.exf").body, "File size error");
  // A failed summary records nothing, and a name without a record reads as kind 0.
  EXPECT_EQ(core_->ExposureKinds().Kind("2024-05-17_10.20.31"), 0);

  // From here summaries come from files. The camera still answers "short", so asking it by mistake
  // would give "File size error".
  Get("1.src");
  core_->SetCaptureFolder(root_ + "captures");
  const struct {
    int deviceId, hdrMode, kind;
    const char* summary;
  } cases[] = {{2, 2, 0, "Oxa Q,1/100s,ISO200,EV+1,HDR3,GPS NO,LIDAR NO"},
               {4, 4, 1, "Oxa K2,1/100s,ISO200,EV+1,HDR6,GPS NO,LIDAR NO"},
               {11, 7, 2, "Velt 3D,1/100s,ISO200,Manual,HDR6+,GPS NO,LIDAR NO"}};
  int second = 40;
  for (const auto& c : cases) {
    OriCapture capture = OriCapture::Make(c.deviceId, c.hdrMode);
    // The header is replaced after Make, with the same device and mode, so it still fits the
    // frames already made.
    capture.header = KnownHeader(c.deviceId, c.hdrMode);
    const std::string name = "2024-05-17_10.20." + std::to_string(second++);
    ASSERT_TRUE(testsupport::WriteOriFile(root_ + "captures/" + name + ".ori", capture));
    EXPECT_EQ(Get(name + ".exf").body, c.summary) << name;
    EXPECT_EQ(core_->ExposureKinds().Kind(name), c.kind) << name;
  }
  // The camera's capture summarised again from a local copy replaces its kind.
  OriCapture three = OriCapture::Make(2, 2);
  ASSERT_TRUE(testsupport::WriteOriFile(root_ + "captures/2024-05-17_10.20.30.ori", three));
  Get("2024-05-17_10.20.30.exf");
  EXPECT_EQ(core_->ExposureKinds().Kind("2024-05-17_10.20.30"), 0);
  // Too short for a capture, so it gets the same text as the camera's short header, while the
  // unwritten name after it is "File not found".
  WriteText(root_ + "captures/2024-05-17_10.20.50.ori", std::string(263, 'x'));
  const auto cut = Get("2024-05-17_10.20.50.exf");
  EXPECT_EQ(cut.body, "File size error");
  EXPECT_EQ(Get("2024-05-17_10.20.51.exf").body, "File not found");
}

}  // namespace
