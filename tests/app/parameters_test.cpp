/*
 * Tests the command-line parser _get_params and the helpers _get_hex_arg and _get_int_arg
 * in-process, without starting the program. parse turns the test's strings into a writable argv
 * with a fixed program path in front, runs the parser into a Parameters and a CaptureDisplay that
 * collects error lines, and then reads argv back to see how the parser reordered it. Each test
 * checks the fields of Parameters, the returned result (0 or 1) and the number or text of the
 * captured errors. DebugMask changes the global Log::package_bitmask and puts back the saved value
 * at its end.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/Log.h"
#include "app/Parameters.h"
#include "support/CaptureDisplay.h"

using namespace cli;

namespace {

// Holds one parse: the parser's return value, the filled Parameters, the error lines it captured
// and the argument order it left behind.
struct Parsed {
  int result;
  Parameters p;
  CaptureDisplay display;
  std::vector<std::string> argv;  // after reordering
};

// args is taken by value because argv points into its strings, which must outlive the copy back at
// the end. The program path is inserted before any pointer is taken, so no later insert can move
// the strings.
Parsed parse(std::vector<std::string> args) {
  // appName comes from this path: the tests expect "updater", its last component.
  args.insert(args.begin(), "/opt/tools/updater");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  Parsed parsed;
  parsed.result = _get_params(parsed.display, static_cast<int>(argv.size()), argv.data(), parsed.p);
  // The parser permutes the pointers in argv, so reading them back gives the new order.
  for (char* a : argv) parsed.argv.emplace_back(a);
  return parsed;
}

}  // namespace

TEST(GetParams, DefaultsAndAppName) {
  Parsed r = parse({});
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.p.appName, "updater");
  EXPECT_EQ(r.p.transport, USB);
  EXPECT_FALSE(r.p.transportGiven);
  EXPECT_EQ(r.p.baudRate, 115200u);
  EXPECT_EQ(r.p.logFile, "Updater.log");
  EXPECT_EQ(r.p.serverUrl, UPDATER_DEFAULT_URL);
  EXPECT_TRUE(r.p.useUEIBytes);
  EXPECT_EQ(r.p.commands.Word(), 0u);
  // A stray argument that is not an option leaves appName unchanged.
  EXPECT_EQ(parse({"x"}).p.appName, "updater");
}

TEST(GetParams, SerialNumbers) {
  // Serial numbers are hexadecimal, with or without 0x, in either case. Leading zeros are accepted
  // as long as the value fits in 32 bits.
  EXPECT_EQ(parse({"-d", "0x40F5849A"}).p.serialNumber, 0x40F5849Au);
  EXPECT_EQ(parse({"-d=40f5849a"}).p.serialNumber, 0x40F5849Au);
  EXPECT_EQ(parse({"-d", "0000000040F5849A"}).p.serialNumber, 0x40F5849Au);
  EXPECT_EQ(parse({"-r", "0XD272031D"}).p.routerSerialNumber, 0xD272031Du);
  // A later value replaces the earlier one.
  EXPECT_EQ(parse({"-d", "1", "-d", "2"}).p.serialNumber, 2u);
  // Each of these is refused with exactly one error line: a bare prefix, a digit that is not
  // hexadecimal, zero, a value wider than 32 bits, and a minus sign.
  for (const char* bad : {"0x", "12G4", "0", "100000000", "FFFFFFFFFFFFFFFFF", "-1"}) {
    Parsed r = parse({std::string("-d=") + bad});
    EXPECT_EQ(r.result, 1) << bad;
    EXPECT_EQ(r.display.errors.size(), 1u) << bad;
  }
}

// Several modules are only what the parser refused before: a list or "all". A single serial
// number reads as it always has.
TEST(GetParams, SeveralModules) {
  struct Case {
    std::vector<std::string> args;
    int result;
    std::vector<uint32_t> serials;
    bool all;
    // single is serialNumber. It stays 0 whenever a list or "all" is used.
    uint32_t single;
  };
  const Case cases[] = {
      {{"-d", "40F5849A,0x2181F0EE"}, 0, {0x40F5849A, 0x2181F0EE}, false, 0},
      {{"-d=2181F0EE,40f5849a,2181F0EE"}, 0, {0x2181F0EE, 0x40F5849A}, false, 0},  // each once, in order
      {{"-d", "all"}, 0, {}, true, 0},
      {{"-d", "all", "-d", "40F5849A"}, 0, {}, false, 0x40F5849A},  // a later -d replaces the list
      {{"-d", "1,2", "-d", "all"}, 0, {}, true, 0},
      {{"-d", "40F5849A,"}, 1, {}, false, 0},
      {{"-d", ",40F5849A"}, 1, {}, false, 0},
      {{"-d", "40F5849A,0"}, 1, {}, false, 0},
      {{"-d", "40F5849A,xyz"}, 1, {}, false, 0},
      {{"-d", "ALL"}, 1, {}, false, 0},
      {{"-d", "all,40F5849A"}, 1, {}, false, 0},
  };
  for (const Case& c : cases) {
    std::string text;
    for (const std::string& a : c.args) text += a + " ";
    Parsed r = parse(c.args);
    EXPECT_EQ(r.result, c.result) << text;
    EXPECT_EQ(r.p.serialNumbers, c.serials) << text;
    EXPECT_EQ(r.p.allDevices, c.all) << text;
    EXPECT_EQ(r.p.serialNumber, c.single) << text;
    // SeveralDevices must be true exactly when a list was given or "all" was.
    EXPECT_EQ(r.p.SeveralDevices(), !c.serials.empty() || c.all) << text;
    if (c.result != 0) {
      ASSERT_EQ(r.display.errors.size(), 1u) << text;
      EXPECT_EQ(r.display.errors[0].rfind("Invalid serial number obtained from argument [", 0), 0u) << text;
    }
  }
}

// Only 1 and 3 are shown accepted, while 0, 257, text and an empty value are refused. Without the
// option, jobs stays 0.
TEST(GetParams, JobsIsALongOptionNamedInFull) {
  EXPECT_EQ(parse({"--jobs", "3"}).p.jobs, 3u);
  EXPECT_EQ(parse({"--jobs=1"}).p.jobs, 1u);
  EXPECT_EQ(parse({}).p.jobs, 0u);
  for (const char* bad : {"0", "x", "257", ""}) {
    Parsed r = parse({std::string("--jobs=") + bad});
    EXPECT_EQ(r.result, 1) << bad;
    EXPECT_EQ(r.display.errors.size(), 1u) << bad;
  }
  // A leading part of it is what it was before: "--" and "--h" still ask for help, "--j" is no
  // option at all.
  EXPECT_TRUE(parse({"--"}).p.helpRequested);
  EXPECT_TRUE(parse({"--h"}).p.helpRequested);
  Parsed j = parse({"--j", "3"});
  // "--j" gives no error at all; it is ignored and jobs keeps its default.
  EXPECT_EQ(j.result, 0);
  EXPECT_EQ(j.p.jobs, 0u);
}

TEST(GetParams, ServerTimeoutIsALongOptionOfSeconds) {
  EXPECT_EQ(parse({"--server-timeout", "5"}).p.serverTimeout, 5u);
  EXPECT_EQ(parse({"--server-timeout=3600"}).p.serverTimeout, 3600u);
  EXPECT_EQ(parse({}).p.serverTimeout, 0u);
  // A refused value must not be echoed with its escape byte (see the check below). 3600 is
  // accepted and 3601 is refused.
  for (const char* bad : {"0", "x", "3601", "", "1.5", "-1", "\x1b[31m"}) {
    Parsed r = parse({std::string("--server-timeout=") + bad});
    EXPECT_EQ(r.result, 1) << bad;
    ASSERT_EQ(r.display.errors.size(), 1u) << bad;
    EXPECT_EQ(r.display.errors[0].find('\x1b'), std::string::npos);
    EXPECT_EQ(r.display.errors[0].rfind("Invalid server timeout obtained from argument [", 0), 0u);
  }
  EXPECT_EQ(parse({"--server"}).p.serverTimeout, 0u);  // named in full only
}

TEST(GetParams, BuildTransportBaudAndFlags) {
  // A build that is not numeric becomes the text "0". A numeric build is kept as given, up to
  // 4294967295.
  EXPECT_EQ(parse({"-b", "abc"}).p.build, "0");
  EXPECT_EQ(parse({"-b", "99528558"}).p.build, "99528558");
  EXPECT_EQ(parse({"-b", "4294967295"}).p.build, "4294967295");
  EXPECT_EQ(parse({"-o", "230400"}).p.baudRate, 230400u);
  EXPECT_EQ(parse({"-o", "fast"}).p.baudRate, 0u);
  EXPECT_EQ(parse({"-o", "4295082496"}).p.baudRate, 0u);  // 2^32 + 115200 does not wrap

  // Only upper-case names are accepted, and TCP and TCPX both mean TCPIP. A refused name gives
  // INVALID and result 1, yet transportGiven is still set (checked below).
  struct { const char* value; int32_t transport; int result; } transports[] = {
      {"USB", USB, 0},     {"TCPIP", TCPIP, 0},      {"TCP", TCPIP, 0},
      {"TCPX", TCPIP, 0},  {"RECOVER", TRANSPORT_RECOVER, 0},  {"RECOVERY", TRANSPORT_RECOVER, 0},
      {"usb", INVALID, 1}, {"REC", INVALID, 1},      {"", INVALID, 1},
  };
  for (const auto& t : transports) {
    Parsed r = parse({std::string("-t=") + t.value});
    EXPECT_EQ(r.p.transport, t.transport) << t.value;
    EXPECT_EQ(r.result, t.result) << t.value;
    EXPECT_TRUE(r.p.transportGiven);
  }

  // Of the values shown, "1" and a value beginning with lower-case "true" give true, while "yes"
  // and "True" give false.
  EXPECT_TRUE(parse({"-m", "1"}).p.useUEIBytes);
  EXPECT_TRUE(parse({"-m", "trueish"}).p.useUEIBytes);
  EXPECT_FALSE(parse({"-m", "yes"}).p.useUEIBytes);
  EXPECT_FALSE(parse({"-m", "True"}).p.useUEIBytes);

  // "-OV" is taken as a leading part of -OVERRIDE. Each command flag adds its bit to the commands
  // word.
  Parsed flags = parse({"-OV", "-n", "-e", "-Z", "9", "-i", "/data", "-f", "a.bird", "-l", "note", "-k", "x.log",
                        "-s", "/dev/ttyUSB0", "-u", "127.0.0.1:8080", "-I", "-C", "-N", "-J", "-L", "-B", "-G"});
  EXPECT_EQ(flags.result, 0);
  EXPECT_TRUE(flags.p.overrideModelCheck);
  EXPECT_TRUE(flags.p.optionN);
  EXPECT_TRUE(flags.p.echo);
  EXPECT_EQ(flags.p.storageDirectory, "/data");
  EXPECT_EQ(flags.p.birdFile, "a.bird");
  EXPECT_EQ(flags.p.historyMessage, "note");
  EXPECT_EQ(flags.p.logFile, "x.log");
  EXPECT_EQ(flags.p.serialPort, "/dev/ttyUSB0");
  EXPECT_EQ(flags.p.serverUrl, "127.0.0.1:8080");
  // An exact comparison, so no other command bit may be set.
  EXPECT_EQ(flags.p.commands.Word(),
            uint32_t{OPTION_Z | VIEW_INFO | CHECK_BIRDFILE | GET_FINGERPRINT | GET_JWT | LIST_LOCAL_BUILDS |
                     LIST_BUILDS | GET_BUILD});
}

TEST(GetParams, SplittingRules) {
  // Unique prefixes, exact matches, and what gets skipped.
  EXPECT_TRUE(parse({"-OVERRIDE"}).p.overrideModelCheck);
  EXPECT_TRUE(parse({"-O"}).p.overrideModelCheck);
  EXPECT_FALSE(parse({"-OVERRIDEX"}).p.overrideModelCheck);
  EXPECT_FALSE(parse({"-OVERRIDE=1"}).p.overrideModelCheck);
  EXPECT_TRUE(parse({"--"}).p.helpRequested);  // a leading part of --help only
  // "-DU" matches no option and sets no command.
  EXPECT_EQ(parse({"-DU"}).p.commands.Word(), 0u);

  // A value that begins with "-" is not taken; that argument is read as the next option.
  Parsed next = parse({"-d", "-D"});
  EXPECT_EQ(next.result, 0);
  EXPECT_EQ(next.p.serialNumber, 0u);
  EXPECT_TRUE(next.p.commands.IsSet(DISCOVER));
  // With "=" any text is the value, even one that begins with "-".
  EXPECT_EQ(parse({"-l=-x"}).p.historyMessage, "-x");
  EXPECT_EQ(parse({"-u=http://h/p?a=b"}).p.serverUrl, "http://h/p?a=b");

  // Arguments that are not options go behind the options, which keep their values.
  Parsed moved = parse({"one", "-d", "12", "two", "-D"});
  EXPECT_EQ(moved.argv, (std::vector<std::string>{"/opt/tools/updater", "-d", "12", "-D", "one", "two"}));

  // Help stops parsing: later options are never read.
  Parsed help = parse({"-d", "12", "-h", "-d", "34", "-Y"});
  EXPECT_EQ(help.result, 0);
  EXPECT_EQ(help.p.serialNumber, 0x12u);
  EXPECT_TRUE(help.p.commands.IsSet(HELP));
  EXPECT_TRUE(help.display.errors.empty());
}

// Clearing every package first means only the bit from -X can turn DEBUG_ServerComm on. The saved
// mask is restored at the end so other tests see the logging they had.
TEST(GetParams, DebugMask) {
  const uint32_t saved = Log::package_bitmask;
  Log::DeactivatePackage(0xFFFFFFFF);
  Parsed hex = parse({"-X", "0x20"});
  EXPECT_TRUE(hex.p.debugMaskGiven);
  EXPECT_EQ(hex.p.debugMask, 0x20u);
  EXPECT_TRUE(Log::IsActive(DEBUG_ServerComm));
  Log::DeactivatePackage(0xFFFFFFFF);

  Parsed bad = parse({"-X", "12abc"});
  // A malformed -X does not fail the parse. It reports the leftover characters and activates no
  // package.
  EXPECT_EQ(bad.result, 0);
  EXPECT_EQ(Log::package_bitmask, 0u);
  ASSERT_EQ(bad.display.errors.size(), 1u);
  EXPECT_EQ(bad.display.errors[0], "Invalid format for \"-X\" parameter, unprocessed characters [abc]");
  // Without 0x the value is read as decimal: 65536 stays 65536.
  EXPECT_EQ(parse({"-X", "65536"}).p.debugMask, 65536u);
  Log::DeactivatePackage(0xFFFFFFFF);
  Log::ActivatePackage(saved);
}

TEST(GetHexIntArg, AcceptOnlyTheirDigits) {
  const char* end = nullptr;
  const char text[] = "1aF";
  // On success, end points just past the last digit: three digits put it at text + 3.
  EXPECT_EQ(_get_hex_arg(text, &end), 0x1AFu);
  EXPECT_EQ(end, text + 3);
  end = nullptr;
  // An invalid digit gives 0 and leaves end untouched.
  EXPECT_EQ(_get_hex_arg("12G4", &end), 0u);
  EXPECT_EQ(end, nullptr);
  EXPECT_EQ(_get_hex_arg("12", nullptr), 0u);
  // _get_int_arg gives 0 for empty text and for a trailing letter. It reads "007" as decimal 7,
  // and a value too large for 64 bits gives UINT64_MAX.
  EXPECT_EQ(_get_int_arg("", &end), 0u);
  EXPECT_EQ(_get_int_arg("1a", &end), 0u);
  EXPECT_EQ(_get_int_arg("007", &end), 7u);
  EXPECT_EQ(_get_int_arg("99999999999999999999999", &end), UINT64_MAX);
}
