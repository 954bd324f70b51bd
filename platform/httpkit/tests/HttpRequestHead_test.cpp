// The request-head reader on a table of heads: complete, incomplete, too
// large and malformed ones, with the fields a handler reads.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "platform/httpkit/HttpRequestHead.h"

namespace httpkit {
namespace {

// Feeds request heads to the parser and compares the results with expected values. Each table row
// is parsed twice, once whole through ParseRequestHead and once in growing prefixes through a
// RequestHeadReader, and the two results must agree before the row's own expectations are checked.
// The expected state decides which columns count: a refused row is checked for its status, a
// complete one for its fields, an incomplete one for nothing more. Separate tests after the table
// cover field lookup, unfinished input and the two string helpers.
struct HeadCase {
  const char* name;
  // A std::string rather than a C string, so that a row can hold a zero byte. binary_start has one
  // at index 4 and passes its length, 6, because the constructor without a length would stop
  // there.
  std::string bytes;
  size_t limit;
  HeadState state;
  int status;             // kInvalid
  std::string method;     // kComplete
  std::string path;       // kComplete
  std::string query;      // kComplete
  bool keepAlive;         // kComplete
  // -2 marks a length that saturates: UINT64_MAX does not fit in this signed type, so the test
  // body translates it.
  long long contentLength;  // kComplete; -1: none
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// HeadCase. A failure then shows the row's name and not a dump of the struct.
void PrintTo(const HeadCase& c, std::ostream* os) { *os << c.name; }

// The boundary rows derive their lengths from this. "GET /" is 5 bytes and " HTTP/1.1" with two
// CRLFs is 13, so kLimit - 18 filler bytes give a head of exactly 256 and kLimit - 17 give 257. A
// smaller value must still leave room for the rows of fixed length.
constexpr size_t kLimit = 256;
const HeadState kOk = HeadState::kComplete;
const HeadState kMore = HeadState::kIncomplete;
const HeadState kBad = HeadState::kInvalid;

// Names become test name suffixes, so they must be unique and use only letters, digits and
// underscores. A complete row whose bytes end in "body" is taken to carry those four bytes behind
// its head.
const HeadCase kCases[] = {
    {"plain_get", "GET /abcdef/root.xml HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", kLimit, kOk, 0, "GET", "/abcdef/root.xml", "", true, -1},
    {"query_dropped", "GET /a/b.jpg?x=1&y=%20 HTTP/1.1\r\n\r\n", kLimit, kOk, 0, "GET", "/a/b.jpg", "x=1&y=%20", true, -1},
    {"percent_decoded", "GET /a%20b/%C3%A9t%C3%A9.jpg HTTP/1.1\r\n\r\n", kLimit, kOk, 0, "GET", "/a b/\xC3\xA9t\xC3\xA9.jpg", "", true, -1},
    {"plus_kept", "GET /a+b.jpg HTTP/1.1\r\n\r\n", kLimit, kOk, 0, "GET", "/a+b.jpg", "", true, -1},
    {"encoded_query_mark", "GET /a%3Fb.jpg?c HTTP/1.1\r\n\r\n", kLimit, kOk, 0, "GET", "/a?b.jpg", "c", true, -1},
    {"fragment_dropped", "GET /a.jpg#top HTTP/1.1\r\n\r\n", kLimit, kOk, 0, "GET", "/a.jpg", "", true, -1},
    {"absolute_form", "GET http://127.0.0.1:8080/x/y.js?q HTTP/1.1\r\n\r\n", kLimit, kOk, 0, "GET", "/x/y.js", "q", true, -1},
    {"absolute_form_no_path", "HEAD HTTP://host HTTP/1.1\r\n\r\n", kLimit, kOk, 0, "HEAD", "/", "", true, -1},
    {"bare_lf", "GET /a.jpg HTTP/1.1\nHost: x\n\n", kLimit, kOk, 0, "GET", "/a.jpg", "", true, -1},
    {"leading_empty_lines", "\r\n\r\nGET /a.jpg HTTP/1.1\r\n\r\n", kLimit, kOk, 0, "GET", "/a.jpg", "", true, -1},
    {"close_in_list", "GET / HTTP/1.1\r\nConnection: Upgrade, CLOSE\r\n\r\n", kLimit, kOk, 0, "GET", "/", "", false, -1},
    {"http10_closes", "GET / HTTP/1.0\r\n\r\n", kLimit, kOk, 0, "GET", "/", "", false, -1},
    {"http10_keep_alive", "GET / HTTP/1.0\r\nconnection:keep-alive\r\n\r\n", kLimit, kOk, 0, "GET", "/", "", true, -1},
    {"http10_both", "GET / HTTP/1.0\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n", kLimit, kOk, 0, "GET", "/", "", false, -1},
    {"content_length", "GET / HTTP/1.1\r\nContent-Length: 12\r\n\r\nbody", kLimit, kOk, 0, "GET", "/", "", true, 12},
    {"same_lengths", "GET / HTTP/1.1\r\nContent-Length: 3\r\ncontent-length:3\r\n\r\n", kLimit, kOk, 0, "GET", "/", "", true, 3},
    {"length_saturates", "GET / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", kLimit, kOk, 0, "GET", "/", "", true, -2},
    {"other_method", "DELETE /x HTTP/1.1\r\n\r\n", kLimit, kOk, 0, "DELETE", "/x", "", true, -1},
    {"options_star", "OPTIONS * HTTP/1.1\r\n\r\n", kLimit, kOk, 0, "OPTIONS", "*", "", true, -1},
    {"head_exactly_at_limit", "GET /" + std::string(kLimit - 18, 'a') + " HTTP/1.1\r\n\r\n", kLimit, kOk, 0, "GET", "/" + std::string(kLimit - 18, 'a'), "", true, -1},

    {"empty", "", kLimit, kMore, 0, "", "", "", false, -1},
    {"request_line_cut", "GET /abc HTT", kLimit, kMore, 0, "", "", "", false, -1},
    {"fields_cut", "GET / HTTP/1.1\r\nHost: x\r\n", kLimit, kMore, 0, "", "", "", false, -1},
    {"cut_in_crlf", "GET / HTTP/1.1\r\n\r", kLimit, kMore, 0, "", "", "", false, -1},

    {"one_byte_over_limit", "GET /" + std::string(kLimit - 17, 'a') + " HTTP/1.1\r\n\r\n", kLimit, kBad, 413, "", "", "", false, -1},
    {"unfinished_at_limit", "GET /" + std::string(kLimit, 'a'), kLimit, kBad, 413, "", "", "", false, -1},
    // The byte after a CR is not looked at past the limit.
    {"cr_as_the_limits_last_byte", "GET /" + std::string(kLimit - 6, 'a') + "\rx", kLimit, kBad, 413, "", "", "", false, -1},
    {"many_fields", "GET / HTTP/1.1\r\n" + std::string(kLimit, 'X') + ": 1\r\n\r\n", kLimit, kBad, 413, "", "", "", false, -1},
    {"no_version", "GET /\r\n\r\n", kLimit, kBad, 400, "", "", "", false, -1},
    {"two_blanks", "GET  / HTTP/1.1\r\n\r\n", kLimit, kBad, 400, "", "", "", false, -1},
    {"blank_in_target", "GET /a b HTTP/1.1\r\n\r\n", kLimit, kBad, 400, "", "", "", false, -1},
    {"lowercase_version", "GET / http/1.1\r\n\r\n", kLimit, kBad, 400, "", "", "", false, -1},
    {"version_2", "GET / HTTP/2.0\r\n\r\n", kLimit, kBad, 505, "", "", "", false, -1},
    {"version_0", "GET / HTTP/0.9\r\n\r\n", kLimit, kBad, 505, "", "", "", false, -1},
    {"relative_target", "GET a/b HTTP/1.1\r\n\r\n", kLimit, kBad, 400, "", "", "", false, -1},
    {"star_with_get", "GET * HTTP/1.1\r\n\r\n", kLimit, kBad, 400, "", "", "", false, -1},
    {"bad_escape", "GET /a%zz HTTP/1.1\r\n\r\n", kLimit, kBad, 400, "", "", "", false, -1},
    {"cut_escape", "GET /a%2 HTTP/1.1\r\n\r\n", kLimit, kBad, 400, "", "", "", false, -1},
    {"nul_escape", "GET /a%00.jpg HTTP/1.1\r\n\r\n", kLimit, kBad, 400, "", "", "", false, -1},
    {"field_without_colon", "GET / HTTP/1.1\r\nHost\r\n\r\n", kLimit, kBad, 400, "", "", "", false, -1},
    {"blank_before_colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", kLimit, kBad, 400, "", "", "", false, -1},
    {"folded_field", "GET / HTTP/1.1\r\nX-A: 1\r\n 2\r\n\r\n", kLimit, kBad, 400, "", "", "", false, -1},
    {"bare_cr", "GET / HTTP/1.1\r\nX-A: 1\r2\r\n\r\n", kLimit, kBad, 400, "", "", "", false, -1},
    {"control_in_value", "GET / HTTP/1.1\r\nX-A: 1\x01\r\n\r\n", kLimit, kBad, 400, "", "", "", false, -1},
    {"lengths_differ", "GET / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n", kLimit, kBad, 400, "", "", "", false, -1},
    {"length_not_a_number", "GET / HTTP/1.1\r\nContent-Length: -3\r\n\r\n", kLimit, kBad, 400, "", "", "", false, -1},
    {"length_and_chunks", "GET / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", kLimit, kBad, 400, "", "", "", false, -1},
    // Bytes that are no HTTP at all (a TLS hello) are refused before any line ends.
    {"binary_start", std::string("\x16\x03\x01\x02\x00\x01", 6), kLimit, kBad, 400, "", "", "", false, -1},
    {"bad_line_before_end", "GET / HTTP/1.1\r\nbroken\r\nHost: x", kLimit, kBad, 400, "", "", "", false, -1},
};

class RequestHeadTable : public ::testing::TestWithParam<HeadCase> {};

TEST_P(RequestHeadTable, ReadsTheHead) {
  const HeadCase& c = GetParam();
  const RequestHead head = ParseRequestHead(c.bytes, c.limit);
  // The later checks mean nothing if the state is wrong, so this one stops the row. The casts make
  // a failure print plain numbers.
  ASSERT_EQ(static_cast<int>(head.state), static_cast<int>(c.state));
  // The same head read as it arrives a byte at a time, each byte looked at
  // once.
  RequestHeadReader reader(c.limit);
  // The loop below relies on a new RequestHead being kIncomplete. For the "empty" row it does not
  // run at all, and this untouched value is what gets compared.
  RequestHead resumed;
  // Each call passes the whole prefix from the first byte, not just the new byte. The loop ends at
  // the first final answer, so a reader that decides too early shows up as a difference below.
  for (size_t n = 1; n <= c.bytes.size() && resumed.state == HeadState::kIncomplete; ++n)
    resumed = reader.read(std::string_view(c.bytes).substr(0, n));
  EXPECT_EQ(static_cast<int>(resumed.state), static_cast<int>(head.state));
  // The status must not depend on how the bytes arrive. In cr_as_the_limits_last_byte the CR is
  // byte 256 and the x byte 257: only the whole read has the x in its buffer, yet both must say
  // 413.
  EXPECT_EQ(resumed.errorStatus, head.errorStatus);
  EXPECT_EQ(resumed.headBytes, head.headBytes);
  EXPECT_EQ(resumed.path, head.path);
  EXPECT_EQ(resumed.headers, head.headers);
  // Guards against starting over on every call. For the 50 bytes of plain_get, rescanning each
  // prefix would add up to 1 + 2 + ... + 50 = 1275.
  EXPECT_LE(reader.scanned(), c.bytes.size());
  if (c.state == HeadState::kInvalid) {
    EXPECT_EQ(head.errorStatus, c.status);
    return;
  }
  if (c.state != HeadState::kComplete) return;
  EXPECT_EQ(head.method, c.method);
  EXPECT_EQ(head.path, c.path);
  EXPECT_EQ(head.query, c.query);
  EXPECT_EQ(head.keepAlive, c.keepAlive);
  // -2 counts as present here: a length too large to hold is still a length.
  EXPECT_EQ(head.hasContentLength, c.contentLength != -1);
  if (c.contentLength >= 0) {
    EXPECT_EQ(head.contentLength, static_cast<uint64_t>(c.contentLength));
  } else if (c.contentLength == -2) {
    EXPECT_EQ(head.contentLength, UINT64_MAX);
  }
  // The head ends at its empty line; a body behind it is not part of it.
  const std::string body = "body";
  // The size test comes first because the subtraction is unsigned and would wrap for input shorter
  // than "body".
  const bool hasBody = c.bytes.size() > body.size() && c.bytes.compare(c.bytes.size() - body.size(), body.size(), body) == 0;
  // In content_length the input is 42 bytes and the head 38; the announced length of 12 does not
  // make the parser wait for more body. Empty lines before the request line do count, so
  // leading_empty_lines gives 27.
  EXPECT_EQ(head.headBytes, c.bytes.size() - (hasBody ? body.size() : 0));
  EXPECT_LE(head.headBytes, c.limit);
}

// The last argument names each test after its row instead of its index, as in
// Heads/RequestHeadTable.ReadsTheHead/plain_get.
INSTANTIATE_TEST_SUITE_P(Heads, RequestHeadTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<HeadCase>& info) { return std::string(info.param.name); });

TEST(RequestHead, FieldsKeepTheirOrderAndAreFoundWithoutCase) {
  const RequestHead head = ParseRequestHead(
      "GET /x HTTP/1.1\r\nHost:  127.0.0.1:80 \r\nAccept: image/*\r\naccept: text/html\r\nX-Empty:\r\n\r\n", 1024);
  ASSERT_EQ(head.state, HeadState::kComplete);
  // The two Accept fields stay separate entries instead of being merged; the indexing below needs
  // this count to hold.
  ASSERT_EQ(head.headers.size(), 4u);
  EXPECT_EQ(head.headers[0].first, "Host");
  // Blanks around the value are trimmed, and only the first colon separates, so the port stays in
  // the value.
  EXPECT_EQ(head.headers[0].second, "127.0.0.1:80");
  ASSERT_NE(head.Header("ACCEPT"), nullptr);
  EXPECT_EQ(*head.Header("ACCEPT"), "image/*");
  ASSERT_NE(head.Header("x-empty"), nullptr);
  // A field with an empty value is found and gives an empty string, while an absent one gives a
  // null pointer.
  EXPECT_EQ(*head.Header("x-empty"), "");
  EXPECT_EQ(head.Header("Cookie"), nullptr);
  EXPECT_EQ(head.versionMajor, 1);
  EXPECT_EQ(head.versionMinor, 1);
  EXPECT_EQ(head.target, "/x");
}

// Every prefix of a complete head is incomplete, and the head read from a
// longer buffer (the next request behind it) ends at the same place.
TEST(RequestHead, EveryPrefixWaitsForMore) {
  const std::string one = "GET /abcdef/a%20b.jpg?t=1 HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\n\r\n";
  // Starts at the empty prefix and stops one byte short of the full head. At n = 15 the text ends
  // in "%2", which must wait for more, whereas the cut_escape row is refused because its target
  // has ended.
  for (size_t n = 0; n < one.size(); ++n)
    EXPECT_EQ(ParseRequestHead(one.substr(0, n), 1024).state, HeadState::kIncomplete) << n;
  const RequestHead head = ParseRequestHead(one + "GET /next HTTP/1.1\r\n\r\n", 1024);
  ASSERT_EQ(head.state, HeadState::kComplete);
  // A caller finds the start of the next request at this offset, so it must not include any byte
  // of "GET /next".
  EXPECT_EQ(head.headBytes, one.size());
  EXPECT_EQ(head.path, "/abcdef/a b.jpg");
}

TEST(RequestHead, ListTokensAndDecoding) {
  EXPECT_TRUE(ListHasToken(" a ,Keep-Alive", "keep-alive"));
  // Tokens are compared whole, so a longer word that merely begins with the wanted one does not
  // match.
  EXPECT_FALSE(ListHasToken("keep-alived", "keep-alive"));
  EXPECT_FALSE(ListHasToken("", "close"));
  std::string out;
  // Hex digits are accepted in either case, and an escaped slash decodes like any other byte: %41
  // is A, %62 is b, c stays, %2f is a slash.
  EXPECT_TRUE(PercentDecode("%41%62c%2f", &out));
  EXPECT_EQ(out, "Abc/");
  // An escape needs two hex digits after the percent sign. These three have none, one, and a first
  // one that is not hex; what a failed call leaves in out is not checked.
  EXPECT_FALSE(PercentDecode("%", &out));
  EXPECT_FALSE(PercentDecode("%4", &out));
  EXPECT_FALSE(PercentDecode("%g1", &out));
}

}  // namespace
}  // namespace httpkit
