#pragma once
// The parsed command line.
#include <cstdint>
#include <string>
#include <vector>

#include "ui/UpdaterDisplayInterface.h"
#include "tessaloom/common/aLinkSpec.h"
#include "updater/UpdateServerRequest.h"

enum COMMANDS : uint32_t {
  DISCOVER = 0x00000001,
  UPDATE = 0x00000002,
  LIST_BUILDS = 0x00000004,
  GET_BUILD = 0x00000008,
  VIEW_INFO = 0x00000010,
  CHECK_BIRDFILE = 0x00000020,
  GET_FINGERPRINT = 0x00000040,
  OPTION_Z = 0x00000080,
  GET_JWT = 0x00000100,
  LIST_LOCAL_BUILDS = 0x00000200,
  HELP = 0x80000000,
};

// Any of these bits means the operator asked for something to be done.
constexpr uint32_t ANY_COMMAND_MASK = 0x000307FF;

class CommandsClass {
 public:
  void Set(uint32_t bit) { word |= bit; }
  bool IsSet(uint32_t mask) const { return (word & mask) != 0; }
  uint32_t Word() const { return word; }

 private:
  uint32_t word = 0;
};

// -t names a transport of the link library (USB, TCPIP), or the recovery through a boot loader,
// which is no link at all; 0 (INVALID) after a value -t does not know.
constexpr int32_t TRANSPORT_RECOVER = 255;

struct Parameters {
  CommandsClass commands;
  uint32_t serialNumber = 0;
  // -d with several serial numbers (comma-separated, each once, in the order given), or -d all:
  // every module discovery finds. serialNumber stays 0 then.
  std::vector<uint32_t> serialNumbers;
  bool allDevices = false;
  // --jobs: at most this many modules updated at once; 0 for all of them.
  unsigned jobs = 0;
  // --json: standard output carries one JSON document, the text lines go to standard error.
  bool json = false;
  // --server-timeout: seconds a server reply may take in all, and a download may stay below its
  // throughput floor; 0 keeps the defaults.
  unsigned serverTimeout = 0;
  bool SeveralDevices() const { return allDevices || !serialNumbers.empty(); }
  uint32_t routerSerialNumber = 0;
  int32_t transport = USB;
  bool transportGiven = false;
  std::string serialPort;
  uint32_t baudRate = 115200;
  uint8_t moduleAddress = 0;
  std::string birdFile;
  std::string historyMessage;
  std::string build;
  bool echo = false;
  std::string serverUrl = UPDATER_DEFAULT_URL;
  bool optionN = false;
  std::string storageDirectory;
  std::string appName;
  std::string logFile = "Updater.log";
  bool logFileGiven = false;  // -k: the diagnostic log goes to logFile instead of standard error
  bool overrideModelCheck = false;
  bool useUEIBytes = true;
  uint32_t debugMask = 0;
  bool debugMaskGiven = false;
  bool helpRequested = false;
};

// The command line's own helpers keep their names, in a namespace of their own (names beginning
// with an underscore are the implementation's at global scope).
namespace cli {

// 0 when the command line is valid, 1 when an option was rejected. argv is reordered so that
// arguments that are not options come last.
int _get_params(UpdaterDisplayInterface& display, int argc, char** argv, Parameters& parameters);

// Both accept only an all-digit text (hexadecimal or decimal); on refusal they answer 0 and
// leave *end alone. A value too large for 64 bits answers UINT64_MAX.
uint64_t _get_hex_arg(const char* text, const char** end);
uint64_t _get_int_arg(const char* text, const char** end);

}  // namespace cli
