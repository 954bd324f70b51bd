// The serial remote's receive side on any bytes: the ring cuts what arrives
// in pieces of any size into 16-byte frames, and each frame is served on a
// control record of a simulated board. Input: six bytes of stored settings
// (camera identifier, pending-request state, capture mode, countdown,
// compensation, anti-flicker), then pieces as they came off the line, each
// behind a head byte: bit 7 set: no frames are cut after the piece, so that
// pieces pile up beyond the ring's room; bit 6 set: the piece is the next
// byte repeated (bits 5..0 + 1) x 32 times (a line full of noise), else the
// next (bits 5..0) bytes.
//
// Checked against plain models: the ring gives exactly the frames and keeps
// exactly the pending bytes of a queue that drops a stray byte alone and
// takes 16 bytes from every "X", and never takes more than its free room.
// A frame for another camera or with another command changes nothing; a
// frame for this camera sets the board's clock exactly when its date is
// twelve digits of a real date and time, and otherwise only counts as an
// action or raises the one request its command asks for, packed within the
// request's field limits.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>
#include <vector>

#include "camera/TorvControlSignals.h"
#include "camera/TorvLog.h"
#include "camera/TorvSerialRemote.h"
#include "camera/TorvSerialRing.h"
#include "camera/fpga_ctrl.h"
#include "platform/board/Board.h"
#include "tests/fuzz/FuzzScratch.h"
#include "tests/support/BoardMaker.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

// The part of the control record a frame may touch (everything before the
// file list).
constexpr size_t kWatched = offsetof(TagControlSignals, fileList);

struct Board {
  Board() {
    // Frame dates are local times: one zone without daylight saving, so that
    // every date of the calendar exists exactly once.
    setenv("TZ", "UTC0", 1);
    tzset();
    const std::string root = fuzzsupport::ScratchFolder() + "board";
    testsupport::BoardOptions options;
    std::string error;
    Require(testsupport::MakeBoard(root, options, &error));
    TorvResetBoardLinks();
    Require(board::Board::Start(root, &error));
    // Clock settings are counted in memory only: the file would grow without end.
    board::Board::Get().Events().Close();
    g_torvDebug = std::fopen((root + "/camera.log").c_str(), "w");
  }
};

// The clock settings made since the last call, as seconds.
std::vector<long long> TakeClockSets() {
  std::vector<long long> out;
  for (const std::string& line : board::Board::Get().Events().Lines("WALL_SET "))
    out.push_back(std::atoll(line.c_str() + 9));
  board::Board::Get().Events().Clear();
  return out;
}

// The local time of a frame's date, or -1 when the twelve bytes are not
// digits of a real date and time (a date that mktime moves is not one).
long long FrameSeconds(const uint8_t* f) {
  int v[6];
  for (int k = 0; k < 6; ++k) {
    const uint8_t a = f[3 + 2 * k], b = f[4 + 2 * k];
    if (a < '0' || a > '9' || b < '0' || b > '9') return -1;
    v[k] = (a - '0') * 10 + (b - '0');
  }
  struct tm tm {};
  tm.tm_year = 100 + v[0];
  tm.tm_mon = v[1] - 1;
  tm.tm_mday = v[2];
  tm.tm_hour = v[3];
  tm.tm_min = v[4];
  tm.tm_sec = v[5];
  tm.tm_isdst = -1;
  struct tm asked = tm;
  const time_t t = mktime(&tm);
  if (t == static_cast<time_t>(-1) || tm.tm_year != asked.tm_year || tm.tm_mon != asked.tm_mon ||
      tm.tm_mday != asked.tm_mday || tm.tm_hour != asked.tm_hour || tm.tm_min != asked.tm_min ||
      tm.tm_sec != asked.tm_sec)
    return -1;
  return static_cast<long long>(t);
}

// What a frame may do to the control record.
void CheckFrame(const uint8_t* frame, const TagControlSignals& before, const TagControlSignals& after) {
  const std::vector<long long> sets = TakeClockSets();
  const uint8_t command = frame[2];
  const bool mine = frame[1] == '0' + before.wirelessId && (command == 'I' || command == 'H' || command == 'T');
  if (!mine) {
    Require(std::memcmp(&before, &after, kWatched) == 0);
    Require(sets.empty());
    return;
  }
  const long long seconds = FrameSeconds(frame);
  if (seconds < 0) Require(sets.empty());
  else Require(sets.size() == 1 && sets[0] == seconds);

  // Everything else as before, apart from the action time and the request.
  static TagControlSignals expected;
  std::memcpy(&expected, &before, kWatched);
  expected.actionTime = after.actionTime;
  const bool free = before.timeLapse == 0 && before.remoteCapCmd == 0 && before.needSave <= 253;
  if (free && command == 'I') {
    expected.needWirelessCamInfo = 255;
  } else if (free) {
    const uint32_t r = after.remoteCapCmd;
    const int delay = std::min(std::max<int>(before.delayMode, 0), 8);
    const int ev = std::min(std::max(before.evCompVal + 128, 112), 144);
    Require((r >> 28) == (before.strobeMode & 3u));
    Require(((r >> 24) & 15u) == static_cast<uint32_t>(delay));
    Require(((r >> 19) & 31u) == 0 && ((r >> 2) & 63u) == 0);
    Require(((r >> 16) & 7u) == (before.captureMode & 7u));
    Require(((r >> 8) & 255u) == static_cast<uint32_t>(ev));
    Require((r & 3u) == (command == 'T' ? 1u : 0u));
    expected.remoteCapCmd = r;
    expected.needExitTimeLapse = expected.timeLapse = 0;
    expected.saveRaw = expected.gyroCorrect = expected.saveSingle = 0;
  }
  Require(std::memcmp(&expected, &after, kWatched) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Board board;
  static TagControlSignals control;
  static TagControlSignals before;
  if (size < 6) return 0;
  if (g_torvDebug) std::rewind(g_torvDebug);
  TakeClockSets();

  TorvInitControlSignals(&control);
  control.wirelessId = static_cast<uint8_t>(data[0] % 10);
  control.timeLapse = data[1] & 1 ? 2 : 0;
  control.remoteCapCmd = data[1] & 2 ? 0x00038000u : 0;
  control.needSave = static_cast<uint8_t>(data[1] & 4 ? 252 + (data[1] >> 3) % 4 : 0);
  control.captureMode = data[2];
  control.delayMode = data[3];
  control.evCompVal = static_cast<int8_t>(data[4]);
  control.strobeMode = data[5];
  control.saveRaw = control.gyroCorrect = control.saveSingle = 1;

  TorvSerialRing ring;
  std::deque<uint8_t> model;
  uint8_t frame[TorvSerialRing::kFrameSize];
  std::vector<uint8_t> piece;
  for (size_t at = 6; at < size;) {
    const uint8_t head = data[at++];
    const bool cut = (head & 0x80) == 0;
    if (head & 0x40) {
      if (at == size) break;
      piece.assign(((head & 0x3Fu) + 1) * 32, data[at++]);
    } else {
      const size_t length = std::min<size_t>(head & 0x3Fu, size - at);
      piece.assign(data + at, data + at + length);
      at += length;
    }
    const size_t room = static_cast<size_t>(TorvSerialRing::kSize) - model.size();
    Require(ring.Free() == static_cast<int>(room));
    const int taken = ring.Append(piece.data(), static_cast<int>(piece.size()));
    Require(taken == static_cast<int>(std::min(piece.size(), room)));
    model.insert(model.end(), piece.begin(), piece.begin() + taken);
    if (!cut) continue;

    while (ring.NextFrame(frame)) {
      while (!model.empty() && model.front() != 'X') model.pop_front();
      Require(model.size() >= TorvSerialRing::kFrameSize);
      Require(std::equal(frame, frame + TorvSerialRing::kFrameSize, model.begin()));
      model.erase(model.begin(), model.begin() + TorvSerialRing::kFrameSize);
      std::memcpy(&before, &control, kWatched);
      TorvSerialHandleFrame(&control, frame);
      CheckFrame(frame, before, control);
    }
    // No frame left: fewer than 16 bytes from the first "X" (strays before it dropped).
    while (model.size() >= TorvSerialRing::kFrameSize && model.front() != 'X') model.pop_front();
    Require(model.size() < TorvSerialRing::kFrameSize);
    Require(ring.Pending() == static_cast<int>(model.size()));
  }
  return 0;
}
