// module_sim: one simulated module over TCP on 127.0.0.1 or over a pseudo-terminal, for demos
// and for tests that run the updater against a module.
#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/DiscoveryResponder.h"
#include "sim/PtyModule.h"
#include "sim/CommandLine.h"
#include "sim/ModuleArguments.h"
#include "sim/TcpModule.h"
#include "sim/WarmStart.h"

namespace {

// Set by the SIGINT and SIGTERM handler; run checks it on every pass.
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

const char kUsage[] =
    "usage: module_sim (--tcp [--port N] [--discovery IPV4] | --pty) [--serial HEX] [--model N]\n"
    "                  [--build N] [--address N] [--version MAJOR.MINOR.PATCH] [--name TEXT]\n"
    "                  [--features HEX] [--child SERIAL_HEX,ADDRESS,MODEL,BUILD,MAJOR.MINOR.PATCH[,NAME]]...\n"
    "                  [--heartbeat-ms N] [--emit N] [--late-build ADDR,MS]... [--uptime S]\n"
    "                  [LINK FAULT]... [UPGRADE OPTION]...\n"
    "Runs one simulated module and prints \"port N\" or \"pty PATH\" once it is ready, and\n"
    "\"fault ACTION\" as it acts on each --link-fault. Once a host\n"
    "has connected (TCP) or sent its first magic packet (pty), it sends a heartbeat every N ms\n"
    "and N unasked packets once. Stops on SIGINT, SIGTERM or end of standard input.\n"
    "--address is even, 2 to 254 (default 4). --version is the firmware version and --name the\n"
    "module's name (at most 32 bytes) that the system entity reports; --features its protocol\n"
    "features. Each --child puts a module on its I2C bus at that even address, which makes it a\n"
    "router. --discovery also answers network discovery on the interface with that address,\n"
    "giving the TCP port. --late-build makes the module at ADDR (this one or a child) answer the\n"
    "build query MS late. --uptime is the uptime in seconds the system entity reports at start\n"
    "(default 3600); it counts up, and from 0 again after each restart into the loader or the new\n"
    "firmware. The modules behind a router take the upgrade options, but none of the faults.\n";

// Filled by parse, which also refuses combinations that do not fit one transport.
struct Options {
  bool tcp = false;
  bool pty = false;
  int port = 0;
  modulesim::ModuleIdentity identity;
  std::vector<modulesim::ModuleIdentity> children;
  bool discovery = false;
  // Kept as inet_pton gives it and passed unchanged to the module and to the discovery responder.
  uint32_t discoveryInterface = 0;  // network order
  int heartbeatMs = 0;
  size_t emit = 0;
  std::vector<std::pair<uint8_t, int>> lateBuilds;  // module address, delay
  // Left unset, the core keeps its own uptime; SetUptime is called only when a value is given.
  std::optional<uint32_t> uptime;
  modulesim::UpgradeSetup upgrade;
  modulesim::LinkFaultSetup faults;
};

// Takes "ADDR,MS": "6,250" gives address 6 and 250 ms. The delay is decimal, at most 600000.
std::pair<uint8_t, int> late_build(const std::string& text) {
  const auto f = simcli::SplitFields(text, ',');
  if (f.size() != 2) throw std::invalid_argument("bad late build: " + text);
  return {modulesim::ParseAddress(f[0]), int(simcli::ParseNumber(f[1], 10, 600000))};
}

// inet_pton answers 1 only for a valid dotted IPv4 address; the result stays in network order.
uint32_t ipv4(const std::string& text) {
  in_addr address{};
  if (inet_pton(AF_INET, text.c_str(), &address) != 1) throw std::invalid_argument("bad IPv4 address: " + text);
  return address.s_addr;
}

// Answers -1 when the arguments make a module, or the status to exit with.
int parse(int argc, char** argv, Options* o) {
  using simcli::ParseNumber;
  // The usage text gains the link fault and upgrade option descriptions, whose options
  // AddLinkFaultOptions and AddUpgradeOptions register below.
  simcli::CommandLine arguments("module_sim", std::string(kUsage) + modulesim::kLinkFaultUsage + modulesim::kUpgradeUsage);
  // A reference, so that the identity handlers write straight into o->identity.
  modulesim::ModuleIdentity& id = o->identity;
  arguments.Flag("tcp", [o] { o->tcp = true; })
      .Flag("pty", [o] { o->pty = true; })
      .Value("port", [o](const std::string& v) { o->port = int(ParseNumber(v, 10, 65535)); })
      .Value("discovery",
             [o](const std::string& v) {
               o->discovery = true;
               o->discoveryInterface = ipv4(v);
             })
      .Value("serial", [&id](const std::string& v) { id.serial = modulesim::ParseSerial(v); })
      .Value("model", [&id](const std::string& v) { id.model = modulesim::ParseModel(v); })
      .Value("build", [&id](const std::string& v) { id.build = modulesim::ParseBuild(v); })
      .Value("address", [&id](const std::string& v) { id.address = modulesim::ParseAddress(v); })
      .Value("version", [&id](const std::string& v) { id.version = modulesim::ParseVersion(v); })
      .Value("name", [&id](const std::string& v) { id.name = modulesim::ParseName(v); })
      .Value("features", [&id](const std::string& v) { id.protocolFeatures = uint32_t(ParseNumber(v, 16, 0xFFFFFFFF)); })
      .Value("child", [o](const std::string& v) { o->children.push_back(modulesim::ParseModuleIdentity(v)); })
      .Value("late-build", [o](const std::string& v) { o->lateBuilds.push_back(late_build(v)); })
      .Value("heartbeat-ms", [o](const std::string& v) { o->heartbeatMs = int(ParseNumber(v, 10, 3600000)); })
      .Value("emit", [o](const std::string& v) { o->emit = ParseNumber(v, 10, 1000000); })
      .Value("uptime", [o](const std::string& v) { o->uptime = uint32_t(ParseNumber(v, 10, 0xFFFFFFFF)); });
  modulesim::AddLinkFaultOptions(arguments, &o->faults);
  modulesim::AddUpgradeOptions(arguments, [o]() -> modulesim::UpgradeSetup& { return o->upgrade; });
  if (const int status = arguments.Parse(argc, argv); status >= 0) return status;

  // Both or neither is refused.
  if (o->tcp == o->pty) return arguments.Refuse("one of --tcp and --pty");
  // Only a clash with the module's own address is caught here; children that share an address are
  // left to AddChild.
  for (const auto& c : o->children)
    if (c.address == o->identity.address) return arguments.Refuse("a child at the module's own address");
  // The port starts at 0, so --port 0 with --pty passes.
  if (o->pty && o->port != 0) return arguments.Refuse("--port is for --tcp");
  if (o->pty && o->discovery) return arguments.Refuse("--discovery is for --tcp");
  if (o->pty && o->faults.NeedsTcp()) return arguments.Refuse("--segments and --link-fault are for --tcp");
  // -1 tells main to go on and make the module.
  return -1;
}

// The module behind either transport, as far as the run loop needs it.
struct Module {
  // True once a host is there: a TCP connection, or on a pty the first magic packet the core has
  // counted.
  std::function<bool()> hostPresent;
  // Runs a function on the core through the transport's With.
  std::function<void(const std::function<void(modulesim::ModuleCore&)>&)> with;
  // The pty module passes a function that does nothing.
  std::function<void(const modulesim::TimedLinkFault&)> act;  // TCP only
};

// Turns one timed fault into the matching call on the TCP module.
void act_on(modulesim::TcpModule& module, const modulesim::TimedLinkFault& fault) {
  using Action = modulesim::TimedLinkFault::Action;
  switch (fault.action) {
    case Action::Reset: module.ResetConnection(); break;
    case Action::Close: module.CloseConnection(); break;
    case Action::Vanish: module.Vanish(fault.awayMs); break;
    case Action::StopReading:
      module.StopReading(true);
      // Announced only once it holds: a read already under way may still take bytes.
      for (int i = 0; i < 1000 && !module.ReadingStopped(); ++i) usleep(1000);
      break;
    case Action::ResumeReading: module.StopReading(false); break;
  }
}

// These are the words printed on each "fault ACTION" line; "?" is reached only for a value outside
// the listed actions.
const char* action_name(modulesim::TimedLinkFault::Action action) {
  using Action = modulesim::TimedLinkFault::Action;
  switch (action) {
    case Action::Reset: return "reset";
    case Action::Close: return "close";
    case Action::Vanish: return "vanish";
    case Action::StopReading: return "stop-reading";
    case Action::ResumeReading: return "resume-reading";
  }
  return "?";
}

// True at end of file on standard input; a closed descriptor is simply not watched.
bool input_ended() {
  // Static: once descriptor 0 is found not open, standard input is never polled again.
  static bool watching = true;
  if (!watching) return false;
  pollfd p{0, POLLIN, 0};
  // A zero timeout, so the run loop never blocks here.
  if (poll(&p, 1, 0) <= 0) return false;
  if ((p.revents & POLLNVAL) != 0) {
    watching = false;
    return false;
  }
  char buffer[256];
  // Whatever input arrives is read and thrown away; only a read of 0 (end of file) or an error
  // stops the run.
  return read(0, buffer, sizeof buffer) <= 0;
}

void run(const Options& o, const Module& module) {
  using Clock = std::chrono::steady_clock;
  // Makes the unasked packets go out only once, on the first pass that sees a host.
  bool emitted = false;
  // Alternates between 0 and 1 with each heartbeat sent.
  uint8_t state = 0;
  // Starts at now, so the first heartbeat goes out on the first pass that sees a host.
  auto nextBeat = Clock::now();
  // The timed link faults count from the first host's arrival.
  std::optional<Clock::time_point> arrived;
  // Faults are taken in list order: each one waits until every fault before it has been acted on,
  // even if its own time came earlier.
  size_t nextFault = 0;
  while (!g_stop && !input_ended()) {
    if (arrived) {
      for (; nextFault < o.faults.timed.size(); ++nextFault) {
        const auto& fault = o.faults.timed[nextFault];
        // A fault at 500 ms is acted on at the first pass at least 500 ms after arrival; passes
        // come about every 5 ms.
        if (Clock::now() < *arrived + std::chrono::milliseconds(fault.atMs)) break;
        module.act(fault);
        // Whoever drives the host can wait for this line instead of guessing at the time.
        std::printf("fault %s\n", action_name(fault.action));
        // Flushed so the line reaches a reader through a pipe at once.
        std::fflush(stdout);
      }
    }
    if (module.hostPresent()) {
      // Set only once; a host that leaves and a new one that comes do not restart the fault clock.
      if (!arrived) arrived = Clock::now();
      if (!emitted && o.emit > 0) {
        module.with([&](modulesim::ModuleCore& core) { core.Emit(o.emit); });
        emitted = true;
      }
      if (o.heartbeatMs > 0 && Clock::now() >= nextBeat) {
        module.with([&](modulesim::ModuleCore& core) { core.SendHeartbeat(state); });
        state ^= 1;
        // Measured from after the heartbeat is sent, so beats are spaced by at least heartbeatMs.
        nextBeat = Clock::now() + std::chrono::milliseconds(o.heartbeatMs);
      }
    }
    // The 5 ms sleep sets how finely faults and heartbeats are timed.
    usleep(5000);
  }
}

// Gives decimal values separated by spaces, or "none" for an empty list: {4, 6} gives "4 6".
std::string list(const std::vector<uint8_t>& values) {
  std::string text;
  for (const uint8_t v : values) text += (text.empty() ? "" : " ") + std::to_string(v);
  return text.empty() ? "none" : text;
}

// badFrames: frames the transport dropped before the core saw them.
void summarise(modulesim::ModuleCore& core, size_t badFrames = 0) {
  std::fprintf(stderr, "module_sim: %zu magic packets; force routes: %s; heartbeat answers: %s (%zu wrong)\n",
               core.MagicPackets(), list(core.ForceRoutes()).c_str(), list(core.HeartbeatAnswers()).c_str(),
               core.WrongHeartbeatAnswers());
  // One line for tests to read: everything the host got wrong, children included.
  std::fprintf(stderr,
               "module_sim: host errors: %zu malformed requests, %zu framing errors, %zu unhandled packets, "
               "%zu wrong heartbeat answers\n",
               core.MalformedRequests(), core.FramingErrors() + badFrames, core.UnhandledPackets(),
               core.WrongHeartbeatAnswers());
  const auto& u = core.Upgrade();
  const auto& sub = u.SubCommands();
  std::fprintf(stderr,
               "module_sim: upgrade: %zu loader segments, %zu pieces written, %zu sums, %zu reboots; build %u; "
               "%zu loader starts\n",
               u.LoaderSegments().size(), u.Written().size(), u.Sums(), u.Reboots(), unsigned(core.Identity().build),
               size_t(std::count(sub.begin(), sub.end(), modulesim::upgrade::kLoad)) - u.RefusedLoads());
  // The firmware phase in seconds, to the microsecond.
  std::fprintf(stderr, "module_sim: firmware phase %.6f s\n", u.FirmwareSeconds());
}

// Duplicate child addresses are refused here, with the core's own reason.
void add_children(const Options& o, modulesim::ModuleCore& core) {
  // Children are added first, so a --late-build can name a child's address.
  for (const auto& c : o.children) core.AddChild(c);
  for (const auto& [address, ms] : o.lateBuilds) {
    // The module's own address picks the core itself; any other address is looked up among its
    // children.
    modulesim::ModuleCore* target = address == core.Identity().address ? &core : core.Child(address);
    // An address with no module throws, which main reports before the module is announced ready.
    if (target == nullptr) throw std::invalid_argument("no module at " + std::to_string(address) + " for --late-build");
    target->DelayBuildReply(ms);
  }
  if (o.uptime) core.SetUptime(*o.uptime);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  // Parsing ends the program with a status of zero or more before any signal handler is installed.
  if (const int status = parse(argc, argv, &o); status >= 0) return status;
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  try {
    if (o.tcp) {
      // A module found by discovery is reached at the address it answered from.
      modulesim::TcpModule module(o.identity, uint16_t(o.port),
                                  o.discovery ? o.discoveryInterface : htonl(INADDR_LOOPBACK));
      // Children, the upgrade setup and link faults are applied under the module's lock before the
      // module is announced ready.
      module.With([&](modulesim::ModuleCore& core) {
        add_children(o, core);
        modulesim::ApplyUpgradeSetup(o.upgrade, core);
        modulesim::ApplyLinkFaults(o.faults, core);
      });
      // Segmenting comes from the link fault options.
      module.SetSegmenting(o.faults.segmenting);
      std::unique_ptr<modulesim::DiscoveryResponder> responder;
      if (o.discovery)
        responder = std::make_unique<modulesim::DiscoveryResponder>(o.identity, o.discoveryInterface, module.Port());
      simstart::WarmStart();
      // The ready line; a driver reads the port from it.
      std::printf("port %u\n", unsigned(module.Port()));
      std::fflush(stdout);
      run(o, {[&] { return module.Connected(); }, [&](const auto& f) { module.With(f); },
              [&](const auto& fault) { act_on(module, fault); }});
      // The summary and the flash dump run after the loop, under the module's lock.
      module.With([&](modulesim::ModuleCore& core) {
        summarise(core);
        modulesim::DumpFlash(o.upgrade, core);
      });
      // Discovery counts are printed only when a responder was made.
      if (responder)
        std::fprintf(stderr, "module_sim: discovery: %zu requests, %zu connections\n", responder->Requests(),
                     module.Connections());
    } else {
      modulesim::PtyModule module(o.identity);
      module.With([&](modulesim::ModuleCore& core) {
        add_children(o, core);
        modulesim::ApplyUpgradeSetup(o.upgrade, core);
        modulesim::ApplyLinkFaults(o.faults, core);
      });
      simstart::WarmStart();
      std::printf("pty %s\n", module.Path().c_str());
      std::fflush(stdout);
      // A pty host counts as present once the core has seen a magic packet; timed faults never
      // act, since the act callback does nothing.
      run(o, {[&] { return module.With([](modulesim::ModuleCore& core) { return core.MagicPackets() > 0; }); },
              [&](const auto& f) { module.With(f); }, [](const auto&) {}});
      module.With([&](modulesim::ModuleCore& core) {
        // Frames the pty transport dropped are counted in with the core's framing errors.
        summarise(core, module.BadFrames());
        modulesim::DumpFlash(o.upgrade, core);
      });
    }
  } catch (const std::exception& e) {
    // Any failure in making or running the module ends with status 1.
    std::cerr << "module_sim: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
