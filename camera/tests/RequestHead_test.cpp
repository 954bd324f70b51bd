// The request head of the camera's server, fed whole or byte by byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "camera/TorvRequestHead.h"

namespace {

struct Fed {
  TorvRequestHead::State state;
  std::vector<std::string> lines;
  std::string rest;
};

Fed Feed(const std::string& bytes, bool byteByByte, bool end) {
  TorvRequestHead head;
  if (byteByByte)
    for (size_t i = 0; i < bytes.size() && head.state() == TorvRequestHead::kReading; ++i) head.Add(&bytes[i], 1);
  else
    head.Add(bytes.data(), bytes.size());
  if (end) head.End();
  return {head.state(), head.Lines(), head.Rest()};
}

TEST(TorvRequestHead, SplitsLinesAsTheServerReadsThem) {
  const std::string longLine = "GET " + std::string(1019, 'a');  // 1,023 characters
  // A head of exactly 64 KiB: request line, one long field (cut into lines),
  // empty line.
  const std::string atLimit = "GET / HTTP/1.0\r\n" + std::string(TorvRequestHead::kMaxBytes - 16 - 2, 'x') + "\n\n";
  struct Case {
    const char* name;
    std::string bytes;
    bool end;
    TorvRequestHead::State state;
    std::vector<std::string> lines;
    std::string rest;
  } const cases[] = {
      {"CR LF", "GET /a HTTP/1.0\r\nA: 1\r\n\r\nBODY", false, TorvRequestHead::kComplete,
       {"GET /a HTTP/1.0\n", "A: 1\n"}, "BODY"},
      {"lone CR", "GET /a\rB: 2\r\rX", false, TorvRequestHead::kComplete, {"GET /a\n", "B: 2\n"}, "X"},
      {"LF", "GET /a\n\n", false, TorvRequestHead::kComplete, {"GET /a\n"}, ""},
      {"empty request line", "\r\n\r\n", false, TorvRequestHead::kComplete, {"\n"}, ""},
      {"CR waiting for its next byte", "GET /a\r\n\r", false, TorvRequestHead::kReading, {"GET /a\n"}, ""},
      {"line cut after 1,023 characters", longLine + "\n\nX", false, TorvRequestHead::kComplete, {longLine}, "\nX"},
      {"no empty line before the end", "GET /a HTTP/1.0\r\nA: 1", true, TorvRequestHead::kComplete,
       {"GET /a HTTP/1.0\n", "A: 1"}, ""},
      {"nothing before the end", "", true, TorvRequestHead::kComplete, {}, ""},
      {"64 KiB", atLimit, false, TorvRequestHead::kComplete, {}, ""},
      {"one byte over 64 KiB", std::string(TorvRequestHead::kMaxBytes + 1, 'a'), false, TorvRequestHead::kTooLarge,
       {}, ""},
  };
  for (const Case& c : cases) {
    for (bool byteByByte : {false, true}) {
      const Fed fed = Feed(c.bytes, byteByByte, c.end);
      EXPECT_EQ(fed.state, c.state) << c.name << " " << byteByByte;
      if (c.bytes.size() < 2000) {
        EXPECT_EQ(fed.lines, c.lines) << c.name << " " << byteByByte;
      }
      // Fed whole, what follows the head is kept for the body.
      if (!byteByByte) {
        EXPECT_TRUE(fed.rest == c.rest) << c.name;
      }
    }
  }
  // One more byte in front of the 64 KiB head takes it over the limit.
  EXPECT_EQ(Feed(" " + atLimit, false, false).state, TorvRequestHead::kTooLarge);
}

}  // namespace
