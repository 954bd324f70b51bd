// The picture of a photo hot spot as the editor keeps it in the work
// folder: under the panorama's identifier text, "-", eight decimal digits
// and ".jpg", at most 4096 pixels on either side.
#pragma once

#include <QString>

#include <cstdint>

class QImage;

constexpr int kHotSpotPictureMax = 4096;
constexpr int kHotSpotPictureQuality = 90;

// workDir + idText + "-" + eight digits + ".jpg", the digits drawn from a
// generator seeded with seed; while that file exists, eight new digits are
// drawn, so that an earlier picture is never replaced.
QString FreeHotSpotPicturePath(const QString& workDir, const QString& idText, uint32_t seed);

// Stores the chosen file (already loaded as picture) at destination: a
// copy of its bytes when it fits within 4096 x 4096, otherwise the picture
// scaled to fit (aspect kept, smooth) as a JPEG of quality 90, written
// under a temporary name and renamed. Never replaces an existing file;
// false when nothing was stored.
bool StoreHotSpotPicture(const QString& source, const QImage& picture, const QString& destination);
