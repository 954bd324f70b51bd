// The serial remote's end of a simulated board's USB-serial dongle: a
// pseudo-terminal whose slave side the board shows as "/dev/ttyUSB0" (a link
// in the board folder) and whose master side the test holds.
//
//   testsupport::SerialRemote remote;
//   ASSERT_TRUE(remote.Attach(boardFolder));
//   remote.Send("X0I250102030405_");
//   std::string line;
//   ASSERT_TRUE(remote.ReadLine(&line, 10000));   // 19 bytes, host ms
//
// The slave side is put into raw mode at once and kept open, so that bytes
// sent before the camera opens the device are neither echoed nor edited.
#pragma once

#include <string>

namespace testsupport {

class SerialRemote {
public:
  SerialRemote() = default;
  ~SerialRemote();
  SerialRemote(const SerialRemote&) = delete;
  SerialRemote& operator=(const SerialRemote&) = delete;

  // Makes the pseudo-terminal and links BOARD/dev/ttyUSB0 to its slave side.
  bool Attach(const std::string& boardFolder);
  // Writes the bytes to the camera.
  bool Send(const std::string& bytes);
  // Reads `size` bytes from the camera within `timeoutMs` of host time.
  bool Read(std::string* out, size_t size, int timeoutMs);
  bool ReadLine(std::string* line, int timeoutMs) { return Read(line, 19, timeoutMs); }
  // Bytes that arrive within `timeoutMs`, however many.
  std::string Drain(int timeoutMs);
  int Master() const { return master_; }

private:
  int master_ = -1;
  int slave_ = -1;
};

// A request frame: "X", "0" + id, the command, the date and time as
// YYMMDDhhmmss (12 characters) and one filler byte.
std::string SerialFrame(int id, char command, const std::string& yymmddhhmmss);

}  // namespace testsupport
