/*
 * Checks which capture names count as plain, namely a timestamp in a fixed layout after an
 * optional prefix, and how path parts are joined under a length limit. The names form a table that
 * runs as one test per entry.
 */
#include "stitch/core/CaptureName.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

struct NameCase {
  const char* name;
  bool plain;
};

// GoogleTest finds this overload by argument-dependent lookup when it prints a case. Bytes outside
// printable ASCII are written in hex, so a line feed shows as \xa.
void PrintTo(const NameCase& c, std::ostream* os) {
  if (!c.name) {
    *os << "(null)";
    return;
  }
  for (const char* p = c.name; *p; ++p) {
    const unsigned char ch = static_cast<unsigned char>(*p);
    if (ch < 0x20 || ch >= 0x7F) *os << "\\x" << std::hex << int{ch} << std::dec;
    else *os << *p;
  }
}

class CaptureNameTable : public ::testing::TestWithParam<NameCase> {};

TEST_P(CaptureNameTable, OnlyPlainNamesPass) {
  EXPECT_EQ(IsPlainCaptureName(GetParam().name), GetParam().plain) << GetParam().name;
}

// A space is accepted inside the prefix but not between date and time. The literal with \x7f is
// split because the hex escape would otherwise swallow the digits of the year.
INSTANTIATE_TEST_SUITE_P(
    Names, CaptureNameTable,
    ::testing::Values(NameCase{"2024-01-02_03.04.05", true}, NameCase{"office2024-01-02_03.04.05", true},
                      NameCase{"My Room_2024-12-31_23.59.59", true}, NameCase{"2024-01-02_03.04.0", false},
                      NameCase{"", false}, NameCase{"2024-01-02 03.04.05", false},
                      NameCase{"2024-01-02_03:04:05", false}, NameCase{"202a-01-02_03.04.05", false},
                      NameCase{"../2024-01-02_03.04.05", false}, NameCase{"a/2024-01-02_03.04.05", false},
                      NameCase{"a\\2024-01-02_03.04.05", false}, NameCase{"a..b2024-01-02_03.04.05", false},
                      NameCase{"a\n2024-01-02_03.04.05", false}, NameCase{"a\x7f" "2024-01-02_03.04.05", false},
                      NameCase{"/tmp/2024-01-02_03.04.05", false}, NameCase{nullptr, false}));

TEST(CaptureName, PrefixLengthIsBounded) {
  EXPECT_TRUE(IsPlainCaptureName((std::string(kMaxCapturePrefixLength, 'p') + "2024-01-02_03.04.05").c_str()));
  EXPECT_FALSE(
      IsPlainCaptureName((std::string(kMaxCapturePrefixLength + 1, 'p') + "2024-01-02_03.04.05").c_str()));
}

TEST(CaptureName, JoinedPathThatDoesNotFitFailsInsteadOfBeingCut) {
  std::string out;
  EXPECT_TRUE(JoinPath(out, {"/a/", "b", ".ori"}));
  EXPECT_EQ(out, "/a/b.ori");
  // 1019 + 4 characters make 1023, the longest path accepted here; one more fails and leaves the
  // output empty.
  const std::string folder(1019, 'f');
  EXPECT_TRUE(JoinPath(out, {folder.c_str(), "name"}));
  EXPECT_EQ(out.size(), 1023u);
  EXPECT_FALSE(JoinPath(out, {folder.c_str(), "name!"}));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(JoinPath(out, {"/a/", nullptr}));
}

}  // namespace
