// What the calibration tool reads from the calibration service's replies, as
// plain functions of the reply bytes: the task identifier of a calibrate
// reply, and the checked records of a result.
#pragma once

#include <QByteArray>
#include <QString>

namespace calibration {

constexpr int kRecordSize = 32;          // one lens record
constexpr int kCameraRecords = 25;       // what the 25-lens camera reads (800 bytes)
constexpr int kMinColumnRecords = 3;     // the 3-lens kind: at least its three lenses

// A calibrate reply: "OK" and at least 2 lines, line 2 being the task
// identifier. False for any other reply.
bool ReadCalibrateReply(const QByteArray& body, QString* taskId);

enum class ResultCheck {
  kOk,
  kNotWholeRecords,  // empty, or not a whole number of records
  kWrongCount,       // not 25 records for the 25-lens kind, fewer than 3 for the 3-lens kind
  kOutOfOrder,       // a record whose imgIdx is not its position
};

// The result of a get_cam_conf reply: its body decoded as Base64 (characters
// outside the alphabet are skipped), checked as lens records for a camera
// of lensCount lenses (25 or 3). The decoded bytes go to *records in every
// case; only kOk may replace a calibration file.
ResultCheck CheckCalibrationResult(const QByteArray& body, int lensCount, QByteArray* records);

}  // namespace calibration
