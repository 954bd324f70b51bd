// The tour upload against a stand-in cloud service on loopback: the entry
// checks, the login replies, the typical run with its requests, bodies and
// progress, and the faults that end the chain.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QNetworkReply>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QTimer>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "apps/quillane/UploadManager.h"
#include "apps/quillane/tests/editor/EditorHarness.h"
#include "tests/gui/GuiTestSupport.h"
#include "tests/support/CloudStandIn.h"

namespace {

using namespace editortest;
using testsupport::CloudScript;
using testsupport::CloudStandIn;
using testsupport::ScriptedRequest;

// Both IDs have 14 letters. The file names built from them depend on that length: a model name
// such as A_B_0.dat has 35 characters and a photo name such as A-00000001.jpg has 27.
const std::string kUploadA = "bcdefghijklmno";
const std::string kUploadB = "cdefghijklmnop";
const std::string kEmail = "user.name@example.com";
const std::string kPassword = "pa&s+s=w1\xe7\x95\x8c";  // "&", "+", "=" and a CJK letter
const char* const kAlbum = "\xe7\x9b\xb8\xe5\x86\x8c_1";

QString Q(const std::string& s) { return QString::fromStdString(s); }

// A tour of the given panoramas, the account holding some of them, the
// upload dialog open with the account's entries.
struct UploadEditor : Editor {
  // The order matters: the panoramas are added before UploadConfigure, which opens no dialog for
  // an empty tour, and the dialog pointer and its fields can be used only after that call.
  UploadEditor(const std::vector<std::string>& ids, const std::set<std::string>& held)
      : cloud(kEmail, kPassword, held) {
    QStringList files;
    for (const std::string& id : ids) files << Pano(Q(id) + ".pno", id);
    Add(files);
    Access::Upload(*window).address = Q(cloud.Base());
    Access::Upload(*window).timeoutMs = 5000;
    window->UploadConfigure();
    dialog = Access::UploadDialog(*window);
    form().lineAccount->setText(Q(kEmail));
    form().linePw->setText(Q(kPassword));
    form().lineAlbumName->setText(QString::fromUtf8(kAlbum));
    // valueChanged fires on a change only, so the record holds no value twice in a row, and a step
    // that leaves the bar where it was is not seen.
    QObject::connect(form().progressUpload, &QProgressBar::valueChanged, [this](int v) { progress.push_back(v); });
  }

  Ui_UploadManager& form() { return dialog->ui; }

  // A file in the work folder.
  QString WorkFile(const QString& name, const QByteArray& bytes) {
    QFile file(workDir + name);
    file.open(QIODevice::WriteOnly);
    file.write(bytes);
    return file.fileName();
  }

  // Two panoramas A and B, one link with its two model files, a photo hot
  // spot (caption trying to add an element) and a text hot spot on A.
  void TypicalTour() {
    TagPanoItem* a = doc().Panorama(0);
    TagPanoItem* b = doc().Panorama(1);
    auto link = std::make_unique<TagPanoLink>(MakeHandLink(*a, *b));
    link->reliability = 0.25;
    link->modelPath0 = WorkFile(Q(kUploadA + "_" + kUploadB + "_0.dat"), "model 0");
    link->modelPath1 = WorkFile(Q(kUploadA + "_" + kUploadB + "_1.dat"), "model 1");
    // The document takes ownership here, so later code reaches the link through doc().Link(0).
    doc().AddLink(std::move(link));
    TagLinkPhoto photo;
    photo.sphere_x = 1.0;
    photo.sphere_y = 2.0;
    photo.caption = "x\"/><link_photo";
    photo.src = WorkFile(Q(kUploadA) + "-00000001.jpg", "photo");
    a->photos.push_back(photo);
    TagLinkInfo info;
    info.caption = "T";
    info.text = "a & <b>";
    a->infos.push_back(info);
  }

  // Presses Upload and waits for the next message; false when none came.
  bool Run(int timeoutMs = 10000) {
    // Counted before the click, because a failed entry check may show its message while click() is
    // still running.
    const int before = messages();
    form().buttonUpload->click();
    // Sampled before the event loop runs again, so it tells whether the press itself disabled the
    // button, whatever the end of the run does to it later.
    pressedButtonEnabled = form().buttonUpload->isEnabled();
    return testsupport::WaitUntil([&] { return messages() > before; }, timeoutMs);
  }

  // Needs at least one shown message, as back() on an empty list is undefined; call it after Run()
  // has returned true.
  const testsupport::ScriptedDialogs::Shown& last() const { return dialogs.shown.back(); }
  std::string base() const { return cloud.Base(); }
  // The shown texts never quote the password or the token.
  void ExpectNoSecretShown() const {
    const QString password = Q(kPassword), token = CloudStandIn::kToken;
    for (const auto& s : dialogs.shown) {
      // Each secret is looked for both as plain text and percent-encoded, the form it would have
      // inside a quoted request address.
      for (const QString& secret : {password, token}) {
        EXPECT_FALSE(s.text.contains(secret)) << s.text.toStdString();
        EXPECT_FALSE(s.text.contains(QString::fromLatin1(QUrl::toPercentEncoding(secret)))) << s.text.toStdString();
      }
    }
  }
  size_t Count(const std::string& path) const { return cloud.Requests(path).size(); }

  CloudStandIn cloud;
  UploadManager* dialog = nullptr;
  std::vector<int> progress;
  // Starts as true, so a check for false passes only if a press really found the button disabled.
  bool pressedButtonEnabled = true;
};

// The account holds A and lacks B, so one run covers both paths: A is just looked up, while B is
// looked up, sent and looked up again.
TEST(Upload, TypicalRunSendsTheRequestsBodiesAndProgressInOrder) {
  UploadEditor e({kUploadA, kUploadB}, {kUploadA});
  e.TypicalTour();
  CloudScript script;
  // The first query after the upload still omits B and the second lists it, which gives the two
  // list requests that follow /upload in the sequence.
  script.listedAfter = 1;
  e.cloud.Script(script);
  ASSERT_TRUE(e.Run());
  EXPECT_FALSE(e.pressedButtonEnabled);
  EXPECT_EQ(e.last().text, "Uploading completed!");
  EXPECT_EQ(e.last().title, "Upload File");
  EXPECT_EQ(e.messages(), 1);
  const std::vector<std::string> sequence = {
      "/login",          "/get_pano_list",         "/get_pano_list",         "/upload",
      "/get_pano_list",  "/get_pano_list",         "/create_roaming_album",  "/set_albumpano_location",
      "/set_albumpano_location", "/set_albumpano_linktags", "/set_albumpano_linktags", "/add_panolink",
      "/upload_linkmodel", "/upload_linkmodel",     "/upload_linkphoto"};
  EXPECT_EQ(e.cloud.Paths(), sequence);
  // Two panoramas and the closing stage get a third of the bar each. A ends at 33 and B at 66,
  // with 50 on the way; the links and photos take the last third through 75 and 83 to 100.
  // Fractions are cut, so two thirds shows as 66. The final 0 is the reset.
  EXPECT_EQ(e.progress, std::vector<int>({33, 50, 66, 75, 83, 100, 0}));
  EXPECT_FALSE(e.dialog->isVisible());
  EXPECT_TRUE(e.window->isEnabled());
  EXPECT_TRUE(e.dialog->isEnabled());
  EXPECT_EQ(e.form().progressUpload->value(), 0);

  using Items = std::vector<std::pair<std::string, std::string>>;
  const std::string token = CloudStandIn::kToken;
  // Items is an ordered list, so the order of the parameters is checked along with their values.
  // The password must come back whole: a "&", "+" or "=" sent unencoded would split or change it.
  EXPECT_EQ(e.cloud.Requests("/login")[0].query, Items({{"email", kEmail}, {"password", kPassword}}));
  EXPECT_EQ(e.cloud.Requests("/login")[0].method, "GET");
  EXPECT_EQ(e.cloud.Requests("/get_pano_list")[0].query, Items({{"token", token}}));
  const ScriptedRequest upload = e.cloud.Requests("/upload")[0];
  EXPECT_EQ(upload.query, Items({{"token", token}, {"panoid", kUploadB}}));
  QFile pano(e.doc().Panorama(1)->path);
  ASSERT_TRUE(pano.open(QIODevice::ReadOnly));
  // Compared as a bool, so a mismatch does not print the panorama's bytes.
  EXPECT_TRUE(upload.body == pano.readAll().toStdString());

  const ScriptedRequest album = e.cloud.Requests("/create_roaming_album")[0];
  EXPECT_EQ(album.query, Items({{"token", token}, {"albumnotes", kAlbum}, {"albummode", "1"}, {"entrypanoid", kUploadA},
                                {"direction", "0"}, {"elevation", "1.5707963267949"},
                                {"viewangle", "1.5707963267949"}}));
  // The IDs go in tour order with a line break between them and none at the end.
  EXPECT_EQ(album.body, kUploadA + "\r\n" + kUploadB);

  const auto locations = e.cloud.Requests("/set_albumpano_location");
  EXPECT_EQ(locations[1].query, Items({{"token", token}, {"albumid", CloudStandIn::kAlbumId}, {"panoid", kUploadB}}));
  // rfind with position 0 tests for a prefix. Just the opening and the final ">" are checked, not
  // the coordinates.
  EXPECT_EQ(locations[0].body.rfind("<location position_x = \"", 0), 0u) << locations[0].body;
  EXPECT_EQ(locations[0].body.back(), '>');

  const auto tags = e.cloud.Requests("/set_albumpano_linktags");
  // Photos come before texts and coordinates have seven decimals. The caption's quote and angle
  // brackets must arrive escaped, or it would close its element and open another. The photo's src
  // is cut to the bare file name.
  EXPECT_EQ(tags[0].body,
            "\t\t\t\t<link_photo sphere_x=\"1.0000000\" sphere_y=\"2.0000000\" caption=\"x&quot;/&gt;&lt;link_photo\" "
            "src=\"" + kUploadA + "-00000001.jpg\"/>\r\n"
            "\t\t\t\t<link_info sphere_x=\"0.0000000\" sphere_y=\"0.0000000\" caption=\"T\">a &amp; &lt;b&gt;"
            "</link_info>\r\n");
  // B has no hot spots; its request is still sent, with a single space as the body instead of an
  // empty one.
  EXPECT_EQ(tags[1].body, " ");

  const ScriptedRequest link = e.cloud.Requests("/add_panolink")[0];
  EXPECT_EQ(link.query, Items({{"token", token}, {"albumid", CloudStandIn::kAlbumId}, {"panoid0", kUploadA},
                               {"panoid1", kUploadB}}));
  EXPECT_EQ(link.body, "<pano_link pano_id_0=\"" + kUploadA + "\" pano_id_1=\"" + kUploadB +
                           "\" rot_0=\"1.5707963\" rot_1=\"1.5707963\" tilt_x0=\"0.0000000\" tilt_x1=\"0.0000000\" "
                           "tilt_y0=\"0.0000000\" icon_y0=\"2.3561945\" icon_y1=\"2.3561945\" spacing=\"2.0000000\" "
                           "mode=\"1\"/>");

  const auto models = e.cloud.Requests("/upload_linkmodel");
  // levelSel tells the two model files of a link apart: the second request carries 1 and the
  // content of modelPath1.
  EXPECT_EQ(models[1].query, Items({{"token", token}, {"panoid0", kUploadA}, {"panoid1", kUploadB}, {"levelSel", "1"}}));
  EXPECT_EQ(models[1].body, "model 1");
  const ScriptedRequest photo = e.cloud.Requests("/upload_linkphoto")[0];
  EXPECT_EQ(photo.query, Items({{"token", token}, {"panoid", kUploadA}, {"photoname", kUploadA + "-00000001.jpg"}}));
  EXPECT_EQ(photo.body, "photo");
}

TEST(Upload, PanoramasAlreadyHeldAreListedNotSent) {
  const std::string c = "defghijklmnopq";
  UploadEditor e({kUploadA, kUploadB, c}, {kUploadA, kUploadB, c});
  ASSERT_TRUE(e.Run());
  EXPECT_EQ(e.last().text, "Uploading completed!");
  // One query for each of the three panoramas, and none repeated, since nothing was uploaded.
  EXPECT_EQ(e.Count("/get_pano_list"), 3u);
  EXPECT_EQ(e.Count("/upload"), 0u);
  // Three panoramas and the closing stage make quarters. This tour has no links or photos, so the
  // bar goes from 75 straight back to 0.
  EXPECT_EQ(e.progress, std::vector<int>({25, 50, 75, 0}));
}

TEST(Upload, LoginRepliesGiveTheirMessagesAndLeaveTheWindowsEnabled) {
  struct Case {
    std::string login;     // scripted reply; "wrong" sends a wrong password
    const char* message;   // "@" stands for the base address
  };
  // The number after ER decides the text: 10 is still a count of retries, while 11 and 12 mean the
  // email. ER without a number reads as 0 retries.
  const Case cases[] = {
      {CloudStandIn::LoginOk(7), "Error accessing @/"},
      {"wrong", "Incorrect password! You can retry 3 times today"},
      {"ER 10", "Incorrect password! You can retry 10 times today"},
      {"ER 11", "Incorrect email"},
      {"ER 12", "Incorrect email"},
      {"ER", "Incorrect password! You can retry 0 times today"},
  };
  // One editor serves all the cases, so each failed login must leave the dialog ready for the next
  // press.
  UploadEditor e({kUploadA}, {kUploadA});
  for (const Case& c : cases) {
    CloudScript script;
    e.form().linePw->setText(c.login == "wrong" ? "other123" : Q(kPassword));
    // For "wrong" the script keeps its default login and the changed password decides the reply;
    // in the other cases the password is right and the scripted reply decides.
    if (c.login != "wrong") script.login = c.login;
    e.cloud.Script(script);
    const int before = e.messages();
    const size_t sent = e.cloud.Paths().size();
    ASSERT_TRUE(e.Run()) << c.login;
    EXPECT_FALSE(e.pressedButtonEnabled);
    // The address in the message ends at the slash. The query is left out, because it carries the
    // email and the password.
    EXPECT_EQ(e.last().text, Q(c.message).replace("@", Q(e.base()))) << c.login;
    EXPECT_EQ(e.messages(), before + 1);
    // Exactly one more request: a failed login must not go on to the panorama list.
    EXPECT_EQ(e.cloud.Paths().size(), sent + 1);
    EXPECT_EQ(e.cloud.Paths().back(), "/login");
    EXPECT_TRUE(e.window->isEnabled() && e.dialog->isEnabled() && e.dialog->isVisible());
    EXPECT_TRUE(e.form().buttonUpload->isEnabled());
    e.ExpectNoSecretShown();
  }
}

TEST(Upload, AnAcceptedLoginDisablesBothWindowsAndAsksForTheList) {
  UploadEditor e({kUploadA}, {kUploadA});
  CloudScript script;
  // The list request is never answered, which holds the chain just after the login so that the
  // state in between can be examined. No message is due then, so the test clicks the button itself
  // instead of calling Run().
  script.silentRoute = "/get_pano_list";
  e.cloud.Script(script);
  e.form().buttonUpload->click();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return e.Count("/get_pano_list") == 1; }, 5000));
  EXPECT_FALSE(e.window->isEnabled());
  EXPECT_FALSE(e.dialog->isEnabled());
  EXPECT_EQ(e.messages(), 0);
}

TEST(Upload, FaultsEndTheChainWithTheirMessage) {
  struct Case {
    const char* name;
    CloudScript script;
    const char* message;  // "@": the base address; "#": the file name
    const char* kind;
    QString fileName;  // the model or photo file renamed to this
    bool model;
    int timeoutMs;
    // Empty unless a case sets it. It is assigned anew for each case, so one case's rate does not
    // reach the next.
    RateFloor rate = {};
  };
  // Starts from a default script and applies one change, so a case states only what differs from a
  // normal run.
  auto script = [](auto change) {
    CloudScript s;
    change(s);
    return s;
  };
  // Each case breaks one step. The album replies carry IDs of 13 and 15 letters, one to either
  // side of the 14 that the panorama IDs have, and both are refused.
  const Case cases[] = {
      {"album 13", script([](CloudScript& s) { s.album = "OK\r\nabcdefghijklm"; }), "Error when create album",
       "information", QString(), false, 5000},
      {"album 15", script([](CloudScript& s) { s.album = "OK\r\nabcdefghijklmno"; }), "Error when create album",
       "information", QString(), false, 5000},
      {"404 second location", script([](CloudScript& s) { s.failRoute = "/set_albumpano_location", s.failAt = 2; }),
       "Error accessing @/: HTTP status 404", "information", QString(), false, 5000},
      {"404 login", script([](CloudScript& s) { s.failRoute = "/login", s.failAt = 1; }),
       "Error accessing @/: HTTP status 404", "information", QString(), false, 5000},
      {"404 list", script([](CloudScript& s) { s.failRoute = "/get_pano_list", s.failAt = 1; }),
       "Error accessing @/: HTTP status 404", "information", QString(), false, 5000},
      {"storage full", script([](CloudScript& s) { s.upload = "ER 1"; }), "Insufficient cloud storage",
       "information", QString(), false, 5000},
      {"upload refused", script([](CloudScript& s) { s.upload = "ER 5"; }), "The service refused the panorama",
       "information", QString(), false, 5000},
      {"no answer", script([](CloudScript& s) { s.silentRoute = "/add_panolink"; }),
       "Error accessing @/: the request timed out: no data for 0.4 s", "information", QString(), false, 400},
      // A 200 whose body breaks off is no answer, even where only the status counts.
      {"location cut short", script([](CloudScript& s) {
         s.faultRoute = "/set_albumpano_location";
         s.fault.announcedLength = 100;
       }),
       "Error accessing @/: connection closed by the server", "information", QString(), false, 5000},
      {"list without end", script([](CloudScript& s) {
         // No length is announced and the body never ends, so the limit has to be applied to the
         // bytes as they arrive.
         s.faultRoute = "/get_pano_list";
         s.fault.announcedLength = testsupport::ScriptedReply::kNoLength;
         s.fault.endless = true;
       }),
       "Error accessing @/: the reply was too large", "information", QString(), false, 5000},
      {"album announced too large", script([](CloudScript& s) {
         // One byte over 64 KiB. Here the announced length is what exceeds the limit.
         s.faultRoute = "/create_roaming_album";
         s.fault.announcedLength = 65537;
       }),
       "Error accessing @/: the reply was too large", "information", QString(), false, 5000},
      {"login trickling below the rate", script([](CloudScript& s) {
         // Data every 100 ms keeps the 400 ms silence timeout from firing, so what ends this login
         // is the floor of 1024 bytes in 600 ms.
         s.faultRoute = "/login";
         s.fault.trickleMs = 100;
       }),
       "Error accessing @/: the transfer was too slow: fewer than 1024 bytes in the last 0.6 s", "information",
       QString(), false, 400, {1024, 600}},
      {"model name 34", CloudScript(), "Error model file name: #", "warning",
       Q(kUploadA + "_" + kUploadB.substr(1) + "_0.dat"), true, 5000},
      {"photo name 26", CloudScript(), "Error photo file name: #", "warning", Q(kUploadA) + "-0000001.jpg", false, 5000},
      {"lidar plan", CloudScript(), "Error photo file name: #", "warning", Q(kUploadA) + "-color.png", false, 5000},
  };
  // One window for all cases (a window costs about a second under the
  // sanitizers); the account lacks B for the cases about its upload reply.
  UploadEditor held({kUploadA, kUploadB}, {kUploadA, kUploadB});
  UploadEditor lacking({kUploadA, kUploadB}, {kUploadA});
  for (UploadEditor* e : {&held, &lacking}) e->TypicalTour();
  for (const Case& c : cases) {
    // A scripted upload reply has an effect only when a panorama must be sent, so those cases run
    // on the account without B.
    UploadEditor& e = c.script.upload.empty() ? held : lacking;
    const int before = e.messages();
    Access::Upload(*e.window).timeoutMs = c.timeoutMs;
    Access::Upload(*e.window).rate = c.rate;
    TagLinkPhoto& photo = e.doc().Panorama(0)->photos[0];
    // A reference into the tour: assigning to path changes the link or the photo itself.
    QString& path = c.model ? e.doc().Link(0)->modelPath0 : photo.src;
    // A copy, kept so that the file and the tour can be put back after the case.
    const QString original = path;
    if (!c.fileName.isEmpty()) {
      // The file is renamed on disk as well, so it still exists under the new path and its name is
      // the only thing wrong. The bad model name has 34 characters instead of 35, the bad photo
      // name 26 instead of 27.
      ASSERT_TRUE(QFile::rename(original, e.workDir + c.fileName));
      path = e.workDir + c.fileName;
      // For the plan case the picture moves from A's photo to B's plan_src, so the name check has
      // to cover plans too. The photo takes B's former plan_src in exchange.
      if (c.fileName.endsWith(".png")) std::swap(e.doc().Panorama(1)->plan_src, photo.src);
    }
    e.cloud.Script(c.script);
    // The log runs on across the cases; entries before this mark belong to earlier runs and are
    // skipped below.
    const size_t sent = e.cloud.Server().RequestCount();
    ASSERT_TRUE(e.Run()) << c.name;
    EXPECT_EQ(e.last().text, Q(c.message).replace("@", Q(e.base())).replace("#", c.fileName)) << c.name;
    EXPECT_EQ(e.last().kind, c.kind) << c.name;
    EXPECT_EQ(e.messages(), before + 1) << c.name;
    EXPECT_TRUE(e.window->isEnabled() && e.dialog->isEnabled() && e.dialog->isVisible()) << c.name;
    // A failed run also resets the bar and keeps the album name, so the user can press Upload
    // again without typing it anew.
    EXPECT_EQ(e.form().progressUpload->value(), 0) << c.name;
    EXPECT_EQ(e.form().lineAlbumName->text(), QString::fromUtf8(kAlbum));
    if (!c.fileName.isEmpty()) {
      // The wrong name must be noticed before that kind of file is sent. Earlier requests of the
      // chain are allowed.
      size_t fileRequests = 0;
      const auto log = e.cloud.Server().Log();
      for (size_t k = sent; k < log.size(); ++k)
        fileRequests += log[k].path == (c.model ? "/upload_linkmodel" : "/upload_linkphoto");
      EXPECT_EQ(fileRequests, 0u) << c.name;
      // path refers to photo.src, so the swap has to be undone first; otherwise the rename below
      // would start from the wrong name.
      if (c.fileName.endsWith(".png")) std::swap(e.doc().Panorama(1)->plan_src, photo.src);
      ASSERT_TRUE(QFile::rename(path, original));
      path = original;
    }
    e.ExpectNoSecretShown();
  }
}

TEST(Upload, AMissingFileStopsTheChainAndATourWithoutLinksStillSendsItsPhotos) {
  UploadEditor e({kUploadA}, {});
  TagLinkPhoto photo;
  photo.src = e.WorkFile(Q(kUploadA) + "-00000002.jpg", "photo");
  e.doc().Panorama(0)->photos.push_back(photo);
  const QString pano = e.doc().Panorama(0)->path;
  // The account lacks this panorama, so the chain needs the file, and its absence shows only when
  // the upload step opens it.
  ASSERT_TRUE(QFile::remove(pano));
  ASSERT_TRUE(e.Run());
  EXPECT_EQ(e.last().text, "File " + pano + " open failed!");
  EXPECT_EQ(e.last().kind, "warning");
  EXPECT_TRUE(e.window->isEnabled());
  EXPECT_EQ(e.Count("/upload"), 0u);

  // Writes the file again at the same path, so the same editor can run a second time, now to the
  // end.
  ASSERT_EQ(e.Pano(Q(kUploadA) + ".pno", kUploadA), pano);
  ASSERT_TRUE(e.Run());
  EXPECT_EQ(e.last().text, "Uploading completed!");
  EXPECT_EQ(e.Count("/upload"), 1u);
  // The tour has one panorama and no link, so the chain must go from the hot spots to the photo
  // without waiting for a link request.
  EXPECT_EQ(e.cloud.Paths().back(), "/upload_linkphoto");
  EXPECT_EQ(e.Count("/add_panolink"), 0u);
}

TEST(Upload, ReQueriesAfterAnUploadStopAtTheirLimit) {
  UploadEditor e({kUploadA}, {});
  // The first query after the upload is not counted as a repeat: a limit of 1 allows two list
  // requests after /upload. The script would list the panorama later than that, so the limit ends
  // the run.
  Access::Upload(*e.window).requeryLimit = 1;
  CloudScript script;
  script.listedAfter = 5;
  e.cloud.Script(script);
  ASSERT_TRUE(e.Run());
  EXPECT_EQ(e.last().text, "The service does not list the uploaded panorama");
  EXPECT_EQ(e.cloud.Paths(), std::vector<std::string>({"/login", "/get_pano_list", "/upload", "/get_pano_list",
                                                       "/get_pano_list"}));
  EXPECT_TRUE(e.window->isEnabled());
}

// Closed while it waits to ask for the list again: the wait ends at once,
// nothing more is sent and no message shows.
TEST(Upload, ClosingTheWindowDuringAReQueryWaitSendsNothingMore) {
  UploadEditor e({kUploadA}, {});
  // Both this limit and listedAfter are far out of reach, so the chain is still repeating its
  // query when the window closes.
  Access::Upload(*e.window).requeryLimit = 100;
  CloudScript script;
  script.listedAfter = 1000;
  e.cloud.Script(script);
  std::chrono::steady_clock::time_point closedAt;
  bool closed = false;
  size_t sent = 0;
  int shown = 0;
  QTimer close, watch;
  close.setSingleShot(true);
  QObject::connect(&close, &QTimer::timeout, [&] {
    e.dialogs.answers.push_back(QMessageBox::No);  // the unsaved tour is not kept
    // One more than now, because closing with an unsaved tour asks a question, and that counts as
    // a message.
    shown = e.messages() + 1;
    // Taken just before the close; a request sent after it would make the final count differ.
    sent = e.cloud.Paths().size();
    closedAt = std::chrono::steady_clock::now();
    closed = e.window->close();
  });
  QObject::connect(&watch, &QTimer::timeout, [&] {
    // The first list request comes before the upload and the second after it, so two of them mean
    // that the chain is about to wait or is waiting. The close follows 200 ms later, to fall
    // inside that wait.
    if (e.Count("/get_pano_list") < 2) return;
    watch.stop();
    close.start(200);
  });
  watch.start(5);
  e.form().buttonUpload->click();
  // The close comes inside the wait: this loop looks again only once that
  // wait has returned.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return closed; }, 20000));
  // The time is recorded and not checked, as a loaded machine could stretch it.
  RecordProperty("close_to_wait_end_ms",
                 static_cast<int>(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - closedAt)
                                      .count()));
  // The condition is never true, so this simply runs the event loop for a second, in which a
  // surviving timer could still send something.
  testsupport::WaitUntil([] { return false; }, 1000);  // past the rest of the wait
  EXPECT_EQ(e.cloud.Paths().size(), sent);
  EXPECT_EQ(e.messages(), shown);  // the question about the unsaved tour
}

// The wait between re-queries ends when the window closes, not when its time
// is up: a wait of 20 s closed 50 ms in.
TEST(Upload, AWaitBetweenReQueriesEndsWhenTheWindowCloses) {
  Editor e;
  // The timer can fire only while the wait runs the event loop, so a wait that blocked the thread
  // would last its full 20 s and fail the limit below.
  QTimer::singleShot(50, [&] { e.window->close(); });
  const auto start = std::chrono::steady_clock::now();
  Access::UploadWait(*e.window, 20000);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(ms, 10000);  // 50 ms, and room for a loaded machine
}

// Closed while a request is on its way: its reply, when it comes, starts
// nothing and shows nothing.
TEST(Upload, AReplyThatArrivesAfterTheWindowClosedIsDropped) {
  UploadEditor e({kUploadA}, {});
  CloudScript script;
  script.faultRoute = "/login";
  script.fault.hold = true;
  e.cloud.Script(script);
  e.form().buttonUpload->click();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return e.Count("/login") == 1; }, 10000));
  e.dialogs.answers.push_back(QMessageBox::No);  // the unsaved tour is not kept
  const int shown = e.messages() + 1;
  ASSERT_TRUE(e.window->close());
  // Released only after the close has succeeded, so the reply surely finds a closed window.
  e.cloud.Server().Release();
  // Once the login's reply has come and gone.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return e.window->findChildren<QNetworkReply*>().isEmpty(); }, 10000));
  EXPECT_EQ(e.cloud.Paths(), std::vector<std::string>({"/login"}));
  EXPECT_EQ(e.messages(), shown);  // the question about the unsaved tour
}

TEST(Upload, EntriesAreCheckedInOrderBeforeAnythingIsSent) {
  // The longest album name that is accepted; a case below adds one character, making 257, and is
  // refused.
  const QString cjk = QString(256, QChar(0x4E2D));
  struct Case {
    QString email, password, album;
    const char* message;  // the first failing check; "Incorrect email" when all pass
  };
  // The limits are tried from both sides. The last part of the email has 2 to 4 letters: "cd" and
  // "ghij" pass, "c" and "cdefg" fail. A password needs a letter, a digit and at least 7
  // characters: "abc1234" passes, "abc123" fails. The last case breaks all three entries and must
  // name the email, which is checked first.
  const Case cases[] = {
      {"a@b.cd", "abc1234", "x", "Incorrect email"},
      {"a.b-c_d@e-f.ghij", "1234567a", cjk, "Incorrect email"},
      {"a@b.c", "abc1234", "x", "Invalid Email!"},
      {"a@b.cdefg", "abc1234", "x", "Invalid Email!"},
      {"a b@c.de", "abc1234", "x", "Invalid Email!"},
      {"", "abc1234", "x", "Invalid Email!"},
      {"a@b.cd", "abcdefg", "x", "Invalid Password!"},
      {"a@b.cd", "1234567", "x", "Invalid Password!"},
      {"a@b.cd", "abc123", "x", "Invalid Password!"},
      {"a@b.cd", "abc1234", cjk + QChar(0x4E2D), "Invalid Album Name!"},
      {"a@b.cd", "abc1234", "", "Invalid Album Name!"},
      {"a@b.cd", "abc1234", "a-b", "Invalid Album Name!"},
      {"a@b.cd", "abc1234", QString(QChar(0x9FA6)), "Invalid Album Name!"},
      {"bad", "x", "", "Invalid Email!"},
  };
  UploadEditor e({kUploadA}, {kUploadA});
  for (const Case& c : cases) {
    e.form().lineAccount->setText(c.email);
    e.form().linePw->setText(c.password);
    e.form().lineAlbumName->setText(c.album);
    const size_t logins = e.Count("/login");
    const int before = e.messages();
    ASSERT_TRUE(e.Run()) << c.email.toStdString() << " " << c.password.toStdString();
    EXPECT_EQ(e.messages(), before + 1);
    EXPECT_EQ(e.last().text, c.message) << c.email.toStdString() << " " << c.password.toStdString();
    // Entries that pass reach the service, which does not know these emails, so "Incorrect email"
    // comes with one more login. A failed check sends none.
    EXPECT_EQ(e.Count("/login"), logins + (std::string(c.message) == "Incorrect email" ? 1 : 0));
  }
}

TEST(Upload, APlainHttpAddressOfAnotherHostIsRefused) {
  UploadEditor e({kUploadA}, {kUploadA});
  Access::Upload(*e.window).address = "http://cloud.example.com";
  ASSERT_TRUE(e.Run());
  EXPECT_EQ(e.last().text, "The upload service address must use HTTPS");
  // A refusal before the first request must also give the button back, so that the press can be
  // repeated.
  EXPECT_TRUE(e.form().buttonUpload->isEnabled());
  EXPECT_EQ(e.cloud.Paths().size(), 0u);
}

TEST(Upload, TheCommandOpensOneDialogThatCancelHides) {
  Editor empty;
  empty.window->UploadConfigure();
  // Without panoramas the command stops at its message and creates no dialog.
  EXPECT_EQ(Access::UploadDialog(*empty.window), nullptr);
  ASSERT_EQ(empty.messages(), 1);
  EXPECT_EQ(empty.dialogs.shown.back().text, "Please add panoramas first!");
  EXPECT_EQ(empty.dialogs.shown.back().title, "Upload Panorama Roaming");

  UploadEditor e({kUploadA}, {kUploadA});
  ASSERT_TRUE(testsupport::WaitUntil([&] { return e.dialog->isVisible(); }, 2000));
  EXPECT_EQ(e.form().linePw->echoMode(), QLineEdit::Password);
  testsupport::SaveScreenshot(*e.dialog, "upload_dialog");
  e.form().buttonCancel->click();
  EXPECT_FALSE(e.dialog->isVisible());
  e.window->UploadConfigure();
  // The same object is shown again: Cancel hides the dialog and does not destroy it, so the typed
  // account is still there.
  EXPECT_EQ(Access::UploadDialog(*e.window), e.dialog);
  EXPECT_TRUE(e.dialog->isVisible());
  EXPECT_EQ(e.form().lineAccount->text(), Q(kEmail));
  // Opening, cancelling and reopening the dialog contact the service not once; that takes a press
  // of Upload.
  EXPECT_EQ(e.cloud.Paths().size(), 0u);
}

TEST(Upload, SettingsAreReadAtStart) {
  Editor e;
  {
    // The inner block ends before Init is called, because the QSettings destructor writes pending
    // values to the file. Without it Init could read a file that lacks them.
    QSettings ini(e.appDir + "QuillanePC.ini", QSettings::IniFormat);
    ini.setValue("upload/address", "https://cloud.example.com");
    ini.setValue("upload/timeout_ms", 1234);
    ini.setValue("upload/requery_limit", 7);
    ini.setValue("upload/rate_min_bytes", 2048);
    ini.setValue("upload/rate_window_ms", 4000);
  }
  // Init is run now that the file exists, so the values checked below are those it has read from
  // the application folder.
  e.window->Init(e.appDir, e.workDir, e.outDir, e.viewer);
  const UploadSettings& s = Access::Upload(*e.window);
  EXPECT_EQ(s.address, "https://cloud.example.com");
  EXPECT_EQ(s.timeoutMs, 1234);
  EXPECT_EQ(s.requeryLimit, 7);
  EXPECT_EQ(s.rate.minBytes, 2048);
  EXPECT_EQ(s.rate.windowMs, 4000);
}

}  // namespace
