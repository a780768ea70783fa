/*
 * Runs HTTPRequest against local servers and raw loopback peers, checking how URLs are built and
 * percent-encoded, how status and body come back, which schemes are refused and how certificates
 * are checked. It also checks the limits that end stalled, slow or oversized replies in bounded
 * time and name the limit that was hit. Faults are set per operation on the fixture's server, or
 * come from peers on threads of their own that send exactly the bytes a case needs. One test sets
 * limits through SetLimitsForTesting and puts the saved ones back at its end.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>

#include "support/HostileServer.h"
#include "support/LogCapture.h"
#include "support/LoopbackServer.h"
#include "support/ServerFixture.h"
#include "updater/HTTPRequest.h"

using updatesim::Fault;
using Clock = std::chrono::steady_clock;

// Parameters come out sorted by key whatever order they are given in, and each pair ends with "&";
// with no parameters the base URL is returned without "?".
TEST(HTTPRequest, BuildsTheQueryInKeyOrderWithATrailingAmpersand) {
  EXPECT_EQ(HTTPRequest::BuildURL("http://h/cgi/u", {}), "http://h/cgi/u");
  EXPECT_EQ(HTTPRequest::BuildURL("U", {{"sn", "1"}, {"op", "qu"}}), "U?op=qu&sn=1&");
  EXPECT_EQ(HTTPRequest::BuildURL("U", {{"op", "hi"}, {"rv", "2"}}), "U?op=hi&rv=2&");
}

TEST(HTTPRequest, AnswersStatusAndBodyOrThrows) {
  ServerFixture f;
  f.Start();
  // Captures the DEBUG_ServerComm channel, so the request line and each received run can be
  // checked.
  LogCapture log(DEBUG_ServerComm);
  HTTPResponse ok = HTTPRequest::GET(f.Url().c_str(), {{"op", "hi"}, {"rv", "2"}});
  EXPECT_EQ(ok.get_status(), 200);
  EXPECT_STREQ(ok.get_response(), "ok\n");
  EXPECT_EQ(std::string(ok.get_request()), f.Url() + "?op=hi&rv=2&");
  EXPECT_TRUE(log.contains("GET(" + f.Url() + "?op=hi&rv=2&)\n"));
  // "ok\n" is 3 bytes, so a single run of 3 carried the whole body.
  EXPECT_TRUE(log.contains("rcv_data returns 3\n"));

  // A large body arrives in many runs, concatenated in order.
  HTTPResponse big = HTTPRequest::GET(f.Url().c_str(), {{"op", "bird"}, {"sn", "40F5849A"}, {"fw", "shuttle"},
                                                       {"bld", "1300"}, {"no_cal", "false"}});
  EXPECT_EQ(big.body().substr(0, 3), "ok\n");
  EXPECT_GT(big.body().size(), 50000u);
  const std::string text = log.text();
  size_t runs = 0;
  // Each search restarts one past the last match, so every "rcv_data called" is counted once; more
  // than two means the body came in several runs that body() holds joined.
  for (size_t at = text.find("rcv_data called"); at != std::string::npos; at = text.find("rcv_data called", at + 1)) ++runs;
  EXPECT_GT(runs, 2u);

  const std::string base = "http://127.0.0.1:" + std::to_string(f.server->Port());
  HTTPResponse missing = HTTPRequest::GET((base + "/elsewhere").c_str(), {});
  // A path the server does not serve comes back as a 404 status, not as an exception.
  EXPECT_EQ(missing.get_status(), 404);

  // Nothing listens on this port, so the connection fails and GET throws.
  const std::string closed = "http://127.0.0.1:" + std::to_string(UnusedLoopbackPort()) + "/cgi/u";
  try {
    HTTPRequest::GET(closed.c_str(), {});
    // Reached only if GET returned instead of throwing.
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Couldn't connect to server");
  }
}

namespace {

// Whole requests as the update protocol writes them: the server stand-in refuses anything less.
HTTPParameters whole_request(const std::string& op) {
  if (op == "hi") return {{"op", "hi"}, {"rv", "2"}};
  if (op == "bird") return {{"bld", "1200"}, {"fw", "shuttle"}, {"no_cal", "false"}, {"op", "bird"}, {"sn", "40F5849A"}};
  if (op == "ent_jwt") return {{"json", "false"}, {"op", "ent_jwt"}, {"sn", "40F5849A"}};
  return {{"op", op}, {"sn", "40F5849A"}};
}

}  // namespace

TEST(HTTPRequest, StalledDrippingAndHugeRepliesEndInBoundedTime) {
  ServerFixture f;
  f.Start();
  // The message checked below shows that the body cap is then 1 << 20 = 1048576 bytes.
  ShortLimits limits(1u << 20);
  f.server->SetFault("bird", Fault::Stall);
  f.server->SetFault("builds", Fault::Drip);
  f.server->SetFault("ent_jwt", Fault::Huge);
  for (const char* op : {"bird", "builds", "ent_jwt"}) {
    const auto start = Clock::now();
    // Whatever the fault, GET must throw, and well within 10 seconds.
    EXPECT_THROW(HTTPRequest::GET(f.Url().c_str(), whole_request(op)), std::runtime_error) << op;
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10)) << op;
  }
  try {
    // The Huge fault is asked for again so its message can be checked; it names the 1048576-byte
    // cap set above.
    HTTPRequest::GET(f.Url().c_str(), whole_request("ent_jwt"));
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Response body larger than 1048576 bytes");
  }
}

TEST(HTTPRequest, VerifiesServerCertificates) {
  TempDir tmp;
  const std::string cert = tmp / "cert.pem", key = tmp / "key.pem";
  const ProcessResult made =
      RunProcess({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                  "-days", "1", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"});
  // The test is skipped, not failed, where openssl cannot make the certificate.
  if (made.status != 0) GTEST_SKIP() << "openssl could not make a certificate: " << made.err;
  ServerFixture f;
  updatesim::LocalUpdateServer tls(f.catalogue, cert, key);
  // Without SSL_CERT_FILE the self-signed certificate is not trusted, so the request throws.
  EXPECT_THROW(HTTPRequest::GET(tls.Url().c_str(), whole_request("hi")), std::runtime_error);

  // A private authority is named through SSL_CERT_FILE.
  setenv("SSL_CERT_FILE", cert.c_str(), 1);
  HTTPResponse r = HTTPRequest::GET(tls.Url().c_str(), whole_request("hi"));
  // Unset at once, so later requests are checked against the default authorities.
  unsetenv("SSL_CERT_FILE");
  EXPECT_EQ(r.get_status(), 200);
  EXPECT_EQ(r.body(), "ok\n");
}

TEST(HTTPRequest, ABodyAnnouncedOverTheCapIsRefusedBeforeItIsRead) {
  // The server announces 1 GiB, sends the first line and then waits: a client that started
  // reading would sit there until its speed limit ran out.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  // A zeroed address has port 0, so bind takes any free port; getsockname reads back which one.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  // The peer holds the connection open until the main thread sets this promise after GET, or for
  // at most 20 s.
  std::promise<void> done;
  std::thread peer([listener, finished = done.get_future()] {
    const int connection = accept(listener, nullptr, nullptr);
    if (connection < 0) return;
    char request[2048];
    (void)!read(connection, request, sizeof request);
    // 1073741824 is 1 << 30 bytes, and only "ok\n" of it is ever sent.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\nok\n";
    (void)!write(connection, head.data(), head.size());
    finished.wait_for(std::chrono::seconds(20));
    close(connection);
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/cgi/u";
  const auto start = Clock::now();
  std::string message;
  try {
    HTTPRequest::GET(url.c_str(), {{"op", "bird"}});
  } catch (const std::runtime_error& e) {
    message = e.what();
  }
  const auto took = Clock::now() - start;
  // Released before the join, or the join would wait out the peer's 20 seconds.
  done.set_value();
  peer.join();
  close(listener);
  // 268435456 is 256 MiB, the cap while no limits are set; refusing from the announced length is
  // what keeps this under 5 s.
  EXPECT_EQ(message, "Response body larger than 268435456 bytes");
  EXPECT_LT(took, std::chrono::seconds(5));
}

namespace {

// A peer that answers one request with a 200 head without a length and then `body` bytes of
// "A", and closes.
struct UnannouncedPeer {
  // If any socket step fails, the constructor returns with url empty and no thread, which the test
  // checks.
  explicit UnannouncedPeer(size_t body) {
    listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/cgi/u";
    // The thread uses this object's listener, so the destructor joins it before closing the
    // listener.
    thread = std::thread([this, body] {
      const int connection = accept(listener, nullptr, nullptr);
      if (connection < 0) return;
      char request[2048];
      (void)!read(connection, request, sizeof request);
      // With no Content-Length and Connection: close, the body ends only when the connection
      // closes, so the cap must count bytes as they arrive.
      const std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
      (void)!write(connection, head.data(), head.size());
      const std::string run(64 * 1024, 'A');
      for (size_t sent = 0; sent < body;) {
        // MSG_NOSIGNAL keeps a client that hung up from raising SIGPIPE here; a failed or empty
        // send ends the loop.
        const ssize_t n = send(connection, run.data(), std::min(run.size(), body - sent), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      close(connection);
    });
  }
  ~UnannouncedPeer() {
    if (thread.joinable()) thread.join();
    close(listener);
  }
  int listener = -1;
  std::string url;
  std::thread thread;
};

}  // namespace

// A reader takes a 200 answer's body as it comes, and only that: other answers are kept whole
// for their messages, and the cap counts every byte the reader was given.
TEST(HTTPRequest, AReaderTakesTheBodyOfA200AnswerAndTheCapStillHolds) {
  ServerFixture f;
  f.Start();
  const HTTPParameters bird = whole_request("bird");
  // The same request without a reader gives the whole body to compare the pieces against.
  const std::string whole = HTTPRequest::GET(f.Url().c_str(), bird).body();
  std::string taken;
  size_t pieces = 0;
  const HTTPRequest::BodyReader reader = [&](HTTPResponse&, const char* data, size_t length) {
    taken.append(data, length);
    ++pieces;
  };
  HTTPResponse streamed = HTTPRequest::GET(f.Url().c_str(), bird, reader);
  EXPECT_EQ(streamed.get_status(), 200);
  EXPECT_EQ(taken, whole);
  EXPECT_GT(pieces, 1u);
  // With a reader, body() stays empty: the 200 body went only to the reader.
  EXPECT_EQ(streamed.body(), "");

  taken.clear();
  // A 500 answer does not reach the reader; its words stay in body().
  f.server->SetFault("bird", Fault::Status500);
  HTTPResponse refused = HTTPRequest::GET(f.Url().c_str(), bird, reader);
  EXPECT_EQ(refused.get_status(), 500);
  EXPECT_EQ(refused.body(), "internal server error\n");
  EXPECT_EQ(taken, "");

  ShortLimits limits(1u << 20);
  // 3 MiB arrive with no length against a 1 MiB cap.
  UnannouncedPeer peer(3u << 20);
  ASSERT_FALSE(peer.url.empty());
  taken.clear();
  std::string message;
  try {
    HTTPRequest::GET(peer.url.c_str(), {{"op", "bird"}}, reader);
  } catch (const std::runtime_error& e) {
    message = e.what();
  }
  EXPECT_EQ(message, "Response body larger than 1048576 bytes");
  // The reader was never handed more than the cap.
  EXPECT_LE(taken.size(), 1u << 20);
}

// Query values go out percent-encoded; the plain ones the protocol uses stay byte for byte.
TEST(HTTPRequest, QueryValuesArePercentEncoded) {
  // "&", "=", "#" and the space are encoded, so a value cannot add parameters or a fragment; the
  // keys are still sorted.
  EXPECT_EQ(HTTPRequest::BuildURL("U", {{"fw", "&op=x&bld=9#frag"}, {"sn", "40F5849A"}, {"bld", "1300"},
                                         {"no_cal", "true"}, {"fp", "0A0B0C0D 11223344"}}),
            "U?bld=1300&fp=0A0B0C0D%2011223344&fw=%26op%3Dx%26bld%3D9%23frag&no_cal=true&sn=40F5849A&");
  std::string every;
  // All 256 byte values, NUL included, since std::string holds it.
  for (int c = 0; c < 256; ++c) every += static_cast<char>(c);
  const std::string encoded = HTTPRequest::PercentEncode(every);
  std::string expected;
  for (int c = 0; c < 256; ++c) {
    // Letters, digits and "-._~" stay as they are; every other byte becomes "%" and two uppercase
    // hex digits, so 0x20 gives "%20".
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    char hex[4];
    // hex has room for "%", two digits and the terminating NUL.
    std::snprintf(hex, sizeof hex, "%%%02X", c);
    expected += plain ? std::string(1, static_cast<char>(c)) : std::string(hex);
  }
  EXPECT_EQ(encoded, expected);
}

TEST(HTTPRequest, OnlyHttpAndHttpsAreAsked) {
  // The scheme comes out lowercased; without one, as with an address and port, an empty string or
  // a name holding a control character, http is assumed.
  struct { const char* url; const char* scheme; } cases[] = {
      {"http://h/cgi/u", "http"},       {"HTTPS://h/cgi/u", "https"},  {"127.0.0.1:8080/cgi/u", "http"},
      {"localhost:8080", "http"},       {"file:///etc/hostname", "file"}, {"FILE:/etc/hostname", "file"},
      {"gopher://h/", "gopher"},        {"dict://h:2628/d:x", "dict"}, {"a+b.c-d://h", "a+b.c-d"},
      {"", "http"},                     {"x\x1b://h", "http"},
  };
  for (const auto& c : cases) EXPECT_EQ(HTTPRequest::SchemeOf(c.url), c.scheme) << c.url;
  // SchemeOf names these schemes, but GET refuses them with a message that quotes the scheme.
  for (const char* url : {"file:///etc/hostname", "gopher://127.0.0.1:1/", "dict://127.0.0.1:1/"}) {
    try {
      HTTPRequest::GET(url, {{"op", "hi"}});
      ADD_FAILURE() << url;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "the URL's scheme \"" + HTTPRequest::SchemeOf(url) + "\" is not http or https");
    }
  }
}

// Which limit a request ran into is named: a reply's deadline, a build's throughput floor.
TEST(HTTPRequest, AReplyHasADeadlineAndABuildAFloor) {
  ServerFixture f;
  f.Start();
  // A 1.5 s reply deadline and a 1 s low-speed window, short enough for the four faulted cases to
  // end quickly.
  HTTPRequest::Limits limits;
  limits.replyTimeoutMs = 1500;
  limits.lowSpeedTimeSeconds = 1;
  const HTTPRequest::Limits saved = HTTPRequest::GetLimits();
  HTTPRequest::SetLimitsForTesting(limits);
  // A Reply is held to its deadline and a Build to its throughput floor, and under either fault
  // the message names the limit that the kind of request ran into.
  struct { HTTPRequest::Expect expect; Fault fault; const char* message; } cases[] = {
      {HTTPRequest::Expect::Reply, Fault::Drip, "the server did not answer in full within 1.5 s"},
      {HTTPRequest::Expect::Reply, Fault::Stall, "the server did not answer in full within 1.5 s"},
      {HTTPRequest::Expect::Build, Fault::Drip, "the download stayed below 1024 bytes a second for 1 s"},
      {HTTPRequest::Expect::Build, Fault::Stall, "the download stayed below 1024 bytes a second for 1 s"},
  };
  for (const auto& c : cases) {
    // Only "builds" is faulted, so "hi" at the end answers normally.
    f.server->SetFault("builds", c.fault);
    HTTPRequest::Options options;
    options.expect = c.expect;
    const auto start = Clock::now();
    std::string message;
    try {
      HTTPRequest::GET(f.Url().c_str(), whole_request("builds"), options);
    } catch (const std::runtime_error& e) {
      message = e.what();
    }
    EXPECT_EQ(message, c.message);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10)) << c.message;
  }
  // An honest reply well within both.
  HTTPRequest::Options reply;
  reply.expect = HTTPRequest::Expect::Reply;
  EXPECT_EQ(HTTPRequest::GET(f.Url().c_str(), whole_request("hi"), reply).get_status(), 200);
  // Puts back the limits saved above, for the tests that follow.
  HTTPRequest::SetLimitsForTesting(saved);
}

// A reply past its cap is refused; a refusal (any other status) past it is that refusal, its
// words cut at the cap; headers past their own cap are refused.
TEST(HTTPRequest, RepliesRefusalsAndHeadersAreCapped) {
  // 3 MiB and one byte, past every cap used here.
  const std::string big((3u << 20) + 1, 'A');
  // The answer is chosen by what the target contains, so the order of the tests matters:
  // "ok-unannounced" also contains "ok", and "refused-unannounced" contains "unannounced".
  HostileServer server([&](const std::string& target) {
    if (target.find("ok-unannounced") != std::string::npos) return HostileServer::Answer::Ok(big, false);
    if (target.find("ok") != std::string::npos) return HostileServer::Answer::Ok(big);
    if (target.find("headers") != std::string::npos)
      return HostileServer::Answer::Raw("HTTP/1.1 200 OK", "X-Long: " + std::string(100000, 'h') + "\r\n", "ok\n");
    // Other targets without "unannounced" get a 404 carrying the big body; the rest get a 404
    // whose end is the connection closing.
    if (target.find("unannounced") == std::string::npos)
      return HostileServer::Answer::Raw("HTTP/1.1 404 Not Found", "", big);
    HostileServer::Answer closing;
    closing.head = "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n";
    closing.body = big;
    return closing;
  });
  HTTPRequest::Options reply;
  reply.expect = HTTPRequest::Expect::Reply;
  for (const char* op : {"ok", "ok-unannounced"}) {
    std::string message;
    try {
      HTTPRequest::GET(server.Url().c_str(), {{"op", op}}, reply);
    } catch (const std::runtime_error& e) {
      message = e.what();
    }
    // A Reply's body cap of 65536 bytes (64 KiB) holds both for the plain answer and for the
    // "ok-unannounced" one.
    EXPECT_EQ(message, "Response body larger than 65536 bytes") << op;
  }
  for (const char* op : {"refused", "refused-unannounced"}) {
    for (const HTTPRequest::Expect expect : {HTTPRequest::Expect::Reply, HTTPRequest::Expect::Build}) {
      HTTPRequest::Options options;
      options.expect = expect;
      // A 404 past the cap is returned, not thrown, with its body cut to at most 64 KiB, for
      // either kind of request.
      const HTTPResponse r = HTTPRequest::GET(server.Url().c_str(), {{"op", op}}, options);
      EXPECT_EQ(r.get_status(), 404) << op;
      EXPECT_LE(r.body().size(), size_t{64} << 10) << op;
    }
  }
  std::string message;
  try {
    HTTPRequest::GET(server.Url().c_str(), {{"op", "headers"}}, reply);
  } catch (const std::runtime_error& e) {
    message = e.what();
  }
  // The 100000-byte header line is past the 65536-byte header cap, so the reply is refused before
  // its body.
  EXPECT_EQ(message, "the server's headers are larger than 65536 bytes");
}
