// The failure texts of the service clients, for replies cut as a user meets
// them against a peer on 127.0.0.1: each names the rule that cut it.
#include <gtest/gtest.h>

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>

#include <string>

#include "apps/shared/ReplyLimits.h"
#include "apps/shared/ServiceReply.h"
#include "apps/shared/tests/NetworkTestApp.h"
#include "tests/support/ScriptedHttpServer.h"

namespace {

using testsupport::ScriptedReply;

// Each case has a peer and a network manager of its own, runs one request in an event loop until
// it finishes, and then asks for the failure text twice: with status 0 and with status 500.
TEST(ServiceReply, EachCutNamesTheRuleThatCutIt) {
  sharedtest::NetworkTestApp();
  ScriptedReply silent;
  silent.noAnswer = true;
  ScriptedReply trickle;
  trickle.body = std::string(4096, 't');
  trickle.trickleMs = 50;
  // With no length announced, only the size cap can end this reply; a body running past an
  // announced length would be cut as too large as well.
  ScriptedReply endless;
  endless.announcedLength = ScriptedReply::kNoLength;
  endless.endless = true;
  struct Case {
    const char* name;
    ScriptedReply reply;
    int transferTimeoutMs;    // Qt's time-out without data; 0 none
    replylimits::Bounds bounds;
    int cancelAfterMs;        // > 0: the user cancels then; with userMark through replylimits
    bool userMark;
    std::string text;
  };
  // A minBytes and windowMs of 0 switch the rate floor off, so that a case meets only the rule it
  // is about.
  const auto bounds = [](qint64 minBytes, qint64 windowMs, int timeoutMs) {
    replylimits::Bounds b;
    b.maxBytes = 1 << 20;
    b.rate = RateFloor{minBytes, windowMs};
    b.timeoutMs = timeoutMs;
    return b;
  };
  // The texts give milliseconds as seconds: a window of 600 reads "0.6 s". Qt's transfer time-out
  // ends a reply as an abort does, so the user's cancel at 200 ms, with 60000 set, needs its mark
  // to be told from a time-out.
  const Case cases[] = {
      {"below the rate floor", trickle, 0, bounds(1024, 600, 0), 0, false,
       "the transfer was too slow: fewer than 1024 bytes in the last 0.6 s"},
      {"no data within the transfer time-out", silent, 400, bounds(0, 0, 0), 0, false,
       "the request timed out: no data for 0.4 s"},
      {"the whole exchange past its time", silent, 0, bounds(0, 0, 500), 0, false,
       "the request timed out: it took longer than 0.5 s"},
      {"cancelled by the user, with a time-out set", silent, 60000, bounds(0, 0, 0), 200, true,
       "the request was cancelled"},
      {"aborted without any time-out", silent, 0, bounds(0, 0, 0), 200, false, "the request was cancelled"},
      {"past its size cap", endless, 60000, bounds(0, 0, 0), 0, false, "the reply was too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScriptedReply answer = c.reply;
    testsupport::ScriptedHttpServer peer([answer](const testsupport::ScriptedRequest&) { return answer; });
    QNetworkAccessManager network;
    QNetworkRequest request(QUrl(QString("http://127.0.0.1:%1/get_cam_conf").arg(peer.port())));
    request.setTransferTimeout(c.transferTimeoutMs);
    QNetworkReply* reply = network.get(request);
    replylimits::Watch(reply, c.bounds);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // A reply that never finishes fails the assertion below after 20 s instead of hanging the
    // test.
    QTimer::singleShot(20000, &loop, &QEventLoop::quit);
    if (c.cancelAfterMs > 0)
      QTimer::singleShot(c.cancelAfterMs, reply, [reply, &c] { c.userMark ? replylimits::Cancel(reply) : reply->abort(); });
    loop.exec();
    ASSERT_TRUE(reply->isFinished());
    // Status 0 stands for no HTTP answer, which leaves the text to how the reply ended.
    EXPECT_EQ(servicereply::FailureText(0, reply).toStdString(), c.text);
    // An answer of the service stays its status.
    EXPECT_EQ(servicereply::FailureText(500, reply).toStdString(), "HTTP status 500");
    delete reply;
  }
}

}  // namespace
