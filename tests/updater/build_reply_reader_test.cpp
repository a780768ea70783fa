// A GetBuild answer read as it arrives must come out as the whole-body parser cuts it, wherever
// the transfer happens to split it.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "updater/BuildReplyReader.h"
#include "updater/UpdateServerRequest.h"

namespace {

struct Read {
  std::string head;     // what stays in the response's body
  std::string payload;  // what went on
};

Read read(const std::string& body, const std::vector<size_t>& cuts) {
  Read r;
  BuildReplyReader reader([&r](const char* text, size_t length) {
    EXPECT_GT(length, 0u);
    r.payload.append(text, length);
  });
  size_t from = 0;
  for (size_t cut : cuts) {
    reader.Take(r.head, body.data() + from, cut - from);
    from = cut;
  }
  reader.Take(r.head, body.data() + from, body.size() - from);
  return r;
}

}  // namespace

TEST(BuildReplyReader, EverySplitGivesWhatTheWholeBodyGives) {
  const std::vector<std::string> bodies = {
      "ok\nYmlyZA==\n",
      "ok\n\n\nYmlyZA==\nignored\nand more\n",
      "\n\nok\r\nYmlyZA==\r\n",  // a carriage return stays in the payload, where decoding refuses it
      "ok extra words\nYmlyZA==",
      "ok\n",
      "ok\n\n\n",
      "ok",
      "o",
      "",
      "\n\n",
      "okay\nAAAA\nBBBB\n",
      "error: no such build\nYmlyZA==\n",
      "\nnot ok\nok\nYmlyZA==\n",
  };
  for (const std::string& body : bodies) {
    HTTPResponse whole("http://127.0.0.1/cgi/u", 200, body);
    std::string expected = "untouched";
    const bool ok = UpdateServerRequest::ParseGetBuild(whole, expected);
    // Blank lines before the first are not kept.
    const size_t first = body.find_first_not_of('\n');
    const std::string kept = first == std::string::npos ? "" : body.substr(first);
    for (size_t a = 0; a <= body.size(); ++a) {
      for (size_t b = a; b <= body.size(); ++b) {
        const Read r = read(body, {a, b});
        const std::string where = "'" + body + "' cut at " + std::to_string(a) + " and " + std::to_string(b);
        if (ok) {
          EXPECT_EQ(r.payload, expected) << where;
          // The head keeps the "ok" line, and with it whatever the checks of every answer need.
          EXPECT_EQ(r.head, kept.substr(0, r.head.size())) << where;
          EXPECT_EQ(r.head.find("ok"), 0u) << where;
        } else {
          // An answer that is not "ok" is kept whole, for the words of its refusal.
          EXPECT_EQ(r.payload, "") << where;
          EXPECT_EQ(r.head, kept) << where;
        }
      }
    }
  }
}

// However long the first line, the head is searched once, so a server cannot make the reader
// go over the same bytes again and again.
TEST(BuildReplyReader, ALongFirstLineAndALongPayloadArriveByteByByte) {
  std::string body = "ok" + std::string(100000, ' ') + "\n\n" + std::string(200000, 'Q') + "\ntrailer";
  Read r;
  std::vector<size_t> cuts;
  for (size_t i = 1; i < body.size(); i += 1 + i % 7) cuts.push_back(i);
  r = read(body, cuts);
  EXPECT_EQ(r.payload, std::string(200000, 'Q'));
  EXPECT_EQ(r.head, "ok" + std::string(100000, ' ') + "\n");
}

// With a head limit, an "ok" line longer than it stops the transfer, and of a refusal only that
// much is kept; what fits goes on as before, however many blank lines come first.
TEST(BuildReplyReader, TheHeadStaysWithinItsLimit) {
  std::string payload;
  const auto keep = [&payload](const char* text, size_t length) { payload.append(text, length); };
  {
    BuildReplyReader reader(keep, 64);
    std::string head;
    const std::string longOk = "ok" + std::string(100, ' ');
    EXPECT_THROW(
        {
          for (const char c : longOk) reader.Take(head, &c, 1);
        },
        std::runtime_error);
    EXPECT_LE(head.size(), 65u);
  }
  {
    BuildReplyReader reader(keep, 64);
    std::string head;
    const std::string refusal = "error: " + std::string(1000, 'e') + "\n";
    for (size_t at = 0; at < refusal.size(); at += 10)
      reader.Take(head, refusal.data() + at, std::min<size_t>(10, refusal.size() - at));
    EXPECT_EQ(head, refusal.substr(0, 64));
    EXPECT_EQ(payload, "");
  }
  {
    BuildReplyReader reader(keep, 64);
    std::string head;
    const std::string body = "\nok\nYmlyZA==\n";
    reader.Take(head, body.data(), body.size());
    EXPECT_EQ(head, "ok\n");
    EXPECT_EQ(payload, "YmlyZA==");
  }
  payload.clear();
  {
    BuildReplyReader reader(keep, 64);
    std::string head;
    const std::string body = std::string(1000, '\n') + "ok\n\nYmlyZA==\n";
    for (size_t at = 0; at < body.size(); at += 60)
      reader.Take(head, body.data() + at, std::min<size_t>(60, body.size() - at));
    EXPECT_EQ(head, "ok\n");
    EXPECT_EQ(payload, "YmlyZA==");
  }
}
