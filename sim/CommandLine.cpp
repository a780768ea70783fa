#include "sim/CommandLine.h"

#include <getopt.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <set>
#include <stdexcept>
#include <utility>

namespace simcli {
namespace {

// getopt_long answers a long option with its index from here on, clear of every short name.
constexpr int kFirstLong = 256;

bool option_character(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-'; }

// The long options a text names: "--" after a start or a character that cannot be part of a
// word, then a letter or digit; "--" alone (the end of the options) is none.
std::set<std::string> named_long_options(const std::string& text) {
  std::set<std::string> names;
  for (size_t at = text.find("--"); at != std::string::npos; at = text.find("--", at + 2)) {
    if (at > 0 && option_character(text[at - 1])) continue;
    size_t end = at + 2;
    while (end < text.size() && option_character(text[end])) ++end;
    std::string name = text.substr(at + 2, end - at - 2);
    while (!name.empty() && name.back() == '-') name.pop_back();
    if (!name.empty() && std::isalnum(static_cast<unsigned char>(name[0])) != 0) names.insert(name);
  }
  return names;
}

bool names_short_option(const std::string& text, char shortName) {
  const std::string wanted = {'-', shortName};
  for (size_t at = text.find(wanted); at != std::string::npos; at = text.find(wanted, at + 1)) {
    const bool startsWord = at == 0 || !option_character(text[at - 1]);
    const bool endsWord = at + 2 >= text.size() || !option_character(text[at + 2]);
    if (startsWord && endsWord) return true;
  }
  return false;
}

}  // namespace

CommandLine::CommandLine(std::string program, std::string usage) : program_(std::move(program)), usage_(std::move(usage)) {}

CommandLine& CommandLine::Flag(const std::string& name, std::function<void()> action, char shortName) {
  return add({name, shortName, false, [action = std::move(action)](const std::string&) { action(); }});
}

CommandLine& CommandLine::Value(const std::string& name, std::function<void(const std::string&)> action, char shortName) {
  return add({name, shortName, true, std::move(action)});
}

CommandLine& CommandLine::add(Option option) {
  for (const Option& o : options_)
    if (o.name == option.name || (option.shortName != 0 && o.shortName == option.shortName))
      throw std::logic_error("option given twice: " + option.name);
  if (option.name == "help" || option.shortName == 'h') throw std::logic_error("-h and --help are every program's");
  options_.push_back(std::move(option));
  return *this;
}

int CommandLine::Parse(int argc, char** argv, Rest rest) {
  remaining_.clear();
  // A command is the first word that is no option ("+"); otherwise every word that is no option
  // comes back in its place as 1 ("-"), whatever POSIXLY_CORRECT says. ":" tells a missing value
  // from an unknown option.
  std::string shortOptions = rest == Rest::Command ? "+:h" : "-:h";
  std::vector<option> longOptions;
  for (size_t i = 0; i < options_.size(); ++i) {
    const Option& o = options_[i];
    longOptions.push_back({o.name.c_str(), o.takesValue ? required_argument : no_argument, nullptr, kFirstLong + int(i)});
    if (o.shortName != 0) {
      shortOptions += o.shortName;
      if (o.takesValue) shortOptions += ':';
    }
  }
  longOptions.push_back({"help", no_argument, nullptr, 'h'});
  longOptions.push_back({nullptr, 0, nullptr, 0});

  // What an option with the short name or long index c is called on the command line.
  const auto called = [&](int c) -> std::string {
    if (c >= kFirstLong && size_t(c - kFirstLong) < options_.size()) return "--" + options_[size_t(c - kFirstLong)].name;
    return std::string("-") + char(c);
  };
  opterr = 0;
  optind = 0;  // reads argv afresh
  const char* lastValue = nullptr;
  for (;;) {
    const int c = getopt_long(argc, argv, shortOptions.c_str(), longOptions.data(), nullptr);
    if (c == -1) break;
    if (c == 'h') {
      const std::vector<std::string> mismatches = UsageMismatches();
      if (!mismatches.empty()) {
        std::string list;
        for (const std::string& m : mismatches) list += " " + m;
        std::fprintf(stderr, "%s: the usage does not match the options:%s\n", program_.c_str(), list.c_str());
        return 70;
      }
      std::fputs(usage_.c_str(), stderr);
      return 0;
    }
    if (c == ':') return Refuse(called(optopt) + " needs a value");
    if (c == '?') {
      if (optopt >= kFirstLong) return Refuse(called(optopt) + " takes no value");
      if (optopt != 0) return Refuse("unknown option " + called(optopt));
      return Refuse(std::string("unknown option ") + argv[optind - 1]);
    }
    if (c == 1) {
      if (rest != Rest::Operands) return Refuse(std::string("unexpected argument: ") + optarg);
      remaining_.emplace_back(optarg);
      continue;
    }
    const auto chosen = c >= kFirstLong ? options_.begin() + (c - kFirstLong)
                                        : std::find_if(options_.begin(), options_.end(),
                                                       [c](const Option& o) { return o.shortName == c; });
    lastValue = optarg;
    try {
      chosen->action(optarg != nullptr ? optarg : "");
    } catch (const std::logic_error& e) {  // std::invalid_argument, and std::out_of_range from a conversion
      return Refuse(e.what());
    }
  }

  const bool separated = optind > 1 && std::strcmp(argv[optind - 1], "--") == 0 && argv[optind - 1] != lastValue;
  if (rest == Rest::Command) {
    if (!separated) return Refuse(optind < argc ? std::string("a command follows \"--\", not ") + argv[optind] : "no command");
    if (optind >= argc) return Refuse("no command after \"--\"");
  } else if (rest == Rest::None && optind < argc) {
    return Refuse(std::string("unexpected argument: ") + argv[optind]);
  }
  for (int i = optind; i < argc; ++i) remaining_.emplace_back(argv[i]);
  return -1;
}

int CommandLine::Refuse(const std::string& reason) const {
  std::fprintf(stderr, "%s: %s\n%s", program_.c_str(), reason.c_str(), usage_.c_str());
  return 2;
}

std::vector<std::string> CommandLine::UsageMismatches() const {
  std::set<std::string> named = named_long_options(usage_);
  named.erase("help");
  std::vector<std::string> out;
  for (const Option& o : options_) {
    if (named.erase(o.name) == 0) out.push_back("--" + o.name + " (not in the usage)");
    if (o.shortName != 0 && !names_short_option(usage_, o.shortName))
      out.push_back(std::string("-") + o.shortName + " (not in the usage)");
  }
  for (const std::string& name : named) out.push_back("--" + name + " (not an option)");
  return out;
}

unsigned long ParseNumber(const std::string& text, int base, unsigned long maximum) {
  // std::stoul would also take leading blanks and a sign (and wrap a negative number round).
  if (text.empty() || std::isalnum(static_cast<unsigned char>(text[0])) == 0)
    throw std::invalid_argument("bad number: " + text);
  size_t used = 0;
  unsigned long v = 0;
  try {
    v = std::stoul(text, &used, base);
  } catch (const std::logic_error&) {
    throw std::invalid_argument("bad number: " + text);
  }
  if (used != text.size() || v > maximum) throw std::invalid_argument("bad number: " + text);
  return v;
}

std::vector<uint32_t> ParseHexWords(const std::string& text, size_t count) {
  const std::vector<std::string> fields = SplitFields(text, ',');
  if (fields.size() != count)
    throw std::invalid_argument(std::to_string(count) + " hexadecimal words wanted, separated by commas: " + text);
  std::vector<uint32_t> words;
  for (const std::string& field : fields) words.push_back(uint32_t(ParseNumber(field, 16, 0xFFFFFFFF)));
  return words;
}

std::vector<std::string> SplitFields(const std::string& text, char separator) {
  std::vector<std::string> out(1);
  for (const char c : text) {
    if (c == separator)
      out.emplace_back();
    else
      out.back() += c;
  }
  return out;
}

}  // namespace simcli
