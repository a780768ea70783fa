// The real program against update servers that are broken or hostile: escape sequences in the
// status line, the headers and the body; a list of megabytes; answers that drip or never come;
// redirects and URLs to other schemes. Whatever the server sends, the terminal, the diagnostic
// log and the JSON document get only printable text, every request ends, and the run says why.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/HostileServer.h"
#include "support/LoopbackServer.h"
#include "support/Process.h"

namespace {

using Answer = HostileServer::Answer;
using Clock = std::chrono::steady_clock;

const std::string kVersion = "Updater (Version: 2.12.1 Feb 11 2026)\n";

// Nothing a terminal could take as a control: printable ASCII, line feeds, and the tabs of the
// program's own formats.
::testing::AssertionResult Printable(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\t' || (c >= 0x20 && c <= 0x7E)) continue;
    return ::testing::AssertionFailure() << "byte " << int(c) << " at " << i << " in: " << text;
  }
  return ::testing::AssertionSuccess();
}

// The ordinary answers, so that a script only names what it spoils.
Answer honest(const std::string& target) {
  if (target.find("op=hi&") != std::string::npos) return Answer::Ok("ok\n");
  if (target.find("op=qu&") != std::string::npos) return Answer::Ok("ok\n1300\nshuttle\n");
  if (target.find("op=builds&") != std::string::npos) return Answer::Ok("ok\n1300;2.11.0\n");
  return Answer::Ok("error: not here\n");
}

struct HostileUpdateServer : testing::Test {
  // The program with the store, the server, the log in a file and its packages for the server.
  ProcessResult run(const std::string& url, std::vector<std::string> args, int timeoutMs = 30000) {
    args.insert(args.begin(), {"-i", store.path(), "-u", url, "-X", "0x20", "-k", log});
    ProcessOptions options;
    options.timeoutMs = timeoutMs;
    return RunUpdater(args, options);
  }
  std::string Log() const { return ReadFile(log); }

  TempDir store;
  const std::string log = store / "server.log";
};

}  // namespace

// Each answer holds escape sequences where a server can put them. The cause line shows them as
// "?" and nothing else of them; the log shows the server's words the same way; --json as well.
TEST_F(HostileUpdateServer, EscapeSequencesReachNoTerminalLogOrDocument) {
  const std::string title = "\x1b]0;owned\x07";
  const std::string red = "\x1b[31m";
  const std::string token = "eyJhbGciOi" + red + ".eyJzbiI6IjQwRjU4NDlBIn0.c2lnbmF0dXJl";
  const auto row = [](const char* build, const char* version) {
    char line[64];
    std::snprintf(line, sizeof line, "%-15.15s\t%-15.15s\n", build, version);
    return std::string(line);
  };
  struct Case {
    const char* what;
    std::vector<std::string> args;
    Answer answer;          // for the op under test
    const char* op;
    int status;
    std::string err;        // exactly, without --json
    std::string out;        // exactly, after the version line
    std::string logged;     // a piece the log must hold
  } cases[] = {
      {"status line and headers",
       {"-B", "-d", "40F5849A"},
       Answer::Raw("HTTP/1.1 404 Not" + title + "Found" + red, "X-Evil: " + red + title + "\r\n",
                   "gone " + red + "\r\n"),
       "op=builds&",
       1,
       "Failed to retrieve builds for 40F5849A\nCause: HTTP 404 Not?]0;owned?Found?[31m\n",
       "No builds found for device [40F5849A]\n",
       // The log keeps the body's line feeds (each line gets its stamp), nothing else of it.
       "GetBuildList ==> [404] [gone ?[31m?\n"},
      {"a refusal's words",
       {"-B", "-d", "40F5849A"},
       Answer::Ok(red + "error" + title + " \x9b" + "2J\r\nmore\n"),
       "op=builds&",
       1,
       "Failed to retrieve builds for 40F5849A\nCause: the server answered \"?[31merror?]0;owned? ?2J\" instead of "
       "\"ok\"\n",
       "No builds found for device [40F5849A]\n",
       "rcv_data called"},
      {"a build list",
       {"-B", "-d", "40F5849A"},
       Answer::Ok("ok\n13" + red + ";2." + red + "0\n"),
       "op=builds&",
       0,
       "",
       "Build List for device [40F5849A]:\n\n" + row("Build", "Version") + row("13?[31m", "2.?[31m0"),
       "GetBuildList processing entry: [13?[31m;2.?[31m0]"},
      {"a token",
       {"-J", "-d", "40F5849A"},
       Answer::Ok("ok\n" + token + "\n"),
       "op=ent_jwt&",
       0,
       "",
       "eyJhbGciOi?[31m.eyJzbiI6IjQwRjU4NDlBIn0.c2lnbmF0dXJl\n",
       "GetDeviceJWT processing entry: [eyJhbG... (" + std::to_string(token.size()) + " characters)]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Answer spoiled = c.answer;
    const std::string op = c.op;
    HostileServer server([&](const std::string& target) {
      return target.find(op) != std::string::npos ? spoiled : honest(target);
    });
    std::remove(log.c_str());
    const ProcessResult r = run(server.Url(), c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, kVersion + c.out);
    const std::string logged = Log();
    EXPECT_TRUE(Printable(logged));
    EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
    // A token is never in the log whole, not even in the pieces the transfer logs.
    EXPECT_EQ(logged.find("eyJzbiI6IjQwRjU4NDlBIn0"), std::string::npos) << logged;

    const ProcessResult j = run(server.Url(), [&] {
      auto args = c.args;
      args.push_back("--json");
      return args;
    }());
    EXPECT_EQ(j.status, c.status);
    EXPECT_TRUE(Printable(j.out));
    EXPECT_TRUE(Printable(j.err));
    // JSON may escape a control as \u001b; the printable rule leaves none to escape.
    EXPECT_EQ(j.out.find("\\u00"), std::string::npos) << j.out;
    const nlohmann::json d = nlohmann::json::parse(j.out);
    const nlohmann::json& part = c.args[0] == "-J" ? d["token"][0] : d["builds"][0];
    if (c.status != 0) {
      const std::string cause = part["cause"].get<std::string>();
      EXPECT_NE(cause.find(c.err.substr(c.err.find("Cause: "), c.err.size() - c.err.find("Cause: ") - 1)),
                std::string::npos)
          << cause;
    }
  }
}

// A status line that is no status line at all (escapes in it, or an answer without one) ends
// the request with a cause that says so, and shows none of its bytes.
TEST_F(HostileUpdateServer, AMalformedStatusLineIsRefused) {
  for (const std::string& head : {std::string("\x1b[31mHTTP/1.1 200 OK\r\n\r\n"),
                                  std::string("HTTP/1.1 2\x1b[3m0 OK\r\n\r\n"),
                                  std::string("ok\n\x1b]0;owned\x07\n")}) {
    SCOPED_TRACE(head);
    HostileServer server([&](const std::string&) {
      Answer a;
      a.head = head;
      return a;
    });
    const ProcessResult r = run(server.Url(), {"-B", "-d", "40F5849A"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Server request failed for " + server.Url() +
                         "\nCause: the server's answer has no valid HTTP status line\n");
    EXPECT_TRUE(Printable(Log()));
  }
}

// A list of 8 MiB of short lines is no reply: the request stops at the reply cap, whether the
// server announced the length or not, and says so.
TEST_F(HostileUpdateServer, ARepliesCapStopsAListOfMegabytes) {
  std::string list = "ok\n";
  for (unsigned build = 1; list.size() < (8u << 20); ++build) list += std::to_string(build) + ";1.0.0\n";
  for (const bool announced : {true, false}) {
    SCOPED_TRACE(announced ? "announced" : "unannounced");
    HostileServer server([&](const std::string& target) {
      return target.find("op=builds&") != std::string::npos ? Answer::Ok(list, announced) : honest(target);
    });
    const ProcessResult r = run(server.Url(), {"-B", "-d", "40F5849A"});
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Failed to retrieve builds for 40F5849A\nCause: Response body larger than 65536 bytes\n");
    EXPECT_EQ(r.out, kVersion + "No builds found for device [40F5849A]\n");
  }
}

// An answer that drips (one byte every half second, which no throughput floor of 1 byte a second
// would ever cut) and one that never comes both end at the deadline, and the cause names it; a
// download that drips or stalls ends at its throughput floor. --server-timeout shortens both.
TEST_F(HostileUpdateServer, DrippingAndSilentServersAreCutAtTheirLimits) {
  Answer drip = Answer::Ok("ok\n1300;2.11.0\n1200;2.10.3\n");
  drip.dripMs = 500;
  Answer silent;
  silent.silent = true;
  struct Case {
    const char* what;
    const char* op;
    Answer answer;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"a dripping list", "op=builds&", drip, {"-B", "-d", "40F5849A"},
       "Failed to retrieve builds for 40F5849A\nCause: the server did not answer in full within 2 s\n"},
      {"a silent list", "op=builds&", silent, {"-B", "-d", "40F5849A"},
       "Failed to retrieve builds for 40F5849A\nCause: the server did not answer in full within 2 s\n"},
      {"a silent ping", "op=hi&", silent, {"-J", "-d", "40F5849A"},
       "Server request failed for URL\nCause: the server did not answer in full within 2 s\n"},
      {"a dripping download", "op=bird&", drip, {"-G", "-d", "40F5849A"},
       "Download failed\nCause: the download stayed below 1024 bytes a second for 2 s\n"
       "Failed to retrieve a valid BIRD file\n"},
      {"a silent download", "op=bird&", silent, {"-G", "-d", "40F5849A"},
       "Download failed\nCause: the download stayed below 1024 bytes a second for 2 s\n"
       "Failed to retrieve a valid BIRD file\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string op = c.op;
    const Answer spoiled = c.answer;
    HostileServer server([&](const std::string& target) {
      return target.find(op) != std::string::npos ? spoiled : honest(target);
    });
    auto args = c.args;
    args.insert(args.end(), {"--server-timeout", "2"});
    const auto start = Clock::now();
    const ProcessResult r = run(server.Url(), args, 20000);
    const auto took = Clock::now() - start;
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 1);
    std::string err = c.err;
    if (const size_t at = err.find("URL"); at != std::string::npos) err.replace(at, 3, server.Url());
    EXPECT_EQ(r.err, err);
    EXPECT_GE(took, std::chrono::milliseconds(1900));
    EXPECT_LT(took, std::chrono::seconds(15));
  }
}

// Only http and https: another scheme is refused before anything is opened (a server listening
// where the URL points is never connected to), and a redirect, to a file or anywhere, is not
// followed.
TEST_F(HostileUpdateServer, OnlyHttpAndHttpsAndNoRedirects) {
  LoopbackServer listener(LoopbackServer::Mode::Record);
  const std::string port = std::to_string(listener.Port());
  const std::string hostname = ReadFile("/etc/hostname");
  struct Case {
    std::string url;
    std::string scheme;
  } schemes[] = {
      {"file:///etc/hostname", "file"},
      {"FILE:/etc/hostname", "file"},
      {"gopher://127.0.0.1:" + port + "/cgi/u", "gopher"},
      {"dict://127.0.0.1:" + port + "/cgi/u", "dict"},
      {"ftp://127.0.0.1:" + port + "/cgi/u", "ftp"},
      {"x\x1b[31m://127.0.0.1:" + port, "x?[31m"},
  };
  for (const Case& c : schemes) {
    SCOPED_TRACE(c.url);
    const ProcessResult r = run(c.url, {"-B", "-d", "40F5849A"});
    EXPECT_EQ(r.status, 1);
    if (c.scheme == "x?[31m") {
      // Not a scheme as libcurl reads one (an escape is no scheme character): an http URL to a
      // host of that name, which cannot be, and a line that shows it printable.
      EXPECT_TRUE(Printable(r.err)) << r.err;
      continue;
    }
    EXPECT_EQ(r.err, "Server request failed for " + c.url + "\nCause: the URL's scheme \"" + c.scheme +
                         "\" is not http or https\n");
    if (!hostname.empty()) {
      EXPECT_EQ(r.out.find(hostname), std::string::npos);
    }
  }
  EXPECT_EQ(listener.Accepted(), 0);

  for (const std::string& location : {std::string("file:///etc/hostname"), "http://127.0.0.1:" + port + "/cgi/u"}) {
    SCOPED_TRACE(location);
    HostileServer server([&](const std::string&) {
      return Answer::Raw("HTTP/1.1 302 Found", "Location: " + location + "\r\n", "moved\n");
    });
    const ProcessResult r = run(server.Url(), {"-B", "-d", "40F5849A"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Server request failed for " + server.Url() + "\nCause: HTTP 302 Found\n");
    EXPECT_EQ(server.Targets().size(), 1u);
  }
  EXPECT_EQ(listener.Accepted(), 0);
}
