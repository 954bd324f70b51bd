// The rate floor that Drevolt and Varnholt read from their settings files,
// beside their other settings, and its default, also for a value refused.
#include <gtest/gtest.h>

#include <QSettings>
#include <QTemporaryDir>

#include <functional>

#include "apps/utilities/Drevolt.h"
#include "apps/utilities/Varnholt.h"

namespace {

TEST(UtilitySettings, TheRateFloorIsReadBesideTheOtherSettings) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  struct Program {
    const char* file;
    const char* group;
    std::function<RateFloor(const QString&)> load;
  };
  const Program programs[] = {
      {"Drevolt.ini", "remote", [](const QString& path) { return DrevoltSettings::Load(path).rate; }},
      {"Varnholt.ini", "service", [](const QString& path) { return VarnholtSettings::Load(path).rate; }},
  };
  for (const Program& p : programs) {
    SCOPED_TRACE(p.file);
    const QString path = dir.filePath(p.file);
    const RateFloor standard = p.load(path);  // no file yet
    EXPECT_EQ(standard.minBytes, RateFloor().minBytes);
    EXPECT_EQ(standard.windowMs, RateFloor().windowMs);
    {
      QSettings ini(path, QSettings::IniFormat);
      ini.setValue(QString(p.group) + "/rate_min_bytes", 2048);
      ini.setValue(QString(p.group) + "/rate_window_ms", 4000);
    }
    const RateFloor set = p.load(path);
    EXPECT_EQ(set.minBytes, 2048);
    EXPECT_EQ(set.windowMs, 4000);
    // A negative number is refused as every program refuses it: the default.
    const QString refusedPath = dir.filePath(QString("refused-") + p.file);
    {
      QSettings ini(refusedPath, QSettings::IniFormat);
      ini.setValue(QString(p.group) + "/rate_min_bytes", -1);
      ini.setValue(QString(p.group) + "/rate_window_ms", 4000);
    }
    const RateFloor refused = p.load(refusedPath);
    EXPECT_EQ(refused.minBytes, RateFloor().minBytes);
    EXPECT_EQ(refused.windowMs, RateFloor().windowMs);
  }
}

}  // namespace
