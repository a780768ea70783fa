// The bash completion, sourced into a real bash with the bash-completion helpers and asked for
// completions as the shell would ask for them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/Process.h"

namespace {

// The completion script is read straight from the source tree, so the test checks the file as it
// will be packaged, not a copy installed on the machine.
const std::string kCompletion = std::string(SOURCE_ROOT) + "/packaging/updater.bash-completion";
// The helpers the completion relies on; `complete()` exits with status 90 when they cannot be
// sourced, and the status check then reports it.
const std::string kHelpers = "/usr/share/bash-completion/bash_completion";

using Words = std::set<std::string>;

// One question to the shell: the command line up to the cursor, and its words as bash splits
// them (COMP_WORDBREAKS makes "-t=U" the three words "-t", "=", "U").
struct Ask {
  // The whole command line, which `ask` puts in COMP_LINE with the cursor (COMP_POINT) at its end.
  std::string line;
  // The last word is the one being completed, even when empty: "updater -t " has the words
  // "updater", "-t", "".
  std::vector<std::string> words;
};

// Wraps text in single quotes for bash and writes each embedded quote as '\'' (close, escaped
// quote, reopen), so "a'b" becomes 'a'\''b' and "my file.bird" stays one word.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Sources the helpers and the completion, runs `setup`, then answers each question with the
// completions offered, one set per question.
std::vector<Words> complete(const std::vector<Ask>& asks, const std::string& cwd, const std::string& setup = "") {
  // Exit codes 90, 91 and 92 tell which step failed. `fn` is the function name that `complete -p`
  // prints after -F. `ask` calls `fn` with the command, the current word and the previous word, as
  // bash does. It then prints one reply per line followed by a "--" line.
  std::string script =
      "set -u\n"
      "source " + quoted(kHelpers) + " || exit 90\n"
      "set +u\n"
      "source " + quoted(kCompletion) + " || exit 91\n"
      "line=$(complete -p updater) || exit 92\n"
      "fn=$(sed -E 's/.*-F ([^ ]+).*/\\1/' <<<\"$line\")\n" +
      setup +
      "ask() {\n"
      "  COMP_LINE=$1; COMP_POINT=${#COMP_LINE}; shift\n"
      "  COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); COMPREPLY=()\n"
      "  \"$fn\" updater \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD-1]}\"\n"
      "  printf '%s\\n' \"${COMPREPLY[@]}\"; echo '--'\n"
      "}\n";
  // One `ask` line per question, in order, so the answer sets line up with `asks` by index.
  for (const Ask& a : asks) {
    script += "ask " + quoted(a.line);
    for (const auto& w : a.words) script += " " + quoted(w);
    script += "\n";
  }
  ProcessOptions options;
  options.workingDirectory = cwd;
  // --norc and --noprofile keep the user's startup files out. The working directory matters
  // because file name completion is relative to it.
  const ProcessResult r = RunProcess({"/bin/bash", "--norc", "--noprofile", "-c", script}, options);
  EXPECT_EQ(r.status, 0) << r.err;
  // The answers start with one open set, and each "--" opens the next, so N questions leave N+1
  // sets. The trailing empty one is popped. An empty COMPREPLY makes printf print a single blank
  // line, which is skipped, giving an empty set.
  std::vector<Words> answers(1);
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (line == "--") answers.emplace_back();
    else if (!line.empty()) answers.back().insert(line);
  }
  answers.pop_back();
  // If the script stopped early there are fewer sets. The mismatch is reported, and resize pads
  // with empty sets so callers can still index every question.
  EXPECT_EQ(answers.size(), asks.size()) << r.out << r.err;
  answers.resize(asks.size());
  return answers;
}

Words complete_one(const Ask& ask, const std::string& cwd = "/", const std::string& setup = "") {
  return complete({ask}, cwd, setup).front();
}

// The options of the program's option table and command table.
Words option_table() {
  // Scans the source text, not the binary. A row like {"-d", OPTION_KIND_… yields "-d": one or two
  // dashes, then letters.
  const std::string source = ReadFile(std::string(SOURCE_ROOT) + "/app/Parameters.cpp");
  const std::regex entry("\\{\"(-{1,2}[A-Za-z]+)\", OPTION_KIND_");
  Words names;
  for (std::sregex_iterator it(source.begin(), source.end(), entry), end; it != end; ++it) names.insert((*it)[1]);
  // and the commands whose row alone makes them options
  const std::string commands = ReadFile(std::string(SOURCE_ROOT) + "/app/Commands.cpp");
  // Command rows have the form {Name, "-G", Needs::…; the quoted second field is taken.
  const std::regex row("\\{[A-Za-z_0-9]+, \"(-{1,2}[A-Za-z]+)\", Needs::");
  for (std::sregex_iterator it(commands.begin(), commands.end(), row), end; it != end; ++it) names.insert((*it)[1]);
  return names;
}

// Every option the program's full usage names (the short usage writes -H and -h as "-Hh").
Words usage_options() {
  // The full usage goes to stderr. An option must follow the start or a character that is not a
  // letter, digit, underscore or dash, so the "-rate" in "baud-rate" is not taken. "--help" is
  // taken whole because the dash count is greedy.
  const ProcessResult r = RunUpdater({"-X", "1", "-h"});
  const std::regex option("(^|[^A-Za-z0-9_-])(-{1,2}[A-Za-z]+)");
  Words names;
  for (std::sregex_iterator it(r.err.begin(), r.err.end(), option), end; it != end; ++it) names.insert((*it)[2]);
  if (names.erase("-Hh") != 0) names.insert({"-H", "-h"});
  return names;
}

// Fails the test when the folder cannot be made, for example when it already exists.
void make_directory(const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path; }

}  // namespace

// The lower bounds stop the comparisons from passing when a regex matches nothing and both sets
// come out empty.
TEST(BashCompletion, OffersTheOptionsOfTheUsageTexts) {
  const Words table = option_table();
  ASSERT_GE(table.size(), 30u);
  const Words usage = usage_options();
  ASSERT_GE(usage.size(), 25u);

  const Words offered = complete_one({"updater ", {"updater", ""}});
  EXPECT_EQ(offered, usage) << "the options offered are those the usage texts name";
  for (const auto& name : offered) EXPECT_TRUE(table.count(name)) << name << " is not in the option table";

  // Options are offered after another option's value too, and a dash is never taken as a value.
  EXPECT_EQ(complete_one({"updater -d 40F5849A -O", {"updater", "-d", "40F5849A", "-O"}}), Words{"-OVERRIDE"});
  // A word after -b that starts with a dash is completed as an option, so the full set is offered.
  EXPECT_EQ(complete_one({"updater -b -", {"updater", "-b", "-"}}), offered);
  EXPECT_EQ(complete_one({"updater -U -t RECOVER --h", {"updater", "-U", "-t", "RECOVER", "--h"}}), Words{"--help"});
}

TEST(BashCompletion, OffersValuesAfterOptions) {
  // Each question gives the words as bash splits them. "-t=R" arrives as "-t", "=", "R", so the
  // completer has to look past the "=" to find the option.
  const std::vector<Ask> asks = {
      {"updater -t ", {"updater", "-t", ""}},
      {"updater -D -t T", {"updater", "-D", "-t", "T"}},
      {"updater -t=R", {"updater", "-t", "=", "R"}},
      {"updater -o ", {"updater", "-o", ""}},
      {"updater -N -s /dev/ttyUSB0 -o 11", {"updater", "-N", "-s", "/dev/ttyUSB0", "-o", "11"}},
      {"updater -m ", {"updater", "-m", ""}},
      {"updater -X ", {"updater", "-X", ""}},
      {"updater -u ", {"updater", "-u", ""}},
  };
  const std::vector<Words> expected = {
      {"USB", "TCPIP", "RECOVER"},
      {"TCPIP"},
      {"RECOVER"},
      {"2400", "4800", "9600", "19200", "38400", "57600", "115200", "230400"},
      {"115200"},
      {"1", "0"},
      {},
      {},
  };
  // All questions run in one bash process against the same sourced completion.
  const std::vector<Words> answers = complete(asks, "/");
  for (size_t i = 0; i < asks.size(); ++i) EXPECT_EQ(answers[i], expected[i]) << asks[i].line;
}

// -f and -k offer files and folders alike. "my file.bird" must come back as one reply with its
// space. -i offers folders only.
TEST(BashCompletion, CompletesFileNamesAfterFAndKAndDirectoriesAfterI) {
  TempDir dir;
  WriteFile(dir / "1300.bird", "bird");
  WriteFile(dir / "notes.txt", "");
  WriteFile(dir / "my file.bird", "bird");
  make_directory(dir / "builds");
  WriteFile(dir / "builds/1400.bird", "bird");

  const std::vector<Ask> asks = {
      {"updater -U -d 40F5849A -f ", {"updater", "-U", "-d", "40F5849A", "-f", ""}},
      {"updater -f 1", {"updater", "-f", "1"}},
      {"updater -f=n", {"updater", "-f", "=", "n"}},
      {"updater -f builds/", {"updater", "-f", "builds/"}},
      {"updater -k ", {"updater", "-k", ""}},
      {"updater -i ", {"updater", "-i", ""}},
  };
  const std::vector<Words> expected = {
      {"1300.bird", "notes.txt", "my file.bird", "builds"},
      {"1300.bird"},
      {"notes.txt"},
      {"builds/1400.bird"},
      {"1300.bird", "notes.txt", "my file.bird", "builds"},
      {"builds"},
  };
  const std::vector<Words> answers = complete(asks, dir.path());
  for (size_t i = 0; i < asks.size(); ++i) EXPECT_EQ(answers[i], expected[i]) << asks[i].line;
}

TEST(BashCompletion, CompletesSerialPortsAfterS) {
  // The machine's ports are whatever it has; the globs are pointed at a folder of our own.
  TempDir dir;
  make_directory(dir / "serial");
  make_directory(dir / "serial/by-id");
  for (const char* name : {"ttyUSB0", "ttyUSB1", "ttyACM0", "tty1", "serial/by-id/usb-Tessaloom_40F5849A-if00"})
    WriteFile(dir / name, "");
  // `setup` runs after the completion is sourced, so this assignment replaces the script's own
  // glob list with globs into the temporary folder.
  const std::string setup = "_updater_port_globs=(" + quoted(dir.path()) + "/ttyUSB* " + quoted(dir.path()) +
                            "/ttyACM* " + quoted(dir.path()) + "/serial/by-id/*)\n";
  const std::vector<Ask> asks = {
      {"updater -N -s ", {"updater", "-N", "-s", ""}},
      {"updater -U -t RECOVER -s " + dir / "ttyU", {"updater", "-U", "-t", "RECOVER", "-s", dir / "ttyU"}},
      // No port starts so: a path like any other (a pseudo-terminal, a link of one's own).
      {"updater -s " + dir / "tty1", {"updater", "-s", dir / "tty1"}},
  };
  const std::vector<Words> expected = {
      {dir / "ttyUSB0", dir / "ttyUSB1", dir / "ttyACM0", dir / "serial/by-id/usb-Tessaloom_40F5849A-if00"},
      {dir / "ttyUSB0", dir / "ttyUSB1"},
      {dir / "tty1"},
  };
  const std::vector<Words> answers = complete(asks, dir.path(), setup);
  for (size_t i = 0; i < asks.size(); ++i) EXPECT_EQ(answers[i], expected[i]) << asks[i].line;

  // The real globs take the usual names of serial ports and leave out the virtual consoles
  // (/dev/tty, /dev/tty1, ...) and other terminals.
  const std::string script = "source " + quoted(kHelpers) + "; source " + quoted(kCompletion) +
                             "\n"
                             "for name in \"$@\"; do\n"
                             "  for glob in \"${_updater_port_globs[@]}\"; do\n"
                             "    if [[ $name == $glob ]]; then echo \"$name\"; break; fi\n"
                             "  done\n"
                             "done\n";
  // Each name is matched against each glob with an unquoted [[ == ]] pattern. Arguments after
  // "bash" ($0) become "$@". The output must be exactly the port names in order, with none of
  // `others`.
  const std::vector<std::string> ports = {"/dev/ttyS0", "/dev/ttyS12", "/dev/ttyUSB0", "/dev/ttyACM3", "/dev/ttyAMA0",
                                          "/dev/ttymxc1", "/dev/serial/by-id/usb-Tessaloom_40F5849A-if00",
                                          "/dev/serial/by-path/platform-usb-0:1:1.0"};
  const std::vector<std::string> others = {"/dev/tty", "/dev/tty1", "/dev/tty63", "/dev/ttyprintk", "/dev/pts/0",
                                           "/dev/console", "/dev/ttyp0", "/dev/null"};
  std::vector<std::string> argv = {"/bin/bash", "--norc", "--noprofile", "-c", script, "bash"};
  argv.insert(argv.end(), ports.begin(), ports.end());
  argv.insert(argv.end(), others.begin(), others.end());
  const ProcessResult r = RunProcess(argv);
  ASSERT_EQ(r.status, 0) << r.err;
  std::string matched;
  for (const auto& port : ports) matched += port + "\n";
  EXPECT_EQ(r.out, matched);
}

// Only folders named with eight hex digits count as devices: the "notes" folder and the plain file
// D272031D are left out. Only numbered .bird files are builds, so draft.bird and .settings are
// excluded.
TEST(BashCompletion, OffersTheDevicesAndBuildsOfTheStore) {
  TempDir dir;
  make_directory(dir / "updater");
  for (const char* device : {"40F5849A", "2181F0EE", "notes", "0000ABCD"}) make_directory(dir / "updater/" + device);
  WriteFile(dir / "updater/D272031D", "a file, not a device folder");
  for (const char* file : {"1200.bird", "1300.bird", "draft.bird", ".settings"})
    WriteFile(dir / "updater/40F5849A/" + file, "");
  WriteFile(dir / "updater/0000ABCD/77.bird", "");

  // Stands in for HOME. Without -i, devices come from $HOME/.marlovex/updater, giving 11223344
  // alone.
  TempDir home;
  make_directory(home / ".marlovex");
  make_directory(home / ".marlovex/updater");
  make_directory(home / ".marlovex/updater/11223344");
  const std::string setup = "HOME=" + quoted(home.path()) + "\n";

  // "0x40f5849a" must resolve to the folder 40F5849A and "ABCD" to 0000ABCD. -b with no -d offers
  // nothing.
  const std::vector<Ask> asks = {
      {"updater -i " + dir.path() + " -d ", {"updater", "-i", dir.path(), "-d", ""}},
      {"updater -i " + dir.path() + " -d 4", {"updater", "-i", dir.path(), "-d", "4"}},
      {"updater -i=" + dir.path() + " -r ", {"updater", "-i", "=", dir.path(), "-r", ""}},
      {"updater -d ", {"updater", "-d", ""}},
      {"updater -i " + dir.path() + " -U -d 40F5849A -b ", {"updater", "-i", dir.path(), "-U", "-d", "40F5849A", "-b", ""}},
      {"updater -i " + dir.path() + " -d 0x40f5849a -b 13", {"updater", "-i", dir.path(), "-d", "0x40f5849a", "-b", "13"}},
      {"updater -i " + dir.path() + " -d ABCD -b ", {"updater", "-i", dir.path(), "-d", "ABCD", "-b", ""}},
      {"updater -i " + dir.path() + " -b ", {"updater", "-i", dir.path(), "-b", ""}},
  };
  const std::vector<Words> expected = {
      {"40F5849A", "2181F0EE", "0000ABCD"},
      {"40F5849A"},
      {"40F5849A", "2181F0EE", "0000ABCD"},
      {"11223344"},
      {"1200", "1300"},
      {"1300"},
      {"77"},
      {},
  };
  const std::vector<Words> answers = complete(asks, "/", setup);
  for (size_t i = 0; i < asks.size(); ++i) EXPECT_EQ(answers[i], expected[i]) << asks[i].line;
}
