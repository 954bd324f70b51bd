// The rate floor as the desktop programs read it from their settings files:
// one reader, with the checks of the floor's text form, for every program.
#pragma once

#include <QString>

#include "apps/shared/RateWindow.h"

class QSettings;

// The floor from two keys of the group open in settings, the fewest bytes
// and the window's milliseconds. A key left out keeps the default's part;
// a value that is not a whole number from 0 up to the floor's limits (a
// negative one, a fraction, text, one too large) gives the default floor, as
// ParseRateFloor refuses it.
RateFloor ReadRateFloor(const QSettings& settings, const QString& bytesKey, const QString& msKey);
