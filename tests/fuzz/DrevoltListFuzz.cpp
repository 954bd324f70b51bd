// What the downloader reads from a peer that chooses its bytes: the panorama
// list, each line's identifier and file name, and a thumbnail. The first
// byte chooses: even, the bytes are a list reply; odd, a thumbnail reply. A
// name taken is always a plain ".pno" file name of 23 characters, an
// identifier 14 characters, and a thumbnail 256 x 96 or none.
#include <QByteArray>
#include <QGuiApplication>
#include <QImage>

#include <cstdint>
#include <cstdlib>

#include "apps/utilities/DrevoltList.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static int argc = 1;
  static char name[] = "fuzz_drevolt_list";
  static char* argv[] = {name, nullptr};
  static QGuiApplication* app = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return new QGuiApplication(argc, argv);
  }();
  (void)app;
  if (size < 1) return 0;
  const QByteArray body(reinterpret_cast<const char*>(data + 1), static_cast<int>(size - 1));
  if (data[0] % 2 == 0) {
    for (const QString& line : drevolt::ListLines(body)) {
      Require(line.size() <= 255);
      QString identifier, file;
      if (!drevolt::ParseListLine(line, &identifier, &file)) continue;
      Require(identifier.size() == 14 && file.size() == 23);
      Require(drevolt::IsPlainPanoName(file));
      Require(!file.contains('/') && !file.contains('\\') && file.endsWith(".pno"));
    }
  } else {
    const QImage thumb = drevolt::Thumbnail(body);
    Require(thumb.isNull() || thumb.size() == QSize(256, 96));
  }
  return 0;
}
