// A reply read line by line as it arrives gives the lines and the verdict the whole body gives,
// wherever the transfer cuts it, and holds no more than the line being read.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "updater/ReplyLines.h"

namespace {

struct Seen {
  std::vector<std::pair<size_t, std::string>> lines;
  bool answered = false, ok = false;
  std::string verdict;
  bool operator==(const Seen& o) const {
    return lines == o.lines && answered == o.answered && ok == o.ok && verdict == o.verdict;
  }
};

Seen read(const std::string& body, const std::vector<size_t>& cuts, size_t* mostHeld = nullptr) {
  Seen seen;
  ReplyLines lines([&seen](size_t number, std::string_view line) { seen.lines.emplace_back(number, line); });
  size_t from = 0;
  std::vector<size_t> ends = cuts;
  ends.push_back(body.size());
  for (size_t cut : ends) {
    lines.Take(body.data() + from, cut - from);
    if (mostHeld != nullptr) *mostHeld = std::max(*mostHeld, lines.Held());
    from = cut;
  }
  lines.Finish();
  seen.answered = lines.Answered();
  seen.ok = lines.SaysOk();
  seen.verdict = lines.Verdict();
  return seen;
}

}  // namespace

TEST(ReplyLines, EverySplitGivesWhatTheWholeBodyGives) {
  const std::vector<std::string> bodies = {
      "ok\n1300\nshuttle\r\n",
      "\n\nok\n\n1200;1.2.3\n\nab\n1300",
      "okay\nAAAA",
      "error: refused\nok\n1300\n",
      "o",
      "",
      "\n\n\n",
      "ok",
  };
  for (const std::string& body : bodies) {
    const Seen whole = read(body, {});
    for (size_t a = 0; a <= body.size(); ++a)
      for (size_t b = a; b <= body.size(); ++b)
        EXPECT_TRUE(read(body, {a, b}) == whole) << "'" << body << "' cut at " << a << " and " << b;
  }
  const Seen list = read("\n\nok\n\n1200;1.2.3\n\nab\n1300", {});
  EXPECT_TRUE(list.ok);
  EXPECT_EQ(list.lines, (std::vector<std::pair<size_t, std::string>>{{1, "1200;1.2.3"}, {2, "ab"}, {3, "1300"}}));
  // After a first line that is not "ok" nothing is handed on: the verdict is the refusal.
  const Seen refused = read("error: refused\nok\n1300\n", {});
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(refused.answered);
  EXPECT_TRUE(refused.lines.empty());
  EXPECT_EQ(refused.verdict, "error: refused");
  EXPECT_FALSE(read("\n\n\n", {}).answered);
}

// A list of many short lines arriving in pieces never holds more than a line and a piece.
TEST(ReplyLines, ManyLinesAreHandedOnAndNotKept) {
  std::string body = "ok\n";
  for (int i = 0; i < 20000; ++i) body += std::to_string(i) + ";1.0.0\n";
  std::vector<size_t> cuts;
  for (size_t at = 1000; at < body.size(); at += 1000) cuts.push_back(at);
  size_t held = 0;
  const Seen seen = read(body, cuts, &held);
  EXPECT_EQ(seen.lines.size(), 20000u);
  EXPECT_EQ(seen.lines.back(), (std::pair<size_t, std::string>{20000, "19999;1.0.0"}));
  EXPECT_LT(held, 32u);
  // A verdict is kept only as far as a cause line needs it.
  const Seen longRefusal = read(std::string(100000, 'x') + "\n", {});
  EXPECT_EQ(longRefusal.verdict.size(), ReplyLines::kVerdictLength);
}
