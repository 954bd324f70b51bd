// An icon for many list items at once: the picture is kept as JPEG bytes
// (4:4:4, quality 95: a 256 x 96 thumbnail in some kB instead of the 96 kB
// of its pixels) and decoded when the icon is drawn, which a list view does
// for the few items in sight. Decoded pixmaps stay in Qt's pixmap cache,
// which holds a bounded amount.
#pragma once

#include <QIcon>
#include <QImage>

namespace jpegicon {

// The icon of picture; a null icon when the picture is null or cannot be
// encoded.
QIcon Make(const QImage& picture);

}  // namespace jpegicon
