/*
 * Finds a free file name for a hot spot's picture and stores the picture under it, copying the
 * file when it is small enough and scaling it to a JPEG otherwise.
 */
#include "apps/quillane/HotSpotPicture.h"

#include <QFile>
#include <QImage>

#include <random>

QString FreeHotSpotPicturePath(const QString& workDir, const QString& idText, uint32_t seed) {
  std::mt19937 generator(seed);
  // The same seed repeats the same sequence of names, so the loop steps past files stored earlier
  // with that seed.
  for (;;) {
    QString digits;
    for (int i = 0; i < 8; ++i) digits += QChar('0' + static_cast<int>(generator() % 10));
    const QString path = workDir + idText + "-" + digits + ".jpg";
    if (!QFile::exists(path)) return path;
  }
}

bool StoreHotSpotPicture(const QString& source, const QImage& picture, const QString& destination) {
  if (QFile::exists(destination)) return false;
  if (picture.width() <= kHotSpotPictureMax && picture.height() <= kHotSpotPictureMax)
    return QFile::copy(source, destination);
  // The longer side becomes 4096: 8192 x 2048 turns into 4096 x 1024.
  const QImage scaled =
      picture.scaled(kHotSpotPictureMax, kHotSpotPictureMax, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  const QString temporary = destination + ".tmp";
  QFile::remove(temporary);
  if (!scaled.save(temporary, "JPG", kHotSpotPictureQuality)) {
    QFile::remove(temporary);
    return false;
  }
  // rename refuses an existing destination: nothing is replaced.
  if (!QFile::rename(temporary, destination)) {
    QFile::remove(temporary);
    return false;
  }
  return true;
}
