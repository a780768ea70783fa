// The man page against the program: every option of the option table is documented, nothing
// is documented that the program does not take, and what the page says agrees with the usage
// texts the real binary prints.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/Process.h"

namespace {

const std::string kPage = std::string(SOURCE_ROOT) + "/packaging/updater.1";

using Names = std::set<std::string>;

// One .TP entry of the page: its tag line and the text under it, both as plain text.
struct Entry {
  std::string section;
  std::string tag;
  std::string body;
};

struct Page {
  std::vector<std::string> sectionOrder;
  std::map<std::string, std::string> sections;  // plain text, lines joined by spaces
  std::vector<Entry> entries;
};

std::string unescape(std::string text) {
  static const std::vector<std::pair<std::string, std::string>> escapes = {
      {"\\-", "-"}, {"\\ ", " "}, {"\\(bu", "*"}, {"\\fB", ""}, {"\\fI", ""},
      {"\\fR", ""}, {"\\fP", ""}, {"\\&", ""},  {"\\e", "\\"},
  };
  for (const auto& [from, to] : escapes)
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
  return text;
}

// A macro's arguments: words or double-quoted strings.
std::vector<std::string> arguments(const std::string& text) {
  std::vector<std::string> args;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ') {
      ++i;
    } else if (text[i] == '"') {
      const size_t end = text.find('"', i + 1);
      args.push_back(text.substr(i + 1, end == std::string::npos ? std::string::npos : end - i - 1));
      i = end == std::string::npos ? text.size() : end + 1;
    } else {
      size_t end = i;
      while (end < text.size() && (text[end] != ' ' || (end > 0 && text[end - 1] == '\\'))) ++end;
      args.push_back(text.substr(i, end - i));
      i = end;
    }
  }
  return args;
}

std::string collapse(const std::string& text) {
  return std::regex_replace(std::regex_replace(text, std::regex("\\s+"), " "), std::regex("^ | $"), "");
}

// Reads the man(7) source into sections and entries; font macros become their text.
Page read_page() {
  Page page;
  std::istringstream lines(ReadFile(kPage));
  std::string section;
  bool nextIsTag = false;
  Entry* entry = nullptr;
  for (std::string line; std::getline(lines, line);) {
    std::string text;
    if (line.rfind(".", 0) == 0) {
      const size_t space = line.find(' ');
      const std::string macro = line.substr(1, space == std::string::npos ? std::string::npos : space - 1);
      const std::vector<std::string> args = arguments(space == std::string::npos ? "" : line.substr(space + 1));
      if (macro == "SH") {
        section.clear();
        for (const auto& a : args) section += (section.empty() ? "" : " ") + a;
        page.sectionOrder.push_back(section);
        entry = nullptr;
        continue;
      }
      if (macro == "TP") {
        nextIsTag = true;
        continue;
      }
      if (macro == "PP" || macro == "SS") entry = nullptr;
      if (macro == "B" || macro == "I" || macro == "SS") {
        for (const auto& a : args) text += (text.empty() ? "" : " ") + a;
      } else if (macro == "BI" || macro == "BR" || macro == "IB" || macro == "IR" || macro == "RB" || macro == "RI") {
        for (const auto& a : args) text += a;
      } else {
        continue;  // layout only
      }
    } else {
      text = line;
    }
    text = unescape(text);
    page.sections[section] += text + " ";
    if (nextIsTag) {
      page.entries.push_back({section, collapse(text), ""});
      entry = &page.entries.back();
      nextIsTag = false;
    } else if (entry != nullptr) {
      entry->body += text + " ";
    }
  }
  for (auto& e : page.entries) e.body = collapse(e.body);
  for (auto& [name, text] : page.sections) text = collapse(text);
  return page;
}

Names options_in(const std::string& text) {
  const std::regex option("(^|[^A-Za-z0-9_-])(-{1,2}[A-Za-z]+(-[A-Za-z]+)*)");
  Names names;
  for (std::sregex_iterator it(text.begin(), text.end(), option), end; it != end; ++it) names.insert((*it)[2]);
  return names;
}

// The options of the program's option table and command table.
Names option_table() {
  const std::string source = ReadFile(std::string(SOURCE_ROOT) + "/app/Parameters.cpp");
  const std::regex entry("\\{\"(-{1,2}[A-Za-z]+(-[A-Za-z]+)*)\", OPTION_KIND_");
  Names names;
  for (std::sregex_iterator it(source.begin(), source.end(), entry), end; it != end; ++it) names.insert((*it)[1]);
  // and the commands whose row alone makes them options
  const std::string commands = ReadFile(std::string(SOURCE_ROOT) + "/app/Commands.cpp");
  const std::regex row("\\{[A-Za-z_0-9]+, \"(-{1,2}[A-Za-z]+(-[A-Za-z]+)*)\", Needs::");
  for (std::sregex_iterator it(commands.begin(), commands.end(), row), end; it != end; ++it) names.insert((*it)[1]);
  return names;
}

Names documented_options(const Page& page) {
  Names names;
  for (const auto& e : page.entries)
    if (e.section == "COMMANDS" || e.section == "OPTIONS")
      for (const auto& name : options_in(e.tag)) names.insert(name);
  return names;
}

const Entry* entry_for(const Page& page, const std::string& tag) {
  for (const auto& e : page.entries)
    if (e.tag.rfind(tag, 0) == 0 && (e.section == "COMMANDS" || e.section == "OPTIONS")) return &e;
  return nullptr;
}

// The full usage, extended texts included, as the program prints it.
std::string full_usage() {
  const ProcessResult r = RunUpdater({"-X", "1", "-h"});
  EXPECT_EQ(r.status, 0);
  return r.err;
}

}  // namespace

TEST(ManPage, DocumentsEveryOptionOfTheTableAndNoOther) {
  const Page page = read_page();
  const Names table = option_table();
  ASSERT_GE(table.size(), 30u);
  const Names documented = documented_options(page);
  for (const auto& name : table) EXPECT_TRUE(documented.count(name)) << name << " has no entry in the man page";
  for (const auto& name : documented) EXPECT_TRUE(table.count(name)) << name << " is documented but not taken";
  for (const char* section : {"SYNOPSIS", "EXAMPLES"})
    for (const auto& name : options_in(page.sections.at(section)))
      EXPECT_TRUE(table.count(name)) << name << " in " << section << " is not taken by the program";
}

TEST(ManPage, HasTheSectionsAnOperatorLooksFor) {
  const Page page = read_page();
  const std::vector<std::string> expected = {"NAME",     "SYNOPSIS",       "DESCRIPTION", "COMMANDS",    "OPTIONS",
                                             "STORAGE FOLDER", "SETTINGS", "DIAGNOSTIC LOG", "EXIT STATUS",
                                             "ENVIRONMENT", "FILES",       "NOTES",       "EXAMPLES",    "SEE ALSO"};
  EXPECT_EQ(page.sectionOrder, expected);
  EXPECT_EQ(page.sections.at("NAME").rfind("updater - ", 0), 0u) << "the whatis line";

  Names keys;
  for (const auto& e : page.entries)
    if (e.section == "SETTINGS") keys.insert(e.tag);
  EXPECT_EQ(keys, (Names{"CREATED_TIME", "UPDATED_TIME", "LATEST_DOWNLOAD", "LAST_DOWNLOAD_DATE", "LATEST_TRANSFER",
                         "LAST_TRANSFER_DATE", "LAST_TRANSFER_VERSION", "LAST_SEEN_MODEL", "LAST_SEEN_VERSION", "LAST_SEEN_BUILD",
                         "LAST_SEEN_NAME", "LAST_SEEN_TRANSPORT", "LAST_SEEN_ADDRESS", "LAST_SEEN_DATE"}));
  Names environment;
  for (const auto& e : page.entries)
    if (e.section == "ENVIRONMENT") environment.insert(e.tag);
  EXPECT_TRUE(environment.count("HOME"));
  EXPECT_TRUE(environment.count("SSL_CERT_FILE, SSL_CERT_DIR"));
}

TEST(ManPage, AgreesWithTheUsageTextsTheProgramPrints) {
  const Page page = read_page();
  const std::string usage = full_usage();
  ASSERT_NE(usage.find("Extended Parameters"), std::string::npos) << usage;

  // Every option the usage names has an entry ("-Hh" is how the short usage writes -H and -h).
  Names named = options_in(usage);
  ASSERT_GE(named.size(), 25u);
  if (named.erase("-Hh") != 0) named.insert({"-H", "-h"});
  const Names documented = documented_options(page);
  for (const auto& name : named) EXPECT_TRUE(documented.count(name)) << name << " of the usage text is not documented";

  // The synopsis carries the short usage's options with the same value names.
  const std::string synopsis = page.sections.at("SYNOPSIS");
  const std::regex pair("\\[(-[A-Za-z]) ([a-z_]+)\\]");
  int pairs = 0;
  for (std::sregex_iterator it(usage.begin(), usage.end(), pair), end; it != end; ++it, ++pairs)
    EXPECT_NE(synopsis.find((*it)[1].str() + " " + (*it)[2].str()), std::string::npos) << (*it)[0] << " " << synopsis;
  EXPECT_GE(pairs, 6);
  for (const char* command : {"-B", "-D", "-G", "-U", "-h", "-H", "--help"})
    EXPECT_NE(synopsis.find(command), std::string::npos) << command;

  // The log packages: the same names and bits, in the same order.
  std::vector<std::string> usagePackages, pagePackages;
  const std::regex package("(DEBUG_[A-Za-z_]+) +(0x[0-9A-F]{8})");
  for (std::sregex_iterator it(usage.begin(), usage.end(), package), end; it != end; ++it)
    usagePackages.push_back((*it)[1].str() + " " + (*it)[2].str());
  for (const auto& e : page.entries)
    if (e.section == "DIAGNOSTIC LOG") pagePackages.push_back(e.tag);
  EXPECT_GE(usagePackages.size(), 14u);
  EXPECT_EQ(pagePackages, usagePackages);

  // The values the usage offers: transports, baud rates, the default storage and server.
  const std::smatch transports = [&] {
    std::smatch m;
    EXPECT_TRUE(std::regex_search(usage, m, std::regex("communications method \\[([A-Z,]+)\\]")));
    return m;
  }();
  const Entry* t = entry_for(page, "-t ");
  ASSERT_NE(t, nullptr);
  std::istringstream names(transports[1].str());
  for (std::string name; std::getline(names, name, ',');) EXPECT_NE(t->body.find(name), std::string::npos) << name;

  std::smatch rates;
  ASSERT_TRUE(std::regex_search(usage, rates, std::regex("baud rate for serial port \\(([0-9, \\n]+)\\)")));
  const Entry* o = entry_for(page, "-o ");
  ASSERT_NE(o, nullptr);
  const std::string rateList = rates[1].str();
  const std::regex number("[0-9]+");
  int rateCount = 0;
  for (std::sregex_iterator it(rateList.begin(), rateList.end(), number), end; it != end; ++it, ++rateCount)
    EXPECT_NE(o->body.find(it->str()), std::string::npos) << it->str();
  EXPECT_EQ(rateCount, 8);

  std::smatch host;
  ASSERT_TRUE(std::regex_search(usage, host, std::regex("Default: ([A-Za-z0-9.-]+):port")));
  const Entry* u = entry_for(page, "-u ");
  ASSERT_NE(u, nullptr);
  EXPECT_NE(u->body.find("http://" + host[1].str() + "/"), std::string::npos) << u->body;

  ASSERT_NE(usage.find("~/.marlovex"), std::string::npos);
  const Entry* i = entry_for(page, "-i ");
  ASSERT_NE(i, nullptr);
  EXPECT_NE(i->body.find("~/.marlovex/updater"), std::string::npos) << i->body;
}

TEST(ManPage, ShowsTheFormOfTheVersionLineTheProgramPrints) {
  // The page gives the form, so that the version is written down in one place only.
  EXPECT_NE(read_page().sections.at("DESCRIPTION").find("Updater (Version: version date)"), std::string::npos);
  const ProcessResult r = RunUpdater({"-h"});
  const std::string versionLine = r.out.substr(0, r.out.find('\n'));
  EXPECT_TRUE(std::regex_match(versionLine, std::regex("Updater \\(Version: [0-9]+\\.[0-9]+\\.[0-9]+ "
                                                       "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) +[0-9]+ "
                                                       "[0-9]{4}\\)")))
      << versionLine;
}

TEST(ManPage, RendersWithoutWarnings) {
  // The check a Debian archive runs on every page.
  ASSERT_EQ(access("/usr/bin/man", X_OK), 0) << "man-db is needed (scripts/deps.sh installs it)";
  const ProcessResult r = RunProcess({"/usr/bin/man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", kPage},
                                     WithEnv({"LC_ALL=C.UTF-8", "MANROFFSEQ=", "MANWIDTH=80"}));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_GT(r.out.size(), 1000u);
}

// What a reader sees: font macros alternate fonts between their arguments with no space, so a
// sentence must never follow one on the same line ("Feb 11 2026.Withoutacommand").
TEST(ManPage, RendersSentencesWithTheirSpaces) {
  // Into a pipe, man gives the page as plain text, as a reader sees it.
  const ProcessResult r = RunProcess({"/usr/bin/man", "-E", "UTF-8", "-l", kPage},
                                     WithEnv({"LC_ALL=C.UTF-8", "MANROFFSEQ=", "MANWIDTH=80", "MAN_KEEP_FORMATTING"}));
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string plain = collapse(r.out);
  EXPECT_NE(plain.find("as in Feb 11 2026. Without a command, or with -h, -H or --help, it then prints"),
            std::string::npos);
  for (const char* joined : {"Withoutacommand", "2026.Without"}) EXPECT_EQ(plain.find(joined), std::string::npos) << joined;
  // A font macro followed by several words on its line joins them: find any such line.
  const std::regex macroThenWords("^\\.(BR|RB|IR|RI|BI|IB) (\"[^\"]*\"|\\S+) [.,;:] \\S");
  std::istringstream lines(ReadFile(kPage));
  int number = 0;
  for (std::string line; std::getline(lines, line);) {
    ++number;
    EXPECT_FALSE(std::regex_search(line, macroThenWords)) << "line " << number << ": " << line;
  }
}
