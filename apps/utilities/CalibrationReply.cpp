/*
 * Checks the bytes of two service replies and extracts their content, reporting a malformed reply
 * through the return value.
 */
#include "apps/utilities/CalibrationReply.h"

#include <QStringList>

#include <cstdint>

#include "apps/shared/ServiceReply.h"

namespace calibration {

bool ReadCalibrateReply(const QByteArray& body, QString* taskId) {
  const QString text = servicereply::ReplyText(body, false);
  if (!text.startsWith("OK")) return false;
  const QStringList lines = servicereply::ReplyLines(text);
  // The task identifier is written only when a second line exists; on false *taskId keeps its
  // value.
  if (lines.size() < 2) return false;
  *taskId = lines[1];
  return true;
}

ResultCheck CheckCalibrationResult(const QByteArray& body, int lensCount, QByteArray* records) {
  *records = QByteArray::fromBase64(body);
  const int size = records->size();
  // Zero is tested separately because 0 % 32 is 0 as well.
  if (size == 0 || size % kRecordSize != 0) return ResultCheck::kNotWholeRecords;
  const int count = size / kRecordSize;
  // Exactly 25 for the 25-lens kind; any other lensCount takes the minimum, so 96 bytes (3
  // records) pass and 64 do not.
  if (lensCount == 25 ? count != kCameraRecords : count < kMinColumnRecords) return ResultCheck::kWrongCount;
  const auto* bytes = reinterpret_cast<const uint8_t*>(records->constData());
  for (int k = 0; k < count; ++k) {
    const uint8_t* record = bytes + static_cast<size_t>(k) * kRecordSize;
    const int imgIdx = record[0] | record[1] << 8;  // little-endian 16-bit
    if (imgIdx != k) return ResultCheck::kOutOfOrder;
  }
  return ResultCheck::kOk;
}

}  // namespace calibration
