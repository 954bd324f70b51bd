/*
 * Builds icons that keep their picture as JPEG bytes and decode it when it is drawn. Make packs
 * and encodes the picture and hands the bytes to an Engine, which the QIcon then owns. The decoded
 * pixmap lives in the application-wide QPixmapCache, which may drop it at any time, so pixmap
 * decodes again whenever the lookup fails.
 */
#include "apps/utilities/JpegIcon.h"

#include <QApplication>
#include <QIconEngine>
#include <QPainter>
#include <QPixmap>
#include <QPixmapCache>
#include <QStyle>
#include <QStyleOption>

#include <turbojpeg.h>

#include <vector>

#include "apps/utilities/BgrJpeg.h"

namespace jpegicon {

namespace {

class Engine : public QIconEngine {
public:
  Engine(const QByteArray& jpeg, const QSize& size) : jpeg_(jpeg), size_(size) {}
  ~Engine() override { QPixmapCache::remove(key_); }

  // The copy starts without a cache key and decodes for itself; with a shared key, destroying one
  // engine would remove the other's pixmap.
  QIconEngine* clone() const override { return new Engine(jpeg_, size_); }

  QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override {
    return size_.scaled(size.boundedTo(size_), Qt::KeepAspectRatio);
  }

  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State) override {
    QPixmap whole;
    if (!QPixmapCache::find(key_, &whole)) {
      whole = QPixmap::fromImage(QImage::fromData(jpeg_, "JPG"));
      key_ = QPixmapCache::insert(whole);
    }
    // A picture is shrunk to fit but never enlarged: 256 x 96 asked for at 100 x 100 gives 100 x
    // 37, the size actualSize reports too.
    QPixmap shown = size.boundedTo(size_) == size_ ? whole
                                                   : whole.scaled(size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    if (mode != QIcon::Normal && !shown.isNull()) {
      QStyleOption option;
      option.palette = QApplication::palette();
      const QPixmap generated = QApplication::style()->generatedIconPixmap(mode, shown, &option);
      if (!generated.isNull()) shown = generated;
    }
    return shown;
  }

  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
    const QPixmap shown = pixmap(rect.size(), mode, state);
    // Pixmap sizes are in device pixels and rect is in logical ones, so the ratio is divided out
    // before centring.
    const QSize drawn = shown.size() / shown.devicePixelRatio();
    painter->drawPixmap(QRect(rect.topLeft() + QPoint((rect.width() - drawn.width()) / 2,
                                                      (rect.height() - drawn.height()) / 2),
                              drawn),
                        shown);
  }

private:
  QByteArray jpeg_;
  QSize size_;
  QPixmapCache::Key key_;
};

}  // namespace

QIcon Make(const QImage& picture) {
  if (picture.isNull()) return QIcon();
  const QImage bgr = picture.convertToFormat(QImage::Format_BGR888);
  const int width = bgr.width(), height = bgr.height();
  // QImage pads its lines to 4 bytes, so rows are copied without padding: at width 5, 15 of each
  // line's 16 bytes.
  std::vector<uint8_t> packed(static_cast<size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y)
    std::copy_n(bgr.constScanLine(y), static_cast<size_t>(width) * 3, packed.begin() + static_cast<ptrdiff_t>(y) * width * 3);
  std::vector<uint8_t> yuv(bgrjpeg::YuvBytes(width, height, TJSAMP_444)),
      out(bgrjpeg::EncodedBound(width, height, TJSAMP_444));
  const long size = bgrjpeg::EncodeBgr(packed.data(), width, height, TJSAMP_444, 95, false, yuv.data(), out.data(),
                                       out.size());
  if (size <= 0) return QIcon();
  return QIcon(new Engine(QByteArray(reinterpret_cast<const char*>(out.data()), static_cast<int>(size)),
                          picture.size()));
}

}  // namespace jpegicon
