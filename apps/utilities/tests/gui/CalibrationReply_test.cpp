// The check of a calibration result: whole 32-byte lens records, as many as
// the camera kind reads, each numbered by its position in 16 bits.
#include <gtest/gtest.h>

#include <QByteArray>

#include <vector>

#include "apps/utilities/CalibrationReply.h"

namespace {

using calibration::ResultCheck;

// count records numbered by their position, the number little-endian in
// their first two bytes, except record at, numbered number.
QByteArray Records(int count, int at = -1, int number = 0) {
  QByteArray bytes(count * 32, '\x5a');
  for (int k = 0; k < count; ++k) {
    const int n = k == at ? number : k;
    bytes[k * 32] = static_cast<char>(n & 0xFF);
    bytes[k * 32 + 1] = static_cast<char>(n >> 8);
  }
  return bytes;
}

TEST(CalibrationReply, ResultRecordsAreNumberedByTheirPositionInSixteenBits) {
  struct Case {
    const char* name;
    QByteArray records;
    int lensCount;
    ResultCheck check;
  };
  const Case cases[] = {
      {"25 in order", Records(25), 25, ResultCheck::kOk},
      {"record 0 numbered 256", Records(25, 0, 256), 25, ResultCheck::kOutOfOrder},
      {"record 5 numbered 261", Records(25, 5, 261), 25, ResultCheck::kOutOfOrder},
      {"record 5 numbered 4", Records(25, 5, 4), 25, ResultCheck::kOutOfOrder},
      {"24 for the 25-lens kind", Records(24), 25, ResultCheck::kWrongCount},
      {"3 for the 3-lens kind", Records(3), 3, ResultCheck::kOk},
      {"2 for the 3-lens kind", Records(2), 3, ResultCheck::kWrongCount},
      // Numbers past 255 need the high byte.
      {"260 in order", Records(260), 3, ResultCheck::kOk},
      {"record 257 numbered 1", Records(260, 257, 1), 3, ResultCheck::kOutOfOrder},
      {"a byte short", Records(25).left(799), 25, ResultCheck::kNotWholeRecords},
  };
  for (const Case& c : cases) {
    QByteArray decoded;
    EXPECT_EQ(calibration::CheckCalibrationResult(c.records.toBase64(), c.lensCount, &decoded), c.check) << c.name;
    EXPECT_EQ(decoded, c.records) << c.name;
  }
}

}  // namespace
