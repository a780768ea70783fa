// update_server: the local stand-in for the update server, for demos and benchmarks.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <unistd.h>

#include "sim/CommandLine.h"
#include "sim/LocalUpdateServer.h"
#include "sim/UpdateQuery.h"

namespace {

// Written only by on_signal and polled by main's wait loop.
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

const char kUsage[] =
    "usage: update_server (--catalogue FILE | --demo FOLDER) [--port N] [--fault OP[@SERIAL]=KIND]...\n"
    "                     [--quiet]\n"
    "Serves the update protocol on 127.0.0.1 (port N, or a free one) under /cgi/u and prints\n"
    "\"listening on URL\" once it is ready; each request target is logged on standard error.\n"
    "--demo writes a demo catalogue and its BIRD files into FOLDER and serves them.\n"
    "OP is hi, qu, bird, builds, fix, ent_jwt or *, with @SERIAL for one device's requests only;\n"
    "KIND is status-500, not-ok, missing-lines, empty-payload, broken-payload, not-bird,\n"
    "leading-blank, stall, drip, huge or long-list. Stops on SIGINT or SIGTERM.\n";

}  // namespace

int main(int argc, char** argv) {
  std::string catalogue, demo;
  int port = 0;
  bool quiet = false;
  // One parsed --fault option: the operation, an optional serial that limits it to one device, and
  // the fault kind.
  struct FaultFor {
    std::string op;
    std::optional<uint32_t> serial;
    updatesim::Fault fault;
  };
  std::vector<FaultFor> faults;
  simcli::CommandLine arguments("update_server", kUsage);
  arguments.Value("catalogue", [&](const std::string& v) { catalogue = v; })
      .Value("demo", [&](const std::string& v) { demo = v; })
      .Value("port", [&](const std::string& v) { port = int(simcli::ParseNumber(v, 10, 65535)); })
      .Flag("quiet", [&] { quiet = true; })
      .Value("fault", [&](const std::string& v) {
        // The first '=' splits OP[@SERIAL] from KIND. For example, "qu@0000ABCD=stall" first gives
        // op "qu@0000ABCD" and kind stall; the '@' step below then leaves op "qu" and serial
        // 0x0000ABCD.
        const size_t eq = v.find('=');
        if (eq == std::string::npos) throw std::invalid_argument("--fault needs OP=KIND");
        FaultFor f{v.substr(0, eq), std::nullopt, updatesim::ParseFault(v.substr(eq + 1))};
        if (const size_t at = f.op.find('@'); at != std::string::npos) {
          uint32_t serial = 0;
          if (!updatesim::ParseSerialText(f.op.substr(at + 1), &serial))
            throw std::invalid_argument("--fault: SERIAL is eight upper-case hex digits");
          f.serial = serial;
          f.op.resize(at);
        }
        // Faults are kept in command-line order and applied in that order once the server exists.
        faults.push_back(f);
      });
  if (const int status = arguments.Parse(argc, argv); status >= 0) return status;
  // Exactly one of the two must be given; both empty or both set is refused.
  if (catalogue.empty() == demo.empty()) return arguments.Refuse("one of --catalogue and --demo");
  try {
    // With --demo, the path of the written catalogue replaces the catalogue name, so both options
    // load the same way.
    if (!demo.empty()) catalogue = updatesim::WriteDemoCatalogue(demo);

    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    // A port of 0, the default, lets the server take a free port, which Url() then reports.
    updatesim::LocalUpdateServer server(updatesim::Catalogue::Load(catalogue), static_cast<uint16_t>(port));
    for (const FaultFor& f : faults) {
      if (f.serial)
        server.SetFault(f.op, *f.serial, f.fault);
      else
        server.SetFault(f.op, f.fault);
    }
    // Every request target is logged unless --quiet was given.
    if (!quiet) server.EchoRequestsTo(stderr);
    std::printf("listening on %s\n", server.Url().c_str());
    // Flushed so a reader piping stdout sees "listening on URL" while the server is still running.
    std::fflush(stdout);
    while (!g_stop) usleep(20000);
  } catch (const std::exception& e) {
    std::cerr << "update_server: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
