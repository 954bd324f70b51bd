// What the tour upload sends of a tour: the two file lists, the bodies of
// the album, location, hot-spot and link requests (the tour XML's own
// elements), and the names of link model files and photos that the service
// parses.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include "apps/quillane/TourDocument.h"

// Link model files: per link its level-0 then level-1 path, when set.
QStringList LinkModelFiles(const TourDocument& document);
// Photos: every photo hot spot's picture, then the plan images, each plan
// once.
QStringList LinkPhotoFiles(const TourDocument& document);

// The identifiers of all panoramas, joined by CR LF.
QByteArray AlbumBody(const TourDocument& document);
QByteArray LocationBody(const TagPanoItem& item);
// One tour XML line per photo hot spot with a picture and per text hot
// spot; a single blank when there is none.
QByteArray LinkTagsBody(const TagPanoItem& item);
QByteArray LinkBody(const TagPanoLink& link);

// A link model file name: two identifiers, an underscore between them, then
// "_0.dat" or "_1.dat". A photo or plan name: an identifier first.
constexpr int kModelNameLength = 35;
constexpr int kPhotoNameLength = 27;
