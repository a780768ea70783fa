// A GetBuild answer read as it arrives must come out as the whole-body parser cuts it, wherever
// the transfer happens to split it.
#include <gtest/gtest.h>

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
    for (size_t a = 0; a <= body.size(); ++a) {
      for (size_t b = a; b <= body.size(); ++b) {
        const Read r = read(body, {a, b});
        const std::string where = "'" + body + "' cut at " + std::to_string(a) + " and " + std::to_string(b);
        if (ok) {
          EXPECT_EQ(r.payload, expected) << where;
          // The head keeps the "ok" line, and with it whatever the checks of every answer need.
          EXPECT_EQ(r.head, body.substr(0, r.head.size())) << where;
          EXPECT_EQ(r.head.find("ok"), body.find_first_not_of('\n')) << where;
        } else {
          // An answer that is not "ok" is kept whole, for the words of its refusal.
          EXPECT_EQ(r.payload, "") << where;
          EXPECT_EQ(r.head, body) << where;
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
