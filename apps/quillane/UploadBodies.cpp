/*
 * Turns a tour document into the file lists and UTF-8 request bodies of an upload, without
 * changing the document. The lists keep full paths, while the bodies reuse the tour XML's element
 * functions, which write only the file name.
 */
#include "apps/quillane/UploadBodies.h"

#include "apps/quillane/TourXmlWriter.h"

QStringList LinkModelFiles(const TourDocument& document) {
  QStringList files;
  // Empty paths are dropped, so a position in the list does not tell which link or level a file
  // belongs to.
  for (const auto& link : document.panoLinks())
    for (const QString* path : {&link->modelPath0, &link->modelPath1})
      if (!path->isEmpty()) files << *path;
  return files;
}

QStringList LinkPhotoFiles(const TourDocument& document) {
  QStringList files;
  for (const auto& item : document.panoItems())
    for (const TagLinkPhoto& photo : item->photos)
      if (!photo.src.isEmpty()) files << photo.src;
  // The check also covers the photos listed above, so a plan with the same path as a photo is not
  // added again. Repeated photos stay.
  for (const auto& item : document.panoItems())
    if (!item->plan_src.isEmpty() && !files.contains(item->plan_src)) files << item->plan_src;
  return files;
}

QByteArray AlbumBody(const TourDocument& document) {
  QStringList identifiers;
  for (const auto& item : document.panoItems()) identifiers << PanoIdText(*item);
  return identifiers.join("\r\n").toUtf8();
}

QByteArray LocationBody(const TagPanoItem& item) { return LocationElement(item).toUtf8(); }

QByteArray LinkTagsBody(const TagPanoItem& item) {
  // Captions are escaped as the tour XML escapes them: a caption must not
  // be able to close its element and add others.
  QString body;
  for (const TagLinkPhoto& photo : item.photos)
    if (!photo.src.isEmpty()) body += "\t\t\t\t" + LinkPhotoElement(photo) + "\r\n";
  for (const TagLinkInfo& info : item.infos) body += "\t\t\t\t" + LinkInfoElement(info) + "\r\n";
  return body.isEmpty() ? QByteArray(" ") : body.toUtf8();
}

QByteArray LinkBody(const TagPanoLink& link) { return PanoLinkElement(link, false).toUtf8(); }
