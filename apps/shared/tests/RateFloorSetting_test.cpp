// The rate floor as every desktop program reads it from its settings file:
// the values as a person may type them, each giving the floor or, when it
// is refused, the default.
#include <gtest/gtest.h>

#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include "apps/shared/RateFloorSetting.h"

namespace {

TEST(RateFloorSetting, ValuesAsTypedGiveTheFloorOrTheDefault) {
  const RateFloor standard;
  constexpr int64_t kLargest = std::numeric_limits<int64_t>::max();
  const struct {
    const char* bytes;  // nullptr: the key left out
    const char* ms;
    int64_t minBytes, windowMs;
  } cases[] = {
      {nullptr, nullptr, standard.minBytes, standard.windowMs},
      {"2048", "4000", 2048, 4000},
      {"0", "0", 0, 0},
      {"2048", nullptr, 2048, standard.windowMs},
      {nullptr, "4000", standard.minBytes, 4000},
      {"9223372036854775807", "4000", kLargest, 4000},
      {"2048", "2073600000", 2048, kMaxRateWindowMs},  // 24 days, the longest window
      // Refused: the default floor whole.
      {"-1", "4000", standard.minBytes, standard.windowMs},
      {"2048", "-1", standard.minBytes, standard.windowMs},
      {"-16384", nullptr, standard.minBytes, standard.windowMs},
      {"abc", "4000", standard.minBytes, standard.windowMs},
      {"1.5", "4000", standard.minBytes, standard.windowMs},
      {"2048 bytes", "4000", standard.minBytes, standard.windowMs},
      {"+2048", "4000", standard.minBytes, standard.windowMs},
      {"", "4000", standard.minBytes, standard.windowMs},
      {"2048", "", standard.minBytes, standard.windowMs},
      {"2048/4000", nullptr, standard.minBytes, standard.windowMs},
      {"2048,4000", "4000", standard.minBytes, standard.windowMs},
      {"99999999999999999999", "4000", standard.minBytes, standard.windowMs},
      {"9223372036854775808", "4000", standard.minBytes, standard.windowMs},
      {"2048", "2073600001", standard.minBytes, standard.windowMs},
      {"2048", "2305843009213693951", standard.minBytes, standard.windowMs},
      {"2048", "2305843009213693952", standard.minBytes, standard.windowMs},
  };
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  int file = 0;
  for (const auto& c : cases) {
    const std::string trace = std::string(c.bytes ? c.bytes : "(none)") + " / " + (c.ms ? c.ms : "(none)");
    SCOPED_TRACE(trace);
    // A file of its own: settings files are read again only when they look changed.
    const QString path = folder.filePath(QString("program%1.ini").arg(++file));
    {
      QFile ini(path);
      ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
      QByteArray text = "[group]\nother=1\n";
      if (c.bytes) text += QByteArray("rate_min_bytes=") + c.bytes + "\n";
      if (c.ms) text += QByteArray("rate_window_ms=") + c.ms + "\n";
      ini.write(text);
    }
    QSettings settings(path, QSettings::IniFormat);
    settings.beginGroup("group");
    const RateFloor floor = ReadRateFloor(settings, "rate_min_bytes", "rate_window_ms");
    EXPECT_EQ(floor.minBytes, c.minBytes);
    EXPECT_EQ(floor.windowMs, c.windowMs);
  }
}

}  // namespace
