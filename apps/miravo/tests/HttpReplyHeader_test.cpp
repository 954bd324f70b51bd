/*
 * Feeds header lines one by one to HttpReplyHeader and checks the status, the length and the
 * verdict of Valid() they leave behind. Each case starts a new header, so nothing carries over
 * from the one before.
 */
#include "apps/miravo/HttpReplyHeader.h"

#include <gtest/gtest.h>

namespace {

struct HeaderCase {
  const char* name;
  std::vector<const char*> lines;
  int status;
  int64_t length;
  bool valid;
};

TEST(HttpReplyHeader, ReadsStatusAndLengthAndRejectsWhatIsNoNumber) {
  const HeaderCase cases[] = {
      {"camera reply", {"HTTP/1.0 200 OK\n", "Server: vexhttpd/0.1.0\n", "Content-Length: 6000000\n"}, 200, 6000000, true},
      {"not found", {"HTTP/1.0 404 NOT FOUND\n", "Content-Length: 14\n"}, 404, 14, true},
      {"no length line", {"HTTP/1.1 200 OK\n"}, 200, 0, true},
      {"no status line keeps preset", {"Content-Length:12\n"}, 7, 12, true},
      {"blanks before the number", {"Content-Length: \t 5\n"}, 7, 5, true},
      {"later length wins", {"Content-Length: 5\n", "Content-Length: 9\n"}, 7, 9, true},
      {"lower-case field is not the length", {"content-length: 5\n"}, 7, 0, true},
      {"status line without code", {"HTTP/1.0\n"}, 7, 0, false},
      {"status line cut in the version", {"HTTP/1.\n"}, 7, 0, false},
      {"code of two digits", {"HTTP/1.0 20\n"}, 7, 0, false},
      {"code of four digits", {"HTTP/1.0 2000 OK\n"}, 7, 0, false},
      {"negative length", {"Content-Length: -5\n"}, 7, -1, false},
      {"garbage length", {"Content-Length: abc\n"}, 7, -1, false},
      {"number then garbage", {"Content-Length: 6000000x\n"}, 7, -1, false},
      {"empty length", {"Content-Length:\n"}, 7, -1, false},
      {"length beyond 64 bits", {"Content-Length: 99999999999999999999999\n"}, 7, -1, false},
  };
  for (const HeaderCase& c : cases) {
    HttpReplyHeader header;
    // No case sends 7, so a 7 afterwards shows that no code was taken: "HTTP/1.0 20" has two
    // digits, leaves the 7 and makes the header invalid. A length line that cannot be read leaves
    // -1, while without any length line the length stays 0, which is valid.
    header.status = 7;
    for (const char* line : c.lines) header.TakeLine(line);
    EXPECT_EQ(header.status, c.status) << c.name;
    EXPECT_EQ(header.length, c.length) << c.name;
    EXPECT_EQ(header.Valid(), c.valid) << c.name;
  }
}

}  // namespace
