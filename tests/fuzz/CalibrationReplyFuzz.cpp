// What the calibration tool reads from a service that chooses its bytes: the
// login reply, the calibrate reply, the result and its check, and the base
// address a configured text gives. The first byte chooses the reader; the
// rest is the reply body.
#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <cstdlib>

#include "apps/shared/ServiceReply.h"
#include "apps/utilities/CalibrationReply.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const QByteArray body(reinterpret_cast<const char*>(data + 1), static_cast<int>(size - 1));
  switch (data[0] % 5) {
    case 0: {
      const QString text = servicereply::ReplyText(body, data[0] & 0x80);
      Require(!text.contains(QChar('\0')));
      const servicereply::LoginReply login = servicereply::ReadLoginReply(text);
      const QStringList lines = servicereply::ReplyLines(text);
      switch (login.kind) {
        case servicereply::LoginReply::kToken:
          Require(text.startsWith("OK") && lines.size() >= 8 && login.token == lines[1]);
          Require(!login.token.contains("\r\n"));
          break;
        case servicereply::LoginReply::kTooFewLines:
          Require(text.startsWith("OK") && lines.size() < 8);
          break;
        case servicereply::LoginReply::kUnknownEmail:
          Require(text.startsWith("ER") && login.attempts >= 11);
          break;
        case servicereply::LoginReply::kWrongPassword:
          Require(text.startsWith("ER") && login.attempts >= 0 && login.attempts < 11);
          break;
        case servicereply::LoginReply::kOther:
          Require(!text.startsWith("OK") && !text.startsWith("ER"));
          break;
      }
      break;
    }
    case 1: {
      QString taskId;
      if (calibration::ReadCalibrateReply(body, &taskId)) Require(!taskId.contains("\r\n"));
      break;
    }
    case 2:
    case 3: {
      const int lensCount = data[0] % 5 == 2 ? 25 : 3;
      QByteArray records;
      const calibration::ResultCheck check = calibration::CheckCalibrationResult(body, lensCount, &records);
      Require(records.size() <= body.size());
      if (check == calibration::ResultCheck::kOk) {
        Require(records.size() % 32 == 0);
        Require(lensCount == 25 ? records.size() == 800 : records.size() >= 96);
        for (int k = 0; k < records.size() / 32; ++k)
          Require((static_cast<uint8_t>(records[k * 32]) | static_cast<uint8_t>(records[k * 32 + 1]) << 8) == k);
      }
      break;
    }
    default: {
      // A configured address: a base of scheme and host only, HTTPS off the
      // loopback interface; and failure texts that quote no address.
      const QString base = servicereply::BaseAddress(QString::fromUtf8(body));
      Require(base.isEmpty() || base.startsWith("https://") || base.startsWith("http://"));
      Require(!base.contains('?') && !base.contains('#') && !base.endsWith('/'));
      if (base.startsWith("http://"))
        Require(base.startsWith("http://127.") || base.startsWith("http://localhost") || base.startsWith("http://[::1]"));
      const int status = size > 2 ? data[1] | data[2] << 8 : 0;
      const QString failure = servicereply::FailureText(status, size > 3 ? data[3] : 0);
      Require(!failure.contains('?') && !failure.contains("://"));
      break;
    }
  }
  return 0;
}
