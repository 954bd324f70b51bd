#include "apps/shared/RateFloorSetting.h"

#include <QSettings>

RateFloor ReadRateFloor(const QSettings& settings, const QString& bytesKey, const QString& msKey) {
  const RateFloor standard;
  // The two values in the text form, so that they pass the same checks as a
  // floor handed from one program to another.
  const QString text = settings.value(bytesKey, QString::number(standard.minBytes)).toString() + "/" +
                       settings.value(msKey, QString::number(standard.windowMs)).toString();
  RateFloor floor = standard;
  ParseRateFloor(text.toUtf8().constData(), &floor);
  return floor;
}
