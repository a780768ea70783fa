#pragma once
// The one argument reader of the stand-in programs: each program names its options with an
// action apiece, and getopt_long reads the command line, handing every option to its action in
// the order given (an option may act on what an earlier one made). The usage text is the
// program's --help, and --help refuses to print one that leaves out an option the program takes
// or names one it does not.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace simcli {

class CommandLine {
 public:
  // What may stand among the options besides them.
  enum class Rest {
    None,      // nothing
    Operands,  // words that are no option, anywhere among them
    Command,   // after a "--" that ends the options, a command of at least one word
  };

  // usage: the whole --help text, from "usage: PROGRAM ...".
  CommandLine(std::string program, std::string usage);

  // An option without a value, and one with a value (--name VALUE or --name=VALUE; a short
  // name takes -x VALUE). An action throws std::invalid_argument for a value it cannot take.
  CommandLine& Flag(const std::string& name, std::function<void()> action, char shortName = 0);
  CommandLine& Value(const std::string& name, std::function<void(const std::string&)> action, char shortName = 0);

  // Reads argv and answers -1 when the program is to run, or the status it is to exit with: 0
  // after -h or --help, 2 after an argument it cannot take (with the reason). The usage goes to
  // standard error either way: standard output is where the programs say they are ready.
  int Parse(int argc, char** argv, Rest rest = Rest::None);

  // The operands, or the command's words, in their order.
  const std::vector<std::string>& Remaining() const { return remaining_; }

  // For what only the options together can tell: says why on standard error with the usage, and
  // answers 2, the status to exit with.
  int Refuse(const std::string& reason) const;

  // The long options the usage names that the program does not take, and those it takes that
  // the usage leaves out, each with its dashes; empty when the two agree.
  std::vector<std::string> UsageMismatches() const;

 private:
  struct Option {
    std::string name;
    char shortName = 0;
    bool takesValue = false;
    std::function<void(const std::string&)> action;
  };

  CommandLine& add(Option option);

  std::string program_;
  std::string usage_;
  std::vector<Option> options_;
  std::vector<std::string> remaining_;
};

// Each throws std::invalid_argument for text that is not wholly the value.
// A number in base (0: decimal, 0x hexadecimal or 0 octal, as C writes them) up to maximum.
unsigned long ParseNumber(const std::string& text, int base, unsigned long maximum);
// count hexadecimal words of up to 32 bits, separated by commas.
std::vector<uint32_t> ParseHexWords(const std::string& text, size_t count);

// The fields of text between separators, empty ones included.
std::vector<std::string> SplitFields(const std::string& text, char separator);

}  // namespace simcli
