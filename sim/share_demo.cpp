// share_demo: link sharing between two processes. "serve" holds the link to a simulated module
// and shares it; "find" finds a sharing server by discovery and reads the module's build and
// version through it. Discovery multicasts (on this host) or beacons (on a network): run both
// only inside a network namespace of your own.
#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "sim/CommandLine.h"
#include "sim/ModuleArguments.h"
#include "sim/TcpModule.h"
#include "tessaloom/api/Module.h"
#include "tessaloom/api/SystemClass.h"
#include "tessaloom/common/aVersion.h"

namespace {

using Marlovex::Tessaloom::aWeaveConfig;
using Marlovex::Tessaloom::Module;
using Marlovex::Tessaloom::SystemClass;

// Printed for help and refusals. Serve's first output line, "port N", is the line a driving script
// reads, so it must keep the form this text promises.
const char kUsage[] =
    "usage: share_demo serve [--serial HEX] [--model N] [--build N] [--version MAJOR.MINOR.PATCH]\n"
    "                        [--interface IPV4 | --owner-only] [--heartbeat-ms N]\n"
    "       share_demo find [--serial HEX] [--interface IPV4 | --owner-only]\n"
    "serve runs a simulated module, connects to it with link sharing on and prints \"port N\"\n"
    "with the sharing server's port once it serves; it stops on SIGINT, SIGTERM or the end of\n"
    "standard input. Without --interface it serves this host only; with it, it serves on that\n"
    "address of this host and answers discovery beacons there. With --owner-only it serves this\n"
    "user only, on a socket in a folder nobody else can enter, and N is its slot there.\n"
    "find discovers sharing servers (on this host, or with --interface by beacons through that\n"
    "address, or with --owner-only this user's own in that folder), connects to the module with\n"
    "the serial number (any, without --serial) and prints its build and firmware version.\n";

// Written only by on_signal and read by the serve loop; volatile sig_atomic_t is the type the C++
// standard lets a signal handler write and ordinary code read back.
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

// Filled by parse. The identity starts from ModuleIdentity's defaults, so any option not given
// keeps its default value.
struct Options {
  std::string mode;
  modulesim::ModuleIdentity identity;
  bool serialGiven = false;
  // Held in network byte order, like s_addr. The default is loopback, so sharing stays on this
  // host unless --interface replaces it.
  uint32_t interface = htonl(INADDR_LOOPBACK);
  bool interfaceGiven = false;
  bool ownerOnly = false;
  int heartbeatMs = 0;
};

// Answers -1 when the arguments make a run, or the status to exit with.
int parse(int argc, char** argv, Options* o) {
  simcli::CommandLine arguments("share_demo", kUsage);
  modulesim::ModuleIdentity& id = o->identity;
  // This callback captures o rather than id because it also sets serialGiven, which find uses to
  // choose between one module and any module.
  arguments.Value("serial",
                  [o](const std::string& v) {
                    o->identity.serial = modulesim::ParseSerial(v);
                    o->serialGiven = true;
                  })
      .Value("model", [&id](const std::string& v) { id.model = modulesim::ParseModel(v); })
      .Value("build", [&id](const std::string& v) { id.build = modulesim::ParseBuild(v); })
      .Value("version", [&id](const std::string& v) { id.version = modulesim::ParseVersion(v); })
      .Value("interface",
             [o](const std::string& v) {
               in_addr address{};
               // inet_pton returns 1 only for a valid dotted IPv4 address; a 0 or -1 result
               // becomes an invalid_argument that carries the text given.
               if (inet_pton(AF_INET, v.c_str(), &address) != 1) throw std::invalid_argument("bad IPv4 address: " + v);
               o->interface = address.s_addr;
               o->interfaceGiven = true;
             })
      .Value("heartbeat-ms", [o](const std::string& v) { o->heartbeatMs = int(simcli::ParseNumber(v, 10, 60000)); })
      .Flag("owner-only", [o] { o->ownerOnly = true; });
  // A non-negative status means parsing already settled the run, as with help or a refusal.
  // Rest::Operands leaves the bare words, here the mode, in Remaining().
  if (const int status = arguments.Parse(argc, argv, simcli::CommandLine::Rest::Operands); status >= 0) return status;
  // Both options decide where the server lives, so giving both is refused.
  if (o->ownerOnly && o->interfaceGiven) return arguments.Refuse("--interface or --owner-only, not both");
  // Exactly one word, serve or find, is accepted; no word, two words or any other word is refused.
  if (arguments.Remaining().size() != 1 || (arguments.Remaining()[0] != "serve" && arguments.Remaining()[0] != "find"))
    return arguments.Refuse("serve or find");
  o->mode = arguments.Remaining()[0];
  return -1;
}

// Both modes use this configuration, so the finder looks where the server serves. Sharing is on,
// fallback is off, the server is loopback-only unless --interface was given, and --owner-only is
// passed through.
aWeaveConfig sharing(const Options& o) {
  aWeaveConfig config;
  config.sharingEnabled = true;
  config.allowFallback = false;
  config.loopbackOnly = !o.interfaceGiven;
  config.serverInterface = o.interface;
  config.ownerOnly = o.ownerOnly;
  return config;
}

// Checks standard input without blocking, since poll with a zero timeout returns at once. No
// pending input, a poll error or a closed descriptor (POLLNVAL) all count as not ended, so serve
// then runs until a signal. Readable input is read, up to 64 bytes, and discarded; a read of 0
// (end of input) or an error ends the run.
bool input_ended() {
  pollfd p{0, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0 || (p.revents & POLLNVAL) != 0) return false;
  char buffer[64];
  return read(0, buffer, sizeof buffer) <= 0;
}

int serve(const Options& o) {
  // sim is declared first so it is destroyed last, after module, whose link goes to the
  // simulator's TCP port.
  modulesim::TcpModule sim(o.identity);
  Module module(o.identity.address, 0);
  // The configuration is set before connecting, so the sharing server starts together with the
  // link.
  if (module.setConfig(sharing(o)) != aErrNone) return 1;
  linkSpec direct{};
  direct.type = TCPIP;
  direct.serialNumber = o.identity.serial;
  // The direct link goes to the simulator on loopback, at the port the simulator chose.
  direct.t.ip.ipAddress = htonl(INADDR_LOOPBACK);
  direct.t.ip.ipPort = sim.Port();
  const aErr err = module.connectFromSpec(direct);
  if (err != aErrNone) {
    std::fprintf(stderr, "share_demo: cannot share the module's link (error %d)\n", int(err));
    return 1;
  }
  aWeaveConfig config;
  // Read back after connecting, because the server's port and interface are known only once it
  // serves.
  module.getConfig(&config);
  char where[INET_ADDRSTRLEN] = {};
  in_addr address{};
  address.s_addr = config.serverInterface;
  inet_ntop(AF_INET, &address, where, sizeof where);
  // Printed first, on a line of its own, for scripts; with --owner-only the same number is the
  // slot.
  std::printf("port %u\n", unsigned(config.serverPort));
  if (o.ownerOnly)
    std::printf("sharing module %08X with this user only, in slot %u\n", unsigned(o.identity.serial),
                unsigned(config.serverPort));
  else
    std::printf("sharing module %08X on %s port %u\n", unsigned(o.identity.serial), where, unsigned(config.serverPort));
  // stdout going to a pipe is fully buffered, so without this flush a reader waiting for "port N"
  // would not see it until exit.
  std::fflush(stdout);
  uint8_t state = 0;
  // Each pass sleeps about 10 ms, so tick counts roughly tens of milliseconds; the loop ends on a
  // signal or at the end of standard input.
  for (int tick = 0; !g_stop && !input_ended(); ++tick) {
    // A heartbeat goes out every heartbeatMs/10 ticks, and at least every tick. For example, 500
    // ms gives every 50 ticks, about half a second, and 0 sends none. The state alternates between
    // 0 and 1.
    if (o.heartbeatMs > 0 && tick % std::max(1, o.heartbeatMs / 10) == 0) {
      sim.With([&](modulesim::ModuleCore& core) { core.SendHeartbeat(state); });
      state ^= 1;
    }
    usleep(10000);
  }
  return 0;
}

int find(const Options& o) {
  // Discovery fills in the link, so no route to the module is given here; the shared configuration
  // decides where discovery looks.
  Module module(2, 0);
  if (module.setConfig(sharing(o)) != aErrNone) return 1;
  // Without --serial, 0 is passed, which the usage text describes as any module.
  const aErr err = module.discoverAndConnect(AWEAVE, o.serialGiven ? o.identity.serial : 0);
  if (err != aErrNone) {
    std::fprintf(stderr, "share_demo: no shared module found (error %d)\n", int(err));
    return 1;
  }
  linkSpec found{};
  // The found link describes the sharing server that was reached; its IP address and port are
  // printed below.
  module.getLinkSpecifier(&found);
  uint32_t build = 0, version = 0;
  SystemClass system;
  system.init(&module);
  aErr read = module.getBuild(&build);
  // The version is asked for only once the build was read, so the first failure is the one
  // reported.
  if (read == aErrNone) read = system.getVersion(&version);
  if (read != aErrNone) {
    std::fprintf(stderr, "share_demo: the module did not answer through the server (error %d)\n", int(read));
    return 1;
  }
  char versionText[32] = {};
  // Formats the packed version number as text in versionText.
  aVersion_ParseString(version, versionText, sizeof versionText);
  char where[INET_ADDRSTRLEN] = {};
  in_addr address{};
  address.s_addr = found.t.ip.ipAddress;
  inet_ntop(AF_INET, &address, where, sizeof where);
  char through[64];
  if (o.ownerOnly)
    std::snprintf(through, sizeof through, "this user's server in slot %u", unsigned(found.t.ip.ipPort));
  else
    std::snprintf(through, sizeof through, "the server at %s port %u", where, unsigned(found.t.ip.ipPort));
  std::printf("module %08X at address %u, through %s: build %u, version %s\n", unsigned(found.serialNumber),
              unsigned(module.getModuleAddress()), through, unsigned(build), versionText);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  // Help and refusals are settled before the signal handlers are installed.
  if (const int status = parse(argc, argv, &o); status >= 0) return status;
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  try {
    // An exception from either mode ends the run with status 1 and its message.
    return o.mode == "serve" ? serve(o) : find(o);
  } catch (const std::exception& e) {
    std::cerr << "share_demo: " << e.what() << "\n";
    return 1;
  }
}
