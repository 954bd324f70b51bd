/*
 * Checks IsCaptureName against a table of names: a full date-time passes with or without a plain
 * or UTF-8 prefix, while a short date, other separators, and path, request or blank characters in
 * the prefix are refused.
 */
#include "apps/miravo/CaptureName.h"

#include <gtest/gtest.h>

TEST(CaptureName, TakesDateTimeWithOptionalPrefixOnly) {
  const std::pair<const char*, bool> cases[] = {
      {"2024-05-17_10.20.30", true},
      {"Hall_2024-05-17_10.20.30", true},
      {"abcdefghijk2024-05-17_10.20.30", true},   // the camera's longest prefix
      {"\xe5\xa4\xa7\xe5\x8e\x85" "2024-05-17_10.20.30", true},  // UTF-8 prefix
      {"2024-05-17_10.20.3", false},              // 18 characters
      {"2024-05-17 10.20.30", false},
      {"2024-05-17_10:20:30", false},
      {"", false},
      {"../2024-05-17_10.20.30", false},
      {"a/b2024-05-17_10.20.30", false},
      {"a\\b2024-05-17_10.20.30", false},
      {"..2024-05-17_10.20.30", false},
      {"x&y=2024-05-17_10.20.30", false},         // would add a request key
      {"a b2024-05-17_10.20.30", false},
      {"a\tb2024-05-17_10.20.30", false},
  };
  // The name is printed on failure, since the whole table shares this one line.
  for (const auto& c : cases) EXPECT_EQ(IsCaptureName(c.first), c.second) << c.first;
}
