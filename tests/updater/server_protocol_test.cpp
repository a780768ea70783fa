/*
 * Checks UpdateServerRequest against a local ServerFixture, whose Start and Url give a base URL
 * and whose Requests records each request path received. It also checks the static Parse functions
 * on canned HTTPResponse bodies, and the cause strings and log lines left by failures. Faults are
 * set per operation through f.server->SetFault, or with "*" for every operation, before the calls
 * they should affect. Build lists are sorted newest first.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "support/LogCapture.h"
#include "support/LoopbackServer.h"
#include "support/ServerFixture.h"
#include "updater/HTTPRequest.h"
#include "updater/UpdateServerRequest.h"
#include "updater/base64.h"

using updatesim::Fault;
using Clock = std::chrono::steady_clock;

namespace {

// Always status 200, so each parse test depends only on the body text.
HTTPResponse reply(const std::string& body) { return HTTPResponse("http://127.0.0.1/cgi/u", 200, body); }

}  // namespace

TEST(UpdateServerRequest, RequestsGoOutExactlyAsSpecified) {
  ServerFixture f;
  f.Start();
  const std::string u = f.Url();
  std::string build, tag, payload, token;
  BuildMap builds;
  uint32_t serial = 0, recovery = 0;
  const uint32_t fp[4] = {0x0A0B0C0D, 0x11223344, 0x55667788, 0x99AABBCC};
  EXPECT_TRUE(UpdateServerRequest::ping(u.c_str()));
  EXPECT_TRUE(UpdateServerRequest::QueryBuild(kShuttle, build, tag, u.c_str()));
  // The tag comes from the QueryBuild call above, so these calls must run in this order; the
  // trailing true appears as no_cal=true in the query.
  EXPECT_TRUE(UpdateServerRequest::GetBuild(kShuttle, tag.c_str(), "1200", payload, u.c_str(), true));
  EXPECT_TRUE(UpdateServerRequest::GetBuildList(kShuttle, builds, u.c_str()));
  EXPECT_TRUE(UpdateServerRequest::GetRecoveryInfo(fp, &serial, &recovery, u.c_str()));
  EXPECT_TRUE(UpdateServerRequest::GetDeviceJWT(kShuttle, token, u.c_str()));
  // Each path lists its keys in alphabetical order and ends with '&'. The serial is eight
  // upper-case hex digits, and the four fingerprint words are joined by %20, an encoded space.
  const std::vector<std::string> expected = {
      "/cgi/u?op=hi&rv=2&",
      "/cgi/u?op=qu&sn=40F5849A&",
      "/cgi/u?bld=1200&fw=shuttle&no_cal=true&op=bird&sn=40F5849A&",
      "/cgi/u?op=builds&sn=40F5849A&",
      "/cgi/u?brief=true&fp=0A0B0C0D%2011223344%2055667788%2099AABBCC&op=fix&",
      "/cgi/u?json=false&op=ent_jwt&sn=40F5849A&",
  };
  EXPECT_EQ(f.Requests(), expected);
  EXPECT_EQ(build, "1300");
  EXPECT_EQ(tag, "shuttle");
  EXPECT_EQ(builds, (BuildMap{{"1200", "2.10.3"}, {"1300", "2.11.0"}}));
  EXPECT_EQ(serial, kShuttle);
  EXPECT_EQ(recovery, 1300u);
  // A token passes only with three dot-separated parts, so exactly two dots.
  EXPECT_EQ(std::count(token.begin(), token.end(), '.'), 2);
  size_t size = 0;
  // The payload arrives as base64 text; the decoded buffer is released with std::free.
  uint8_t* bytes = base64_decode(payload.data(), payload.size(), &size);
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(std::memcmp(bytes, "bird", 4), 0);
  std::free(bytes);
}

TEST(UpdateServerRequest, FailuresAreLoggedAndLeaveOutputsAlone) {
  ServerFixture f;
  f.Start();
  const std::string u = f.Url();
  LogCapture log(DEBUG_ServerComm);
  f.server->SetFault("*", Fault::Status500);
  std::string build = "keep", tag = "keep", token = "keep";
  EXPECT_FALSE(UpdateServerRequest::ping(u.c_str()));
  // A status failure is logged with the operation name, the status and the body in brackets.
  EXPECT_TRUE(log.contains("PING ==> [500] [internal server error\n]\n"));
  EXPECT_FALSE(UpdateServerRequest::QueryBuild(kShuttle, build, tag, u.c_str()));
  EXPECT_TRUE(log.contains("QueryBuild ==> [500] [internal server error\n]\n"));
  EXPECT_EQ(build, "keep");

  // NotOk answers 200 but with a first line other than "ok"; the log then names the full URL that
  // failed.
  f.server->SetFault("*", Fault::NotOk);
  EXPECT_FALSE(UpdateServerRequest::GetDeviceJWT(kShuttle, token, u.c_str()));
  EXPECT_TRUE(log.contains("ServerCommClass: GetDeviceJWT failed [" + u + "?json=false&op=ent_jwt&sn=40F5849A&]\n"));
  EXPECT_EQ(token, "keep");

  BuildMap builds{{"stale", "1.0.0"}};
  EXPECT_FALSE(UpdateServerRequest::GetBuildList(kShuttle, builds, u.c_str()));
  EXPECT_TRUE(builds.empty());  // emptied before the request

  const std::string closed = "http://127.0.0.1:" + std::to_string(UnusedLoopbackPort()) + "/cgi/u";
  EXPECT_FALSE(UpdateServerRequest::ping(closed.c_str()));
  EXPECT_TRUE(log.contains("ping ==> [Couldn't connect to server]\n"));
}

TEST(UpdateServerReplies, PingAndQueryBuild) {
  std::string build = "old", tag = "old";
  HTTPResponse okay = reply("okay");
  // "okay" counts as success, yet it carries no build lines to read.
  EXPECT_TRUE(UpdateServerRequest::ParseQueryBuild(okay, build, tag));
  EXPECT_EQ(build, "old");  // missing lines leave the outputs as they were
  HTTPResponse full = reply("ok\n1234\nshuttle-fw\r\n");
  EXPECT_TRUE(UpdateServerRequest::ParseQueryBuild(full, build, tag));
  EXPECT_EQ(build, "1234");
  EXPECT_EQ(tag, "shuttle-fw");
  HTTPResponse error = reply("error");
  EXPECT_FALSE(UpdateServerRequest::ParseQueryBuild(error, build, tag));
}

TEST(UpdateServerReplies, BuildPayloadAndBuildList) {
  std::string payload = "old";
  HTTPResponse none = reply("ok\n");
  // A bare "ok" succeeds and clears the payload to "".
  EXPECT_TRUE(UpdateServerRequest::ParseGetBuild(none, payload));
  EXPECT_EQ(payload, "");
  // Blank lines are skipped and only the first non-empty line is taken as the payload.
  HTTPResponse data = reply("ok\n\n\nYmlyZA==\nignored\n");
  EXPECT_TRUE(UpdateServerRequest::ParseGetBuild(data, payload));
  EXPECT_EQ(payload, "YmlyZA==");

  BuildMap builds;
  // Traced: "ab" and ";2.0.0" are dropped, "1300" alone maps to an empty version, and the later
  // "1200;9.9.9" does not replace the first 1200. "1400;1.0.0;extra" keeps its second field, and
  // the \r is stripped from 1500's line.
  HTTPResponse list = reply("ok\n1200;1.2.3\nab\n1300\n1200;9.9.9\n;2.0.0\n1400;1.0.0;extra\r\n1500;3.1.4\r\n");
  EXPECT_TRUE(UpdateServerRequest::ParseGetBuildList(list, builds));
  EXPECT_EQ(builds, (BuildMap{{"1200", "1.2.3"}, {"1300", ""}, {"1400", "1.0.0"}, {"1500", "3.1.4"}}));
}

TEST(UpdateServerReplies, RecoveryInfoNeedsBothNumbers) {
  uint32_t serial = 7, build = 7;
  // The serial is read as hex without a prefix (00ABCDEF gives 0xABCDEF), while "0x10" gives 16.
  HTTPResponse good = reply("ok\n00ABCDEF\n0x10\n");
  EXPECT_TRUE(UpdateServerRequest::ParseGetRecoveryInfo(good, &serial, &build));
  EXPECT_EQ(serial, 0xABCDEFu);
  EXPECT_EQ(build, 16u);
  // The cases, in order: no build line, a serial that is not hex, trailing letters after the
  // build, a serial wider than 32 bits, and no lines at all; each fails with neither output
  // written.
  for (const char* bad : {"ok\n00ABCDEF\n", "ok\nXYZ\n12\n", "ok\n00ABCDEF\n12abc\n", "ok\n1FFFFFFFF\n1\n", "ok\n"}) {
    serial = 7;
    build = 7;
    HTTPResponse r = reply(bad);
    EXPECT_FALSE(UpdateServerRequest::ParseGetRecoveryInfo(r, &serial, &build)) << bad;
    EXPECT_EQ(serial, 7u) << bad;
    EXPECT_EQ(build, 7u) << bad;
  }
  // "010" reads as octal 8, so the build number follows C base-detection rules, while the serial
  // stays hex.
  HTTPResponse octal = reply("ok\nabc\r\n010\r\n");
  EXPECT_TRUE(UpdateServerRequest::ParseGetRecoveryInfo(octal, &serial, &build));
  EXPECT_EQ(serial, 0xABCu);
  EXPECT_EQ(build, 8u);
}

TEST(UpdateServerReplies, DeviceTokenMustBeWellFormed) {
  // Only the first case passes; one-character parts, two or four parts, and an empty part are all
  // refused, and the token is then left as it was.
  struct { const char* body; bool ok; const char* token; } cases[] = {
      {"ok\naa.bb.cc\r\n", true, "aa.bb.cc"},
      {"ok\na.b.c\n", false, "keep"},
      {"ok\naa.bb\n", false, "keep"},
      {"ok\naa.bb.cc.dd\n", false, "keep"},
      {"ok\naa..cc\n", false, "keep"},
      {"ok\n", false, "keep"},
  };
  for (const auto& c : cases) {
    std::string token = "keep";
    HTTPResponse r = reply(c.body);
    EXPECT_EQ(UpdateServerRequest::ParseGetDeviceJWT(r, token), c.ok) << c.body;
    EXPECT_EQ(token, c.token) << c.body;
  }
}

TEST(UpdateServerRequest, SortsNewestFirst) {
  // Versions compare field by field as numbers, so 1.10.0 outranks 1.2.10, which outranks 1.2.3.
  const BuildList sorted = UpdateServerRequest::SortBuildsByVersion({{"a", "1.2.3"}, {"b", "1.10.0"}, {"c", "1.2.10"}});
  EXPECT_EQ(sorted, (BuildList{{"b", "1.10.0"}, {"c", "1.2.10"}, {"a", "1.2.3"}}));
}

// Each request's cause travels with it: requests failing differently on several threads at once
// (the server answers them together) each get their own, and a success leaves the cause alone.
TEST(UpdateServerRequest, EachRequestReportsItsOwnCause) {
  ServerFixture f;
  f.Start();
  const std::string u = f.Url();
  constexpr uint32_t kHeddle = 0x2181F0EE;
  f.server->SetFault("qu", kShuttle, Fault::Status500);
  f.server->SetFault("qu", kHeddle, Fault::NotOk);
  // The server holds "qu" requests until two have arrived, so both threads are answered while the
  // other is still open.
  f.server->SetGather("qu", 2);
  // Repeated rounds give any mixing of the two causes more than one chance to show.
  for (int round = 0; round < 5; ++round) {
    std::string shuttle, heddle;
    std::thread other([&] {
      std::string build, tag;
      EXPECT_FALSE(UpdateServerRequest::QueryBuild(kHeddle, build, tag, u.c_str(), &heddle));
    });
    std::string build, tag;
    EXPECT_FALSE(UpdateServerRequest::QueryBuild(kShuttle, build, tag, u.c_str(), &shuttle));
    other.join();
    EXPECT_EQ(shuttle, "HTTP 500 Internal Server Error");
    EXPECT_EQ(heddle, "the server answered \"error: refused\" instead of \"ok\"");
  }
  std::string cause = "untouched";
  EXPECT_TRUE(UpdateServerRequest::ping(u.c_str(), &cause));
  EXPECT_EQ(cause, "untouched");
}

// What a cause says for each way a reply can fail, always in printable text.
TEST(UpdateServerRequest, CausesSayWhatWentWrong) {
  ServerFixture f;
  f.Start();
  const std::string u = f.Url();
  std::string cause;
  BuildMap builds;
  // LongList sends a body past the 65536-byte limit, so the read stops with that cause.
  f.server->SetFault("builds", Fault::LongList);
  EXPECT_FALSE(UpdateServerRequest::GetBuildList(kShuttle, builds, u.c_str(), &cause));
  EXPECT_EQ(cause, "Response body larger than 65536 bytes");
  EXPECT_TRUE(builds.empty()) << "nothing of a list that failed part-way";
  f.server->SetFault("builds", Fault::None);
  // With the fault cleared, the same map fills again from a fresh reply.
  EXPECT_TRUE(UpdateServerRequest::GetBuildList(kShuttle, builds, u.c_str(), &cause));
  EXPECT_EQ(builds.size(), 2u);

  std::string token;
  // The reply says "ok" but has no token line after it.
  f.server->SetFault("ent_jwt", Fault::MissingLines);
  EXPECT_FALSE(UpdateServerRequest::GetDeviceJWT(kShuttle, token, u.c_str(), &cause));
  EXPECT_EQ(cause, "the server's answer holds no token");
  uint32_t serial = 0, build = 0;
  // These fingerprint words are unknown to the fixture, which refuses them.
  const uint32_t unknown[4] = {1, 2, 3, 4};
  EXPECT_FALSE(UpdateServerRequest::GetRecoveryInfo(unknown, &serial, &build, u.c_str(), &cause));
  EXPECT_EQ(cause, "the server answered \"error: unknown fingerprint\" instead of \"ok\"");
  // The scheme is rejected by name before any connection is tried.
  EXPECT_FALSE(UpdateServerRequest::ping("gopher://127.0.0.1/", &cause));
  EXPECT_EQ(cause, "the URL's scheme \"gopher\" is not http or https");
}

// A firmware tag the server names is sent back percent-encoded, so it cannot add keys to the
// query or end it; the stand-in takes only a query written so.
TEST(UpdateServerRequest, TheServersFirmwareTagIsEncodedInTheNextQuery) {
  ServerFixture f;
  // '&', '=' and '#' would start a new key or a fragment if the tag were put into the query
  // unencoded.
  const std::string tag = "&op=x&bld=9#frag";
  f.catalogue.devices[kShuttle].firmware = tag;
  f.Start();
  const std::string u = f.Url();
  std::string build, received, payload, cause;
  ASSERT_TRUE(UpdateServerRequest::QueryBuild(kShuttle, build, received, u.c_str(), &cause)) << cause;
  EXPECT_EQ(received, tag);
  EXPECT_TRUE(UpdateServerRequest::GetBuild(kShuttle, received.c_str(), "1300", payload, u.c_str(), false, &cause))
      << cause;
  EXPECT_GT(payload.size(), 1000u);
  // Each reserved character is percent-encoded (& as %26, = as %3D, # as %23), so "fw" stays one
  // value.
  EXPECT_EQ(f.Requests().back(), "/cgi/u?bld=1300&fw=%26op%3Dx%26bld%3D9%23frag&no_cal=false&op=bird&sn=40F5849A&");
  EXPECT_EQ(f.server->MalformedRequests(), 0u);
}
