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
#include "sim/SimArguments.h"
#include "sim/TcpModule.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

const char kUsage[] =
    "usage: module_sim (--tcp [--port N] [--discovery IPV4] | --pty) [--serial HEX] [--model N]\n"
    "                  [--build N] [--address N] [--version MAJOR.MINOR.PATCH] [--name TEXT]\n"
    "                  [--features HEX] [--child ADDR,SERIAL_HEX,MODEL,BUILD,MAJOR.MINOR.PATCH]...\n"
    "                  [--heartbeat-ms N] [--emit N] [--late-build ADDR,MS]...\n"
    "                  [LINK FAULT]... [UPGRADE OPTION]...\n"
    "Runs one simulated module and prints \"port N\" or \"pty PATH\" once it is ready, and\n"
    "\"fault ACTION\" as it acts on each --link-fault. Once a host\n"
    "has connected (TCP) or sent its first magic packet (pty), it sends a heartbeat every N ms\n"
    "and N unasked packets once. Stops on SIGINT, SIGTERM or end of standard input.\n"
    "--version is the firmware version and --name the module's name (at most 32 bytes) that\n"
    "the system entity reports; --features its protocol features. Each --child puts a module\n"
    "on its I2C bus at that even address, which makes it a router. --discovery also answers\n"
    "network discovery on the interface with that address, giving the TCP port. --late-build\n"
    "makes the module at ADDR (this one or a child) answer the build query MS late.\n";

struct Options {
  bool tcp = false;
  bool pty = false;
  int port = 0;
  modulesim::ModuleIdentity identity;
  std::vector<modulesim::ModuleIdentity> children;
  bool discovery = false;
  uint32_t discoveryInterface = 0;  // network order
  int heartbeatMs = 0;
  size_t emit = 0;
  std::vector<std::pair<uint8_t, int>> lateBuilds;  // module address, delay
  modulesim::UpgradeSetup upgrade;
  modulesim::LinkFaultSetup faults;
};

modulesim::ModuleIdentity child(const std::string& text) {
  const auto f = modulesim::SplitFields(text, ',');
  if (f.size() != 5) throw std::invalid_argument("bad child: " + text);
  modulesim::ModuleIdentity id;
  id.address = uint8_t(modulesim::ParseNumber(f[0], 0, 254));
  id.serial = uint32_t(modulesim::ParseNumber(f[1], 16, 0xFFFFFFFF));
  id.model = uint8_t(modulesim::ParseNumber(f[2], 0, 255));
  id.build = uint32_t(modulesim::ParseNumber(f[3], 0, 0xFFFFFFFF));
  id.version = modulesim::ParseVersion(f[4]);
  if (id.address == 0 || id.address % 2 != 0) throw std::invalid_argument("bad child address: " + f[0]);
  return id;
}

std::pair<uint8_t, int> late_build(const std::string& text) {
  const auto f = modulesim::SplitFields(text, ',');
  if (f.size() != 2) throw std::invalid_argument("bad late build: " + text);
  return {uint8_t(modulesim::ParseNumber(f[0], 0, 254)), int(modulesim::ParseNumber(f[1], 10, 600000))};
}

uint32_t ipv4(const std::string& text) {
  in_addr address{};
  if (inet_pton(AF_INET, text.c_str(), &address) != 1) throw std::invalid_argument("bad IPv4 address: " + text);
  return address.s_addr;
}

// Answers false (after printing the usage) when the arguments do not make a module.
bool parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--tcp") o->tcp = true;
    else if (a == "--pty") o->pty = true;
    else if (a == "--port" && has_value) o->port = int(modulesim::ParseNumber(argv[++i], 10, 65535));
    else if (a == "--serial" && has_value) o->identity.serial = uint32_t(modulesim::ParseNumber(argv[++i], 16, 0xFFFFFFFF));
    else if (a == "--model" && has_value) o->identity.model = uint8_t(modulesim::ParseNumber(argv[++i], 0, 255));
    else if (a == "--build" && has_value) o->identity.build = uint32_t(modulesim::ParseNumber(argv[++i], 0, 0xFFFFFFFF));
    else if (a == "--address" && has_value) o->identity.address = uint8_t(modulesim::ParseNumber(argv[++i], 0, 254));
    else if (a == "--version" && has_value) o->identity.version = modulesim::ParseVersion(argv[++i]);
    else if (a == "--name" && has_value) o->identity.name = argv[++i];
    else if (a == "--features" && has_value) o->identity.protocolFeatures = uint32_t(modulesim::ParseNumber(argv[++i], 16, 0xFFFFFFFF));
    else if (a == "--child" && has_value) o->children.push_back(child(argv[++i]));
    else if (a == "--late-build" && has_value) o->lateBuilds.push_back(late_build(argv[++i]));
    else if (a == "--discovery" && has_value) {
      o->discovery = true;
      o->discoveryInterface = ipv4(argv[++i]);
    }
    else if (a == "--heartbeat-ms" && has_value) o->heartbeatMs = int(modulesim::ParseNumber(argv[++i], 10, 3600000));
    else if (a == "--emit" && has_value) o->emit = modulesim::ParseNumber(argv[++i], 10, 1000000);
    else if (modulesim::ParseUpgradeFlag(a, &o->upgrade) || modulesim::ParseLinkFaultFlag(a, &o->faults)) continue;
    else if (!has_value || !(modulesim::ParseUpgradeArgument(a, argv[i + 1], &o->upgrade) ||
                             modulesim::ParseLinkFaultArgument(a, argv[i + 1], &o->faults))) return false;
    else ++i;
  }
  const uint8_t address = o->identity.address;
  for (const auto& c : o->children)
    if (c.address == address) return false;
  return o->tcp != o->pty && address != 0 && address % 2 == 0 && !(o->pty && o->port != 0) &&
         !(o->pty && o->discovery) && !(o->pty && o->faults.NeedsTcp()) &&
         o->identity.name.size() <= modulesim::ModuleIdentity::kNameCapacity;
}

// The module behind either transport, as far as the run loop needs it.
struct Module {
  std::function<bool()> hostPresent;
  std::function<void(const std::function<void(modulesim::ModuleCore&)>&)> with;
  std::function<void(const modulesim::TimedLinkFault&)> act;  // TCP only
};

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
  static bool watching = true;
  if (!watching) return false;
  pollfd p{0, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  if ((p.revents & POLLNVAL) != 0) {
    watching = false;
    return false;
  }
  char buffer[256];
  return read(0, buffer, sizeof buffer) <= 0;
}

void run(const Options& o, const Module& module) {
  using Clock = std::chrono::steady_clock;
  bool emitted = false;
  uint8_t state = 0;
  auto nextBeat = Clock::now();
  // The timed link faults count from the first host's arrival.
  std::optional<Clock::time_point> arrived;
  size_t nextFault = 0;
  while (!g_stop && !input_ended()) {
    if (arrived) {
      for (; nextFault < o.faults.timed.size(); ++nextFault) {
        const auto& fault = o.faults.timed[nextFault];
        if (Clock::now() < *arrived + std::chrono::milliseconds(fault.atMs)) break;
        module.act(fault);
        // Whoever drives the host can wait for this line instead of guessing at the time.
        std::printf("fault %s\n", action_name(fault.action));
        std::fflush(stdout);
      }
    }
    if (module.hostPresent()) {
      if (!arrived) arrived = Clock::now();
      if (!emitted && o.emit > 0) {
        module.with([&](modulesim::ModuleCore& core) { core.Emit(o.emit); });
        emitted = true;
      }
      if (o.heartbeatMs > 0 && Clock::now() >= nextBeat) {
        module.with([&](modulesim::ModuleCore& core) { core.SendHeartbeat(state); });
        state ^= 1;
        nextBeat = Clock::now() + std::chrono::milliseconds(o.heartbeatMs);
      }
    }
    usleep(5000);
  }
}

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
}

// Duplicate child addresses are refused here, with the core's own reason.
void add_children(const Options& o, modulesim::ModuleCore& core) {
  for (const auto& c : o.children) core.AddChild(c);
  for (const auto& [address, ms] : o.lateBuilds) {
    modulesim::ModuleCore* target = address == core.Identity().address ? &core : core.Child(address);
    if (target == nullptr) throw std::invalid_argument("no module at " + std::to_string(address) + " for --late-build");
    target->DelayBuildReply(ms);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  try {
    if (!parse(argc, argv, &o)) {
      std::cerr << kUsage << modulesim::kLinkFaultUsage << modulesim::kUpgradeUsage;
      return argc == 2 && (std::string(argv[1]) == "-h" || std::string(argv[1]) == "--help") ? 0 : 2;
    }
  } catch (const std::exception& e) {
    std::cerr << "module_sim: " << e.what() << "\n" << kUsage << modulesim::kLinkFaultUsage << modulesim::kUpgradeUsage;
    return 2;
  }
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  try {
    if (o.tcp) {
      // A module found by discovery is reached at the address it answered from.
      modulesim::TcpModule module(o.identity, uint16_t(o.port),
                                  o.discovery ? o.discoveryInterface : htonl(INADDR_LOOPBACK));
      module.With([&](modulesim::ModuleCore& core) {
        add_children(o, core);
        modulesim::ApplyUpgradeSetup(o.upgrade, core);
        modulesim::ApplyLinkFaults(o.faults, core);
      });
      module.SetSegmenting(o.faults.segmenting);
      std::unique_ptr<modulesim::DiscoveryResponder> responder;
      if (o.discovery)
        responder = std::make_unique<modulesim::DiscoveryResponder>(o.identity, o.discoveryInterface, module.Port());
      std::printf("port %u\n", unsigned(module.Port()));
      std::fflush(stdout);
      run(o, {[&] { return module.Connected(); }, [&](const auto& f) { module.With(f); },
              [&](const auto& fault) { act_on(module, fault); }});
      module.With([&](modulesim::ModuleCore& core) {
        summarise(core);
        modulesim::DumpFlash(o.upgrade, core);
      });
    } else {
      modulesim::PtyModule module(o.identity);
      module.With([&](modulesim::ModuleCore& core) {
        add_children(o, core);
        modulesim::ApplyUpgradeSetup(o.upgrade, core);
        modulesim::ApplyLinkFaults(o.faults, core);
      });
      std::printf("pty %s\n", module.Path().c_str());
      std::fflush(stdout);
      run(o, {[&] { return module.With([](modulesim::ModuleCore& core) { return core.MagicPackets() > 0; }); },
              [&](const auto& f) { module.With(f); }, [](const auto&) {}});
      module.With([&](modulesim::ModuleCore& core) {
        summarise(core, module.BadFrames());
        modulesim::DumpFlash(o.upgrade, core);
      });
    }
  } catch (const std::exception& e) {
    std::cerr << "module_sim: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
