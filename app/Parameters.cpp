/*
 * Turns argv into a Parameters value. _get_params walks the arguments once and looks up each
 * dash-led name with find_option: exact name first, then a long option from the command table,
 * then a unique prefix. It hands the entry and its value to an OptionHandler, which sets the
 * matching field or command bit. Values come either from "name=value" or from the next argument,
 * and numeric values go through get_digits, which accepts only all-digit text. Unknown, ambiguous
 * or malformed options are dropped without a word, a rejected value makes the result 1, and argv
 * is finally reordered with options first.
 */
#include "app/Parameters.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "app/Commands.h"
#include "ui/Log.h"

namespace {

using cli::_get_hex_arg;
using cli::_get_int_arg;

// Only OPTION_KIND_HELP changes the flow: _get_params stops at the first help option it handles.
enum OptionKind { OPTION_KIND_COMMAND, OPTION_KIND_HELP, OPTION_KIND_PARAMETER };

struct OptionEntry {
  const char* name;
  OptionKind kind;
  // Whether the option consumes a value, given either after "=" or as the next argument.
  bool takesValue;
  // Named in full only: a leading part of it keeps meaning what it meant before it existed
  // ("--" and "--j" stay as they were).
  bool exactOnly = false;
};

// Names are compared case-sensitively, so -d and -D, or -h and -H, are separate rows.
const OptionEntry g_rgOptions[] = {
    {"-B", OPTION_KIND_COMMAND, false},   {"-L", OPTION_KIND_COMMAND, false},
    {"-D", OPTION_KIND_COMMAND, false},   {"-G", OPTION_KIND_COMMAND, false},
    {"-I", OPTION_KIND_COMMAND, false},   {"-U", OPTION_KIND_COMMAND, false},
    {"-OVERRIDE", OPTION_KIND_COMMAND, false},
    {"-N", OPTION_KIND_COMMAND, false},   {"-Y", OPTION_KIND_COMMAND, false},
    {"-C", OPTION_KIND_COMMAND, false},   {"-J", OPTION_KIND_COMMAND, false},
    {"-h", OPTION_KIND_HELP, false},      {"-H", OPTION_KIND_HELP, false},
    {"-n", OPTION_KIND_PARAMETER, false}, {"-X", OPTION_KIND_PARAMETER, true},
    {"-Z", OPTION_KIND_PARAMETER, true},  {"-m", OPTION_KIND_PARAMETER, true},
    {"-i", OPTION_KIND_PARAMETER, true},  {"-b", OPTION_KIND_PARAMETER, true},
    {"-d", OPTION_KIND_PARAMETER, true},  {"-t", OPTION_KIND_PARAMETER, true},
    {"-f", OPTION_KIND_PARAMETER, true},  {"-r", OPTION_KIND_PARAMETER, true},
    {"-s", OPTION_KIND_PARAMETER, true},  {"-o", OPTION_KIND_PARAMETER, true},
    {"-e", OPTION_KIND_PARAMETER, false}, {"-l", OPTION_KIND_PARAMETER, true},
    {"-k", OPTION_KIND_PARAMETER, true},  {"-u", OPTION_KIND_PARAMETER, true},
    {"--help", OPTION_KIND_HELP, false},
    {"--jobs", OPTION_KIND_PARAMETER, true, true},
    {"--json", OPTION_KIND_PARAMETER, false, true},
    {"--server-timeout", OPTION_KIND_PARAMETER, true, true},
};
const size_t g_optionCount = sizeof g_rgOptions / sizeof g_rgOptions[0];

constexpr uint64_t kMax32 = 0xFFFFFFFFu;
// --jobs and --server-timeout accept 1 through these limits; 0 is refused because it is also what
// unusable text reads as.
constexpr uint64_t kMaxJobs = 256;
constexpr uint64_t kMaxServerTimeout = 3600;

// Exact match first, then a unique prefix; null for unknown or ambiguous names.
const OptionEntry* find_option(std::string_view name) {
  for (size_t i = 0; i < g_optionCount; ++i)
    if (name == g_rgOptions[i].name) return &g_rgOptions[i];
  // A command added as a long option needs no entry here: its row is enough, named in full.
  static const std::vector<OptionEntry> longCommands = [] {
    std::vector<OptionEntry> entries;
    for (const cli::Command& row : cli::CommandTable())
      if (std::string_view(row.option).substr(0, 2) == "--") entries.push_back({row.option, OPTION_KIND_COMMAND, false, true});
    return entries;
  }();
  for (const OptionEntry& entry : longCommands)
    if (name == entry.name) return &entry;
  // Example: "-O" is a prefix only of "-OVERRIDE" and resolves to it, while "-" is a prefix of
  // nearly every row and answers null as ambiguous.
  const OptionEntry* candidate = nullptr;
  for (size_t i = 0; i < g_optionCount; ++i) {
    const std::string_view entry = g_rgOptions[i].name;
    if (g_rgOptions[i].exactOnly) continue;
    // The strict size test skips names equal to the entry, since the exact loops above already
    // handled those.
    if (entry.size() > name.size() && entry.substr(0, name.size()) == name) {
      if (candidate != nullptr) return nullptr;
      candidate = &g_rgOptions[i];
    }
  }
  return candidate;
}

uint64_t get_digits(const char* text, const char** end, const char* digits, int base) {
  if (end == nullptr || text == nullptr) return 0;
  // Rejects anything strtoull would otherwise accept, such as a sign, leading spaces or a "0x"
  // prefix: "12x" answers 0, while "1A" in hexadecimal answers 26.
  if (std::strspn(text, digits) != std::strlen(text)) return 0;
  // The empty text passes the strspn test (0 equals 0), so it is caught here and answers 0.
  if (*text == '\0') {
    *end = text;
    return 0;
  }
  // errno is cleared so that an ERANGE left by an earlier call is not mistaken for an overflow of
  // this one.
  errno = 0;
  char* stop = nullptr;
  const unsigned long long value = std::strtoull(text, &stop, base);
  *end = stop;
  return errno == ERANGE ? UINT64_MAX : value;
}

bool starts_with(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// Answers the text past a leading "0x" or "0X" and logs the note; value[1] is read only when
// value[0] is '0'.
const char* drop_hex_prefix(const char* value, const char* note) {
  if (value[0] == '0' && (value[1] == 'x' || value[1] == 'X')) {
    Log::log(DEBUG_Updater, "%s", note);
    return value + 2;
  }
  return value;
}

// A serial number must be non-zero and fit in 32 bits; anything else would address some
// other module.
bool parse_serial(const char* value, uint32_t& out) {
  const char* end = nullptr;
  // Example: "0", "100000000" and non-hex text all end up refused by the next check, since refusal
  // and overflow read as 0 and UINT64_MAX.
  const uint64_t serial = _get_hex_arg(value, &end);
  if (serial == 0 || serial > kMax32) return false;
  out = static_cast<uint32_t>(serial);
  return true;
}

class OptionHandler {
 public:
  // Keeps references only, so the display and the Parameters must outlive the handler.
  OptionHandler(UpdaterDisplayInterface& display, Parameters& parameters) : display_(display), p_(parameters) {}

  // Answers false when the option makes the command line invalid.
  bool handle(const OptionEntry& option, const char* value) {
    const std::string_view name = option.name;
    if (option.kind == OPTION_KIND_HELP) {
      p_.commands.Set(HELP);
      p_.helpRequested = true;
      return true;
    }
    // A command's option sets the bit of its row in the command table.
    if (const cli::Command* command = cli::FindCommand(name)) {
      p_.commands.Set(command->bit);
      return true;
    }
    // For a value-taking option, value is never null here, because _get_params skips such an
    // option when no value is found. -m reads true only for values starting with "1" or "true", so
    // "yes" or "TRUE" turns it off.
    if (name == "-OVERRIDE") p_.overrideModelCheck = true;
    else if (name == "-Y") {
      display_.message(UpdaterDisplayInterface::LEVEL_ERROR, "Unhandled command: [%s]", option.name);
      return false;
    }
    else if (name == "-n") p_.optionN = true;
    else if (name == "-e") p_.echo = true;
    else if (name == "-X") debug_mask(option, value);
    else if (name == "-Z") p_.commands.Set(OPTION_Z);
    else if (name == "-m") p_.useUEIBytes = starts_with(value, "1") || starts_with(value, "true");
    else if (name == "-i") p_.storageDirectory = value;
    else if (name == "-f") p_.birdFile = value;
    else if (name == "-l") p_.historyMessage = value;
    else if (name == "-k") {
      p_.logFile = value;
      // Marks an explicit -k, since logFile already holds a default name without one.
      p_.logFileGiven = true;
    }
    else if (name == "-s") p_.serialPort = value;
    else if (name == "-u") p_.serverUrl = value;
    else if (name == "-d") return devices(value);
    else if (name == "--jobs") return jobs(value);
    else if (name == "--json") p_.json = true;
    else if (name == "--server-timeout") return server_timeout(value);
    else if (name == "-r") return serial(value, p_.routerSerialNumber, "Discarding '0x' router serial number prefix\n",
                                         "Invalid router serial number obtained from argument [%s]");
    else if (name == "-b") return build(value);
    else if (name == "-o") baud_rate(value);
    else if (name == "-t") return transport(value);
    // Options with no branch of their own (the command-table rows, -n, -e, -o) never make the
    // command line invalid.
    return true;
  }

 private:
  // The note is logged and the error shown with the text after any "0x" prefix has been removed.
  bool serial(const char* value, uint32_t& out, const char* note, const char* error) {
    const char* digits = drop_hex_prefix(value, note);
    if (parse_serial(digits, out)) return true;
    display_.message(UpdaterDisplayInterface::LEVEL_ERROR, error, digits);
    return false;
  }

  // One serial number as always; or several, comma-separated, or "all": modules the parser
  // refused before, so a single one reads exactly as it did.
  bool devices(const char* value) {
    // Each -d starts over, so "-d 1A -d all" leaves only allDevices set.
    p_.serialNumbers.clear();
    p_.allDevices = false;
    p_.serialNumber = 0;
    // "all" must match exactly and in lower case.
    if (std::strcmp(value, "all") == 0) {
      p_.allDevices = true;
      return true;
    }
    // Without a comma the value is a single serial, parsed exactly as before lists were accepted.
    if (std::strchr(value, ',') == nullptr)
      return serial(value, p_.serialNumber, "Discarding '0x' serial number prefix\n",
                    "Invalid serial number obtained from argument [%s]");
    bool valid = true;
    const std::string list = value;
    size_t start = 0;
    for (;;) {
      const size_t comma = list.find(',', start);
      // The last item runs to the end of the text, so a trailing comma yields an empty item, which
      // is refused.
      const std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      uint32_t number = 0;
      if (serial(item.c_str(), number, "Discarding '0x' serial number prefix\n",
                 "Invalid serial number obtained from argument [%s]")) {
        // Duplicates are dropped and the first order kept: "1A,0x2B,1a" gives 0x1A then 0x2B.
        if (std::find(p_.serialNumbers.begin(), p_.serialNumbers.end(), number) == p_.serialNumbers.end())
          p_.serialNumbers.push_back(number);
      } else {
        // Parsing goes on past a bad item so that every bad item gets its own error line.
        valid = false;
      }
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    // One bad item voids the whole list; nothing partial is kept.
    if (!valid) p_.serialNumbers.clear();
    return valid;
  }

  bool jobs(const char* value) {
    const char* end = nullptr;
    // Non-digit text reads as 0 and so falls under the refusal below.
    const uint64_t count = _get_int_arg(value, &end);
    if (count == 0 || count > kMaxJobs) {
      display_.message(UpdaterDisplayInterface::LEVEL_ERROR,
                       "Invalid number of jobs obtained from argument [%s]: it must be from 1 to %u", value,
                       static_cast<unsigned>(kMaxJobs));
      return false;
    }
    p_.jobs = static_cast<unsigned>(count);
    return true;
  }

  bool server_timeout(const char* value) {
    const char* end = nullptr;
    // printable is applied to the value before it is echoed in the error line.
    const uint64_t seconds = _get_int_arg(value, &end);
    if (seconds == 0 || seconds > kMaxServerTimeout) {
      display_.message(UpdaterDisplayInterface::LEVEL_ERROR,
                       "Invalid server timeout obtained from argument [%s]: it must be from 1 to %u seconds",
                       UpdaterDisplayInterface::printable(value).c_str(), static_cast<unsigned>(kMaxServerTimeout));
      return false;
    }
    p_.serverTimeout = static_cast<unsigned>(seconds);
    return true;
  }

  bool build(const char* value) {
    const char* end = nullptr;
    // Only all-digit decimal text is taken, and it is stored re-rendered, so "007" becomes "7".
    const uint64_t number = _get_int_arg(value, &end);
    if (number > kMax32) {
      display_.message(UpdaterDisplayInterface::LEVEL_ERROR,
                       "Invalid build number obtained from argument [%s]: it must fit in 32 bits", value);
      return false;
    }
    p_.build = std::to_string(number);
    return true;
  }

  // Never refuses the command line; unusable text just leaves a rate of 0.
  void baud_rate(const char* value) {
    const char* end = nullptr;
    const uint64_t rate = _get_int_arg(value, &end);
    // Out-of-range rates read as 0 like any other unusable text, rather than wrapping onto a
    // plausible speed.
    p_.baudRate = rate > kMax32 ? 0 : static_cast<uint32_t>(rate);
  }

  bool transport(const char* value) {
    // Marked given before the check, so a refused value still counts as given. The match is on
    // leading letters, so "TCPIP" is accepted through "TCP".
    p_.transportGiven = true;
    if (std::strncmp(value, "USB", 3) == 0) {
      p_.transport = USB;
    } else if (std::strncmp(value, "TCP", 3) == 0) {
      p_.transport = TCPIP;
    } else if (std::strncmp(value, "RECOVER", 7) == 0) {
      p_.transport = TRANSPORT_RECOVER;
    } else {
      display_.message(UpdaterDisplayInterface::LEVEL_ERROR,
                       "Invalid transport type:[%s]\nMust be one of the following: USB, TCPIP, RECOVER", value);
      p_.transport = INVALID;
      return false;
    }
    return true;
  }

  void debug_mask(const OptionEntry& option, const char* value) {
    p_.debugMaskGiven = true;
    // Only a "0x" prefix selects base 16; "010" reads as decimal 10, not octal 8.
    const bool hex = value[0] == '0' && (value[1] == 'x' || value[1] == 'X');
    char* end = nullptr;
    p_.debugMask = static_cast<uint32_t>(std::strtoul(value, &end, hex ? 16 : 10));
    // Trailing characters print an error and skip activating the mask; the handler returns
    // nothing, so the command line stays valid.
    if (end != nullptr && *end != '\0') {
      display_.message(UpdaterDisplayInterface::LEVEL_ERROR,
                       "Invalid format for \"%s\" parameter, unprocessed characters [%s]", option.name, end);
      return;
    }
    Log::ActivatePackage(p_.debugMask);
  }

  UpdaterDisplayInterface& display_;
  Parameters& p_;
};

// Keeps what follows the last '/' or '\\': "/usr/bin/Updater" gives "Updater", and
// "C:\\tools\\Updater.exe" gives "Updater.exe".
std::string app_name(const char* argv0) {
  if (argv0 == nullptr) return "";
  const char* name = argv0;
  for (const char* c = argv0; *c != '\0'; ++c)
    if (*c == '/' || *c == '\\') name = c + 1;
  return name;
}

int _validate_params(Parameters&) { return 0; }

}  // namespace

namespace cli {

uint64_t _get_hex_arg(const char* text, const char** end) {
  return get_digits(text, end, "0123456789ABCDEFabcdef", 16);
}

uint64_t _get_int_arg(const char* text, const char** end) { return get_digits(text, end, "0123456789", 10); }


int _get_params(UpdaterDisplayInterface& display, int argc, char** argv, Parameters& parameters) {
  // Starts from defaults each time, so nothing from an earlier call carries over.
  parameters = Parameters{};
  parameters.appName = app_name(argc > 0 ? argv[0] : nullptr);
  OptionHandler handler(display, parameters);

  std::vector<char*> options;
  std::vector<char*> others;
  bool invalid = false;
  for (int i = 1; i < argc; ++i) {
    char* argument = argv[i];
    // An argument not starting with '-', the empty one included, is kept aside to go last.
    if (argument[0] != '-') {
      others.push_back(argument);
      continue;
    }
    options.push_back(argument);

    std::string_view name = argument;
    const char* value = nullptr;
    // "-d=1A" splits into the name "-d" and the value "1A"; only the first '=' counts.
    if (const char* equals = std::strchr(argument, '=')) {
      name = std::string_view(argument, static_cast<size_t>(equals - argument));
      value = equals + 1;
    }
    const OptionEntry* option = find_option(name);
    // Rejected arguments are skipped without a word and do not invalidate the command line.
    if (option == nullptr) continue;
    // A flag given a value with "=" is dropped.
    if (!option->takesValue && value != nullptr) continue;
    if (option->takesValue && value == nullptr) {
      // The next argument is taken as a value only if it does not start with '-'; otherwise the
      // option is dropped.
      if (i + 1 >= argc || argv[i + 1][0] == '-') continue;
      value = argv[++i];
      // The consumed value is recorded with the options so it stays next to its option after
      // reordering.
      options.push_back(argv[i]);
    }

    // Parsing continues after a refusal so that every bad option is reported.
    if (!handler.handle(*option, value)) invalid = true;
    // Help answers 0 at once, even after an earlier refusal, and argv is then left unordered and
    // nothing is logged.
    if (option->kind == OPTION_KIND_HELP) return 0;
  }

  // Example: "Updater 1A -d 2B -U" becomes "Updater -d 2B -U 1A"; argv[0] stays in place.
  int slot = 1;
  for (char* a : options) argv[slot++] = a;
  for (char* a : others) argv[slot++] = a;

  Log::log(DEBUG_APP, "\nApplication parameters:[%s]\n", parameters.appName.c_str());
  // Logs argv after reordering, not in the order it was typed.
  for (int i = 0; i < argc; ++i) Log::log(DEBUG_APP, "\t[%s]\n", argv[i]);

  return invalid ? 1 : _validate_params(parameters);
}

}  // namespace cli
