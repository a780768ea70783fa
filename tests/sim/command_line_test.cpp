// The stand-ins' one argument reader: options reach their actions in the order given, whatever
// form they take; what it cannot take is refused with status 2; --help prints only a usage that
// agrees with the options.
#include "sim/CommandLine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using simcli::CommandLine;

// argv as a program gets it, from words that outlive the parse.
struct Argv {
  // The words own the characters and `pointers` point into them, so the strings must stay
  // unchanged while argv() is in use. A copy of an Argv would keep pointers into the original's
  // strings.
  std::vector<std::string> words;
  std::vector<char*> pointers;
  explicit Argv(std::vector<std::string> w) : words(std::move(w)) {
    words.insert(words.begin(), "prog");
    for (auto& word : words) pointers.push_back(word.data());
    // Ends the array with a null pointer, as argv does in main.
    pointers.push_back(nullptr);
  }
  int argc() const { return int(words.size()); }
  char** argv() { return pointers.data(); }
};

// Names each registered option, in long form, and no others; UsageMismatches checks this further
// down.
const char kUsage[] = "usage: prog [--tcp] [--name TEXT]... [-o|--out FILE] [--count N]\n";

// A command line whose actions write down what they were given, in order.
struct Recorder {
  std::vector<std::string> seen;
  CommandLine line{"prog", kUsage};
  Recorder() {
    // "count" parses in base 10 with a maximum of 9, so "--count 10" is refused as "bad number:
    // 10". "out" is the only option with a short form.
    line.Flag("tcp", [this] { seen.push_back("tcp"); })
        .Value("name", [this](const std::string& v) { seen.push_back("name=" + v); })
        .Value("out", [this](const std::string& v) { seen.push_back("out=" + v); }, 'o')
        .Value("count", [this](const std::string& v) { seen.push_back("count=" + std::to_string(simcli::ParseNumber(v, 10, 9))); });
  }
  // The Argv lives only for the call, so the actions copy their values into `seen`. With the
  // default Rest::None, any operand is refused.
  int Parse(std::vector<std::string> words, CommandLine::Rest rest = CommandLine::Rest::None) {
    Argv a(std::move(words));
    return line.Parse(a.argc(), a.argv(), rest);
  }
};

TEST(CommandLine, HandsEachOptionToItsActionInTheOrderGiven) {
  Recorder r;
  // -1 is what a completed parse returns, against 0 for help and 2 for a refusal. A value is taken
  // in each form: separate, after "=", after "-o", or attached as in "-oz". A value that looks
  // like an option is still taken, giving "name=--tcp".
  EXPECT_EQ(r.Parse({"--name", "b", "--tcp", "--name=a", "-o", "x", "--out=y", "-oz", "--count", "7", "--name", "--tcp"}), -1);
  EXPECT_EQ(r.seen, (std::vector<std::string>{"name=b", "tcp", "name=a", "out=x", "out=y", "out=z", "count=7",
                                              "name=--tcp"}));
  EXPECT_TRUE(r.line.Remaining().empty());
}

TEST(CommandLine, RefusesWhatItCannotTakeWithTheReasonAndTheUsage) {
  struct Case {
    std::vector<std::string> words;
    CommandLine::Rest rest;
    std::string reason;
  };
  using Rest = CommandLine::Rest;
  const std::vector<Case> cases = {
      {{"--udp"}, Rest::None, "unknown option --udp"},
      {{"-x"}, Rest::None, "unknown option -x"},
      {{"--name"}, Rest::None, "--name needs a value"},
      {{"-o"}, Rest::None, "-o needs a value"},
      {{"--tcp=1"}, Rest::None, "--tcp takes no value"},
      {{"--count", "10"}, Rest::None, "bad number: 10"},
      {{"--count", "x"}, Rest::None, "bad number: x"},
      {{"word"}, Rest::None, "unexpected argument: word"},
      {{"--tcp", "--", "word"}, Rest::None, "unexpected argument: word"},
      {{"--tcp"}, Rest::Command, "no command"},
      {{"--tcp", "--"}, Rest::Command, "no command after \"--\""},
      {{"--tcp", "true"}, Rest::Command, "a command follows \"--\", not true"},
      {{"--name", "--", "true"}, Rest::Command, "a command follows \"--\", not true"},
  };
  // Each refusal prints "prog: " with the reason, then the usage, to standard error, and returns
  // 2.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    Recorder r;
    testing::internal::CaptureStderr();
    const int status = r.Parse(c.words, c.rest);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 2);
    EXPECT_EQ(said, "prog: " + c.reason + "\n" + kUsage);
  }
}

TEST(CommandLine, TakesOperandsAnywhereOrACommandAfterTheOptions) {
  {
    Recorder r;
    // With Rest::Operands, operands may stand between options and keep their order, and everything
    // after "--" is an operand, "--name" included.
    EXPECT_EQ(r.Parse({"in", "--tcp", "more", "--", "--name"}, CommandLine::Rest::Operands), -1);
    EXPECT_EQ(r.seen, std::vector<std::string>{"tcp"});
    EXPECT_EQ(r.line.Remaining(), (std::vector<std::string>{"in", "more", "--name"}));
  }
  {
    // The command's own options are its, -h included; a "--" that is a value ends nothing.
    Recorder r;
    // The first "--" is --name's value, "--tcp" is still parsed, and only the second "--" hands
    // everything after it to the command.
    EXPECT_EQ(r.Parse({"--name", "--", "--tcp", "--", "updater", "-h", "--tcp"}, CommandLine::Rest::Command), -1);
    EXPECT_EQ(r.seen, (std::vector<std::string>{"name=--", "tcp"}));
    EXPECT_EQ(r.line.Remaining(), (std::vector<std::string>{"updater", "-h", "--tcp"}));
  }
}

TEST(CommandLine, HelpPrintsTheUsageOnlyWhenItNamesEveryOptionAndNoOther) {
  for (const char* help : {"-h", "--help"}) {
    Recorder r;
    testing::internal::CaptureStderr();
    // Help returns 0 at once: actions before it have run, and the unknown "--udp" after it is
    // never looked at.
    EXPECT_EQ(r.Parse({"--tcp", help, "--udp"}), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), kUsage);
    EXPECT_EQ(r.seen, std::vector<std::string>{"tcp"});
  }
  EXPECT_TRUE(Recorder().line.UsageMismatches().empty());

  // "--tcp-only" does not count as --tcp, a bare "--" counts as no option, and "-o" alone does not
  // stand for --out.
  CommandLine wrong("prog", "usage: prog [--tcp] [--udp] -o FILE\n--tcp-only is no option; neither is --.\n");
  wrong.Flag("tcp", [] {}).Flag("pty", [] {}).Value("out", [](const std::string&) {}, 'o');
  EXPECT_EQ(wrong.UsageMismatches(), (std::vector<std::string>{"--pty (not in the usage)", "--out (not in the usage)",
                                                               "--tcp-only (not an option)", "--udp (not an option)"}));
  char program[] = "prog";
  char help[] = "--help";
  char* argv[] = {program, help, nullptr};
  testing::internal::CaptureStderr();
  // With a usage that does not match its options, --help returns 70 instead of printing the usage.
  EXPECT_EQ(wrong.Parse(2, argv), 70);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("the usage does not match the options"), std::string::npos);
}

TEST(CommandLine, ReadsNumbersAndWordsWhollyOrNotAtAll) {
  struct Number {
    const char* text;
    int base;
    unsigned long maximum;
    long expected;  // -1: refused
  };
  // Numbers are read whole or refused: no space, sign, trailing text or fraction, and nothing
  // above the maximum. Base 0 reads "0x20" as hexadecimal and "36" as decimal; base 16 takes an
  // optional "0x". A value too large for the type is refused rather than wrapped.
  const std::vector<Number> numbers = {
      {"12", 10, 255, 12},          {"255", 10, 255, 255},     {"256", 10, 255, -1},
      {"0x20", 0, 255, 32},         {"36", 0, 255, 36},        {"ABCD0001", 16, 0xFFFFFFFF, 0xABCD0001},
      {"0xabcd0001", 16, 0xFFFFFFFF, 0xABCD0001},              {"100000000", 16, 0xFFFFFFFF, -1},
      {"", 10, 255, -1},            {" 12", 10, 255, -1},      {"+12", 10, 255, -1},
      {"-1", 10, 0xFFFFFFFF, -1},   {"12x", 10, 255, -1},      {"1.5", 10, 255, -1},
      {"99999999999999999999999", 10, 0xFFFFFFFF, -1},
  };
  for (const Number& n : numbers) {
    SCOPED_TRACE(n.text);
    if (n.expected < 0)
      EXPECT_THROW(simcli::ParseNumber(n.text, n.base, n.maximum), std::invalid_argument);
    else
      EXPECT_EQ(simcli::ParseNumber(n.text, n.base, n.maximum), (unsigned long)n.expected);
  }
  // Exactly the requested number of words, none of them empty and each at most 0xFFFFFFFF. A
  // trailing comma counts as an empty fifth word.
  EXPECT_EQ(simcli::ParseHexWords("0A0B0C0D,11223344,0,ffffffff", 4),
            (std::vector<uint32_t>{0x0A0B0C0D, 0x11223344, 0, 0xFFFFFFFF}));
  for (const char* bad : {"1,2,3", "1,2,3,4,5", "1,2,,4", "1,2,3,100000000", "1,2,3,4,"})
    EXPECT_THROW(simcli::ParseHexWords(bad, 4), std::invalid_argument) << bad;
  // Empty fields survive at both ends and between two separators.
  EXPECT_EQ(simcli::SplitFields(",a,,b,", ','), (std::vector<std::string>{"", "a", "", "b", ""}));
}

}  // namespace
