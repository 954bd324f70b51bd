// The tour upload: the upload command and dialog entries, and the chain of
// requests to the maker's cloud service that logs in, sends the panoramas
// the account lacks, creates the album with its locations, hot spots and
// links, and sends the link model files and photos. One request is
// outstanding at a time; each reply starts the next step.
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QThread>

#include "apps/quillane/PanoMatchEditor.h"
#include "apps/quillane/QuillanePC.h"
#include "apps/quillane/UploadBodies.h"
#include "apps/quillane/UploadManager.h"
#include "apps/quillane/UploadReply.h"
#include "apps/shared/RateFloorSetting.h"
#include "apps/shared/ReplyLimits.h"
#include "apps/shared/ServiceReply.h"
#include "apps/shared/UserDialogs.h"

namespace {

// The pause before the list is asked for again when a panorama just sent is not in it yet.
constexpr int kRequeryWaitMs = 1000;
constexpr qint64 kMaxReplyBytes = 65536, kMaxListReplyBytes = 4 << 20;  // the list: 250,000 identifiers

// Anchored at both ends, because a plain "$" would also match before a final line break.
bool MatchesWhole(const char* pattern, const QString& text) {
  const QRegularExpression expression(QRegularExpression::anchoredPattern(QString::fromUtf8(pattern)));
  return expression.match(text).hasMatch();
}

}  // namespace

// A missing file or key leaves the member's own default, which is passed as the fallback of each
// value.
UploadSettings UploadSettings::Load(const QString& iniPath) {
  UploadSettings s;
  QSettings ini(iniPath, QSettings::IniFormat);
  ini.beginGroup("upload");
  s.address = ini.value("address", s.address).toString();
  s.timeoutMs = ini.value("timeout_ms", s.timeoutMs).toInt();
  s.rate = ReadRateFloor(ini, "rate_min_bytes", "rate_window_ms");
  s.requeryLimit = ini.value("requery_limit", s.requeryLimit).toInt();
  return s;
}

void QuillanePC::UploadConfigure() {
  if (doc_.panoItems().empty()) {
    dialogs_.Information(this, tr("Upload Panorama Roaming"), tr("Please add panoramas first!"));
    return;
  }
  // Made on first use and kept, so the button is connected once; a second connection would run
  // Upload twice for one click.
  if (!uploadManager) {
    uploadManager = new UploadManager(this);
    connect(uploadManager->ui.buttonUpload, &QPushButton::clicked, this, &QuillanePC::Upload);
  }
  uploadManager->show();
}

void QuillanePC::UploadMessage(const QString& text, bool warning) {
  dialogs_.Message(this, warning ? QMessageBox::Warning : QMessageBox::Information, tr("Upload File"), text,
                   QMessageBox::Ok, QMessageBox::Ok);
}

void QuillanePC::SetUploadProgress(int value) {
  if (uploadManager) uploadManager->ui.progressUpload->setValue(value);
}

// Checks the form entry by entry and reports the first that fails; nothing is sent until all of
// them pass. Only the login goes out from here. The later requests are started by ReplyFinished as
// the answers come in.
void QuillanePC::Upload() {
  if (!uploadManager) return;
  const Ui_UploadManager& form = uploadManager->ui;
  if (!MatchesWhole("^([A-Za-z0-9_\\-\\.])+\\@([A-Za-z0-9_\\-\\.])+\\.([A-Za-z]{2,4})$", form.lineAccount->text())) {
    UploadMessage(tr("Invalid Email!"));
    return;
  }
  // At least one digit, one letter and seven characters in all: "abc1234" passes, "abcdefg" does
  // not.
  if (!MatchesWhole("^(?=.*[0-9].*)(?=.*[a-zA-Z].*).{7,}$", form.linePw->text())) {
    UploadMessage(tr("Invalid Password!"));
    return;
  }
  if (!MatchesWhole("^[\\x{4E00}-\\x{9FA5}A-Za-z0-9_]{1,256}$", form.lineAlbumName->text())) {
    UploadMessage(tr("Invalid Album Name!"));
    return;
  }
  // The password and later the token travel in the query: never over plain
  // HTTP to another host.
  uploadBase = servicereply::BaseAddress(uploadSettings.address);
  if (uploadBase.isEmpty()) {
    UploadMessage(tr("No upload service address is set"));
    return;
  }
  // The base address can come back with another scheme than the setting has. An http setting
  // turned into https is refused with a message instead of being used silently.
  if (uploadSettings.address.trimmed().startsWith("http://", Qt::CaseInsensitive) && uploadBase.startsWith("https:")) {
    UploadMessage(tr("The upload service address must use HTTPS"));
    return;
  }
  albumName = form.lineAlbumName->text();
  albumId.clear();
  // Both lists are taken once, before the login. uploadStep later counts through them, so they
  // have to stay the same until the upload ends.
  linkModelFiles = LinkModelFiles(doc_);
  linkPhotoFiles = LinkPhotoFiles(doc_);
  // A second press while the login is on its way would log in twice.
  form.buttonUpload->setEnabled(false);
  QueryItems query;
  query.append({"email", form.lineAccount->text()});
  query.append({"password", form.linePw->text()});
  Send(UploadRequestPath(UploadRequest::kLogin), query, nullptr);
}

// Ends a running upload, whether it succeeded or failed: it undoes the locking done when the token
// arrived. uploadStep and the token keep their values, since the next login sets both again.
void QuillanePC::EnableUI() {
  setEnabled(true);
  if (uploadManager) {
    uploadManager->setEnabled(true);
    uploadManager->ui.buttonUpload->setEnabled(true);
    uploadManager->ui.progressUpload->setValue(0);
  }
  if (panoMatchEditor) panoMatchEditor->setEnabled(true);
}

// Keeps the window responding while it waits, so other handlers, closing included, can run inside
// this call. Closing ends the wait early, and a caller has to test closed again before it goes on.
void QuillanePC::Waitms(int ms) {
  QElapsedTimer timer;
  timer.start();
  while (!closed && timer.elapsed() < ms) {
    QApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(1);
  }
}

// Sends one request, a GET when body is null and a POST otherwise. It does not wait: the answer is
// dealt with in ReplyFinished.
void QuillanePC::Send(const QString& path, const QueryItems& items, const QByteArray* body) {
  // Each value percent-encoded whole, so that "&", "+" and "=" in it stay
  // what they are.
  QStringList encoded;
  for (const auto& item : items)
    encoded << QString::fromLatin1(QUrl::toPercentEncoding(item.first) + "=" + QUrl::toPercentEncoding(item.second));
  // The query is percent-encoded already, so it is handed over as strict and not corrected a
  // second time.
  QUrl url(uploadBase + path);
  url.setQuery(encoded.join('&'), QUrl::StrictMode);
  QNetworkRequest request(url);
  // This timeout counts the time without any transfer, not the length of the whole request, so a
  // large panorama is not cut while its bytes keep moving. Slow transfers are left to the rate
  // bound below.
  request.setTransferTimeout(uploadSettings.timeoutMs);
  QNetworkReply* reply = nullptr;
  if (body) {
    // The type Qt gives a POST without one, said outright.
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/x-www-form-urlencoded");
    reply = networkManager->post(request, *body);
  } else {
    reply = networkManager->get(request);
  }
  // The replies are short texts, the account's panorama list the longest;
  // a request's own body may be long (a panorama), and its bytes count for
  // the rate as much as the reply's.
  replylimits::Bounds bounds;
  bounds.maxBytes = UploadRequestOfPath(path) == UploadRequest::kPanoList ? kMaxListReplyBytes : kMaxReplyBytes;
  bounds.rate = uploadSettings.rate;
  replylimits::Watch(reply, bounds);
}

// On failure the user has been told and the window is enabled again, so callers only have to
// return.
bool QuillanePC::ReadUploadFile(const QString& path, QByteArray* bytes) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    UploadMessage(tr("File ") + path + tr(" open failed!"), true);
    EnableUI();
    return false;
  }
  *bytes = file.readAll();
  return true;
}

// Asks which panoramas the account holds. With after = 0 the question comes before sending the
// panorama at uploadStep, with 1 it confirms one just sent. The value is kept in afterUpload
// because the reply does not carry it.
void QuillanePC::GetPanoList(int after) {
  afterUpload = after;
  QueryItems query;
  query.append({"token", uploadToken});
  Send(UploadRequestPath(UploadRequest::kPanoList), query, nullptr);
}

// Sends the panorama at uploadStep, read whole into memory. The step is not advanced here but when
// the account's list shows the panorama.
void QuillanePC::UploadPano() {
  // Clear() empties the tour and sets uploadStep to 0, so a reply arriving after it ends the
  // upload here instead of indexing an empty list.
  if (uploadStep < 0 || static_cast<size_t>(uploadStep) >= doc_.panoItems().size()) return EnableUI();
  const TagPanoItem& item = *doc_.panoItems()[uploadStep];
  QByteArray bytes;
  if (!ReadUploadFile(item.path, &bytes)) return;
  QueryItems query;
  query.append({"token", uploadToken});
  query.append({"panoid", PanoIdText(item)});
  Send(UploadRequestPath(UploadRequest::kUpload), query, &bytes);
}

void QuillanePC::CreateAlbum() {
  const int n = static_cast<int>(doc_.panoItems().size());
  if (n == 0) return EnableUI();
  int entry = ui.comboSelEntryPano->currentIndex();
  // A combo box without a selection gives -1; the first panorama then becomes the entry.
  if (entry < 0 || entry >= n) entry = 0;
  // Stored as well, so that the document agrees with the identifier sent below.
  doc_.entryIndex = entry;
  QueryItems query;
  query.append({"token", uploadToken});
  query.append({"albumnotes", albumName});
  query.append({"albummode", QStringLiteral("1")});
  query.append({"entrypanoid", PanoIdText(*doc_.panoItems()[entry])});
  query.append({"direction", QStringLiteral("0")});
  // The value of kHalfPi as text, rounded to 13 decimals.
  query.append({"elevation", QStringLiteral("1.5707963267949")});
  query.append({"viewangle", QStringLiteral("1.5707963267949")});
  const QByteArray body = AlbumBody(doc_);
  Send(UploadRequestPath(UploadRequest::kAlbum), query, &body);
}

void QuillanePC::SetAlbumPanoLocation() { SendForPanorama(UploadRequest::kLocation, &LocationBody); }

void QuillanePC::SetAlbumPanoLinkTags() { SendForPanorama(UploadRequest::kLinkTags, &LinkTagsBody); }

// The location and link tag requests differ only in their path and in the function that makes the
// body, so the range check and the query are shared here.
void QuillanePC::SendForPanorama(UploadRequest request, QByteArray (*body)(const TagPanoItem&)) {
  if (uploadStep < 0 || static_cast<size_t>(uploadStep) >= doc_.panoItems().size()) return EnableUI();
  const TagPanoItem& item = *doc_.panoItems()[uploadStep];
  QueryItems query;
  query.append({"token", uploadToken});
  query.append({"albumid", albumId});
  query.append({"panoid", PanoIdText(item)});
  const QByteArray bytes = body(item);
  Send(UploadRequestPath(request), query, &bytes);
}

void QuillanePC::AddPanoLink() {
  // uploadStep counts links at this stage, not panoramas.
  if (uploadStep < 0 || static_cast<size_t>(uploadStep) >= doc_.panoLinks().size()) return EnableUI();
  const TagPanoLink& link = *doc_.panoLinks()[uploadStep];
  QueryItems query;
  query.append({"token", uploadToken});
  query.append({"albumid", albumId});
  query.append({"panoid0", LinkIdText(link.pano_id_0)});
  query.append({"panoid1", LinkIdText(link.pano_id_1)});
  const QByteArray body = LinkBody(link);
  Send(UploadRequestPath(UploadRequest::kLink), query, &body);
}

void QuillanePC::UploadLinkModel() {
  if (uploadStep < 0 || uploadStep >= linkModelFiles.size()) return EnableUI();
  const QString path = linkModelFiles[uploadStep];
  QByteArray bytes;
  if (!ReadUploadFile(path, &bytes)) return;
  const QString name = GetMainName(path);
  // Checked before the name is cut up: mid() on a shorter name would quietly give short or empty
  // identifiers.
  if (name.size() != kModelNameLength) {
    UploadMessage(tr("Error model file name: ") + name, true);
    return EnableUI();
  }
  QueryItems query;
  query.append({"token", uploadToken});
  // The name itself carries the values: one identifier at 0 to 13, the other at 15 to 28 and the
  // level at 30, with a separator at 14 and 29. In a name ending in "_0.dat" the level is thus
  // "0".
  query.append({"panoid0", name.mid(0, 14)});
  query.append({"panoid1", name.mid(15, 14)});
  query.append({"levelSel", name.mid(30, 1)});
  Send(UploadRequestPath(UploadRequest::kLinkModel), query, &bytes);
}

void QuillanePC::UploadLinkPhoto() {
  if (uploadStep < 0 || uploadStep >= linkPhotoFiles.size()) return EnableUI();
  const QString path = linkPhotoFiles[uploadStep];
  QByteArray bytes;
  if (!ReadUploadFile(path, &bytes)) return;
  const QString name = GetMainName(path);
  if (name.size() != kPhotoNameLength) {
    UploadMessage(tr("Error photo file name: ") + name, true);
    return EnableUI();
  }
  QueryItems query;
  query.append({"token", uploadToken});
  // The picture's name starts with the identifier of its panorama, so no record has to be looked
  // up.
  query.append({"panoid", name.mid(0, 14)});
  query.append({"photoname", name});
  Send(UploadRequestPath(UploadRequest::kLinkPhoto), query, &bytes);
}

// Picks the next stage and passes over those without files. uploadStep must be 0 on entry, since
// both file stages index their list with it.
void QuillanePC::AfterLastLink() {
  if (!linkModelFiles.isEmpty())
    UploadLinkModel();
  else if (!linkPhotoFiles.isEmpty())
    UploadLinkPhoto();
  else
    CompleteUpload();
}

void QuillanePC::CompleteUpload() {
  UploadMessage(tr("Uploading completed!"));
  EnableUI();
  // The pointer is kept, so UploadConfigure shows the same dialog next time.
  if (uploadManager) uploadManager->close();
}

// Drives the upload: the kind of answer, the request it belongs to and uploadStep together decide
// what is sent next. The stages are login, list and upload for each panorama, album, locations,
// link tags, links, model files and photos. uploadStep is used again by each stage that walks a
// list and goes back to 0 in between.
void QuillanePC::ReplyFinished(QNetworkReply* reply) {
  // Nothing is sent after closing, which ends the chain at this reply.
  if (closed) {
    reply->deleteLater();
    return;
  }
  const QVariant code = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  // 0 stands for no usable answer, as when the host was not reached and there is no HTTP status at
  // all.
  int status = code.isValid() ? code.toInt() : 0;
  // A 200 whose body broke off is a network failure, not an answer.
  if (status == 200 && reply->error() != QNetworkReply::NoError) status = 0;
  // So is any reply cut at its size or time limit.
  if (replylimits::CutOf(reply) != replylimits::Cut::kNone) status = 0;
  // The request is recognised from the reply's own URL, so no separate note of what was asked is
  // needed.
  const UploadRequest request = UploadRequestOfPath(reply->url().path(QUrl::FullyDecoded));
  const UploadReply answer = ReadUploadReply(request, status, status == 200 ? reply->readAll() : QByteArray());
  // Done for any login answer, so that the user can correct the entries and try again.
  if (request == UploadRequest::kLogin && uploadManager) uploadManager->ui.buttonUpload->setEnabled(true);
  const int n = static_cast<int>(doc_.panoItems().size());
  const int links = static_cast<int>(doc_.panoLinks().size());
  switch (answer.kind) {
    case UploadReply::kAccessError:
      // Built from the base address and the status, never from the error
      // text, which quotes the URL with the password or the token.
      UploadMessage(tr("Error accessing ") + uploadBase + "/: " + servicereply::FailureText(status, reply));
      EnableUI();
      break;
    case UploadReply::kIgnored:
      break;
    case UploadReply::kToken:
      uploadToken = answer.text;
      // The window stays usable during the login, so the tour may have been emptied by now.
      if (n == 0) break;
      // Locked from here until EnableUI, because uploadStep indexes records that the user could
      // otherwise change between two replies.
      setEnabled(false);
      if (uploadManager) uploadManager->setEnabled(false);
      SetUploadProgress(0);
      uploadStep = 0;
      listRequeries = 0;
      // Asking first spares sending a panorama the account already holds.
      GetPanoList(0);
      break;
    case UploadReply::kTooFewLines:
      UploadMessage(tr("Error accessing ") + uploadBase + "/");
      break;
    case UploadReply::kUnknownEmail:
      UploadMessage(tr("Incorrect email"));
      break;
    case UploadReply::kWrongPassword:
      UploadMessage(tr("Incorrect password! You can retry ") + QString::number(answer.number) + tr(" times today"));
      break;
    case UploadReply::kPanoList:
      if (uploadStep < 0 || uploadStep >= n) break;
      if (answer.Holds(PanoIdText(*doc_.panoItems()[uploadStep]))) {
        ++uploadStep;
        listRequeries = 0;
        // Each panorama takes one of n + 1 equal parts and the last part is left for models and
        // photos: with n = 3 the bar shows 25, 50 and 75.
        SetUploadProgress(uploadStep * 100 / (n + 1));
        if (uploadStep == n)
          CreateAlbum();
        else
          GetPanoList(0);
      } else if (afterUpload == 0) {
        // Not in the list and not sent yet, so it is sent now.
        UploadPano();
      } else if (listRequeries >= uploadSettings.requeryLimit) {
        // A panorama just sent may be listed late. With a limit of 3 the list is asked for four
        // times after an upload, once at first and three times more, before giving up.
        UploadMessage(tr("The service does not list the uploaded panorama"));
        EnableUI();
      } else {
        ++listRequeries;
        Waitms(kRequeryWaitMs);
        // The wait let events run, so the window may have been closed meanwhile.
        if (!closed) GetPanoList(1);
      }
      break;
    case UploadReply::kUploaded:
      // Half a part further while the list has yet to confirm the panorama: with n = 3 the first
      // gives 50 / 4 = 12, the second 150 / 4 = 37.
      SetUploadProgress((2 * uploadStep + 1) * 50 / (n + 1));
      // The upload's own answer does not advance uploadStep; only finding the panorama in the list
      // does.
      GetPanoList(1);
      break;
    case UploadReply::kStorageFull:
      UploadMessage(tr("Insufficient cloud storage"));
      EnableUI();
      break;
    case UploadReply::kUploadRefused:
      UploadMessage(tr("The service refused the panorama"));
      EnableUI();
      break;
    case UploadReply::kAlbumId:
      albumId = answer.text;
      // Back from n to 0, as the locations go through the panoramas from the start.
      uploadStep = 0;
      SetAlbumPanoLocation();
      break;
    case UploadReply::kAlbumError:
      UploadMessage(tr("Error when create album"));
      EnableUI();
      break;
    case UploadReply::kAccepted:
      // Advanced before the branches, so each comparison below sees the number of items finished
      // in its stage.
      ++uploadStep;
      if (request == UploadRequest::kLocation) {
        if (uploadStep < n) {
          SetAlbumPanoLocation();
        } else {
          uploadStep = 0;
          SetAlbumPanoLinkTags();
        }
      } else if (request == UploadRequest::kLinkTags) {
        if (uploadStep < n) {
          SetAlbumPanoLinkTags();
        } else {
          uploadStep = 0;
          if (links > 0)
            AddPanoLink();
          else
            AfterLastLink();
        }
      } else if (request == UploadRequest::kLink) {
        if (uploadStep < links) {
          AddPanoLink();
        } else {
          uploadStep = 0;
          AfterLastLink();
        }
      } else if (request == UploadRequest::kLinkModel) {
        const int m = linkModelFiles.size();
        // The list can have been emptied since the request went out, and m divides below.
        if (m == 0) {
          EnableUI();
          break;
        }
        // Models fill the first half of the last part: with n = 3 and m = 2 the bar goes to 325 /
        // 4 = 81 and then 350 / 4 = 87.
        SetUploadProgress((uploadStep * 50 / m + 100 * n) / (n + 1));
        if (uploadStep >= m) {
          uploadStep = 0;
          if (!linkPhotoFiles.isEmpty())
            UploadLinkPhoto();
          else
            CompleteUpload();
        } else {
          UploadLinkModel();
        }
      } else if (request == UploadRequest::kLinkPhoto) {
        const int p = linkPhotoFiles.size();
        if (p == 0) {
          EnableUI();
          break;
        }
        // Photos fill the second half, starting 50 further on: with n = 3 and a single photo this
        // gives 400 / 4 = 100.
        SetUploadProgress((uploadStep * 50 / p + 100 * n + 50) / (n + 1));
        if (uploadStep < p) {
          UploadLinkPhoto();
        } else {
          uploadStep = 0;
          CompleteUpload();
        }
      }
      break;
  }
  // Deleted later rather than at once, because the reply may still be in use by the signal that
  // led here.
  reply->deleteLater();
}
