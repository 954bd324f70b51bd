// The head of one request to the camera's HTTP server (request line and
// header lines up to the empty line), taken in as its bytes arrive. Lines are
// split as the server has always read them: CR LF or a lone CR becomes LF,
// and a line ends after 1,023 characters. A head may take at most 64 KiB.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

class TorvRequestHead {
public:
  static constexpr size_t kMaxBytes = 64 * 1024;
  static constexpr size_t kMaxLine = 1023;

  enum State {
    kReading,   // more bytes are needed
    kComplete,  // the empty line (or the end of the peer's bytes) was reached
    kTooLarge,  // no end within kMaxBytes
  };

  // Takes n more received bytes.
  State Add(const char* data, size_t n);
  // The peer sent its last byte: what was read is the head.
  State End();

  State state() const { return state_; }
  // The request line first, then the header lines, each with its LF (a line
  // cut at kMaxLine or by the end has none); without the closing empty line.
  // Empty when the peer sent nothing.
  const std::vector<std::string>& Lines() const { return lines_; }
  // Bytes received behind the head (the start of a request body).
  std::string Rest() const { return state_ == kComplete ? bytes_.substr(pos_) : std::string(); }

private:
  void Scan(bool ended);
  void EndLine();

  State state_ = kReading;
  std::string bytes_;
  size_t pos_ = 0;  // bytes of bytes_ split into lines so far
  std::string line_;
  std::vector<std::string> lines_;
};
