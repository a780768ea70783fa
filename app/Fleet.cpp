/*
 * Runs commands over a list of modules. Resolve fixes the serial numbers, taking either those
 * named or those that discovery finds. ForEach runs a command on each module in turn, and Update
 * runs firmware updates on worker threads. Each worker claims the next module index from an atomic
 * counter, builds its own Updater wired to a WorkerDisplay on one shared FleetConsole, and writes
 * only its own slot of the outcomes vector. After all workers join, the outcomes are printed as a
 * summary table and added to the JsonReport in module order.
 */
#include "app/Fleet.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <system_error>
#include <thread>

#include "app/FleetConsole.h"
#include "tessaloom/common/aDefs.h"
#include "updater/BuildNumber.h"
#include "updater/Interrupts.h"

using Display = UpdaterDisplayInterface;

namespace {

struct Outcome {
  UpdateReport report;
  std::string cause;
  double seconds = 0;
};

std::string build_text(uint32_t build) { return build != 0 ? std::to_string(build) : "-"; }

}  // namespace

std::string UpdateCause(const UpdateReport& report) {
  // A failure with no recorded cause reads "failed". A server cause is appended after it in
  // printable form.
  std::string cause = report.cause.empty() ? "failed" : report.cause;
  if (!report.serverCause.empty())
    cause += "; the server could not be asked for the latest build: " + Display::printable(report.serverCause);
  return cause;
}

Fleet::Fleet(const Parameters& parameters, Updater& updater, Display& display)
    : parameters_(parameters), updater_(updater), display_(display) {}

bool Fleet::Resolve() {
  if (!parameters_.allDevices) {
    // Named serials are used as given, without discovery. An empty list fails here without a
    // message.
    serials_ = parameters_.serialNumbers;
    return !serials_.empty();
  }
  // Same rule as the discover command: no transport chosen, or recovery chosen, searches with link
  // 0.
  const uint32_t link =
      parameters_.transportGiven && parameters_.transport != TRANSPORT_RECOVER ? uint32_t(parameters_.transport) : 0;
  std::vector<DeviceInfo> found;
  if (parameters_.routerSerialNumber != 0) {
    display_.message(Display::LEVEL_INFO, "Searching for Tessaloom Network devices connected to %08X",
                     parameters_.routerSerialNumber);
    found = updater_.Discover_TLNetwork_Devices(parameters_.routerSerialNumber, link);
  } else {
    display_.message(Display::LEVEL_INFO, "Searching for Tessaloom devices");
    found = updater_.Discover_Devices(link == 0 ? uint32_t{USB} : link);
  }
  // Discovery on a router's bus can report the router itself, so it is excluded along with
  // repeats; discovery order is kept.
  for (const DeviceInfo& device : found)
    if (device.serialNumber != parameters_.routerSerialNumber &&
        std::find(serials_.begin(), serials_.end(), device.serialNumber) == serials_.end())
      serials_.push_back(device.serialNumber);
  if (serials_.empty()) {
    display_.message(Display::LEVEL_ERROR, "No Tessaloom modules found");
    return false;
  }
  std::string list;
  for (const uint32_t serial : serials_) list += (list.empty() ? "" : ", ") + aDefs_SerialText(serial);
  display_.message(Display::LEVEL_INFO, "Modules found: %s", list.c_str());
  return true;
}

int Fleet::ForEach(const std::function<bool(uint32_t)>& command) const {
  bool all = true;
  // The command is called before && so every module is tried even after a failure. Once false, all
  // stays false.
  for (const uint32_t serial : serials_) all = command(serial) && all;
  return all ? 0 : 1;
}

int Fleet::Update(JsonReport& report) {
  // Progress lines are drawn only when stdout is a terminal and is not reserved for --json.
  FleetConsole console(isatty(fileno(stdout)) == 1, parameters_.json);
  std::vector<Outcome> outcomes(serials_.size());
  std::atomic<size_t> next{0};
  const auto work = [&] {
    // Each post-increment hands out a distinct index, so no module is updated twice, and a worker
    // stops once the indices run past the list.
    for (size_t i = next++; i < serials_.size(); i = next++) {
      const uint32_t serial = serials_[i];
      Outcome& outcome = outcomes[i];
      WorkerDisplay display(console, serial);
      // A fresh Updater per worker, with the shared updater's server, store and settings copied
      // into it.
      Updater worker(updater_.ServerUrl().c_str(), updater_.StorageDirectory().c_str(), display);
      worker.Set_UEIBytes_Load(updater_.UEIBytesLoad());
      worker.Set_HistoryMessage(parameters_.historyMessage);
      worker.Set_Report(&outcome.report);
      const auto fetched = fetched_.find(serial);
      // A build fetched by -G earlier in this run takes precedence over the build named on the
      // command line.
      const uint32_t build = fetched != fetched_.end() ? fetched->second : BuildNumberOf(parameters_.build);
      const auto started = std::chrono::steady_clock::now();
      worker.Update_Firmware(serial, build, parameters_.birdFile, parameters_.moduleAddress,
                                          parameters_.routerSerialNumber, parameters_.overrideModelCheck);
      outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      if (!outcome.report.ok) outcome.cause = UpdateCause(outcome.report);
    }
  };

  // Modules behind one router go one after the other: their traffic shares its one link and its
  // one bus, and the router's own exchanges (its bus listing, routing) cannot be told apart
  // between two workers.
  size_t limit = parameters_.jobs == 0 ? serials_.size() : std::min<size_t>(parameters_.jobs, serials_.size());
  if (parameters_.routerSerialNumber != 0) limit = 1;
  std::vector<std::thread> workers;
  // With jobs 0, one worker starts per module. For example, 5 modules with --jobs 2 start 2
  // workers that take the modules in turn, and a router forces 1.
  for (size_t i = 0; i < limit; ++i) {
    try {
      workers.emplace_back(work);
    } catch (const std::system_error&) {
      // Threads that did start drain the remaining indices through next, so stopping here leaves
      // no module out.
      if (workers.empty()) work();  // no thread at all: one module after the other here
      break;
    }
  }
  for (std::thread& worker : workers) worker.join();

  size_t failed = 0;
  display_.message(Display::LEVEL_INFO, "Summary:");
  display_.message(Display::LEVEL_INFO, "    Device    Before      After       Time       Result");
  // Rows follow the serial order, not the order in which workers finished.
  for (size_t i = 0; i < serials_.size(); ++i) {
    const Outcome& o = outcomes[i];
    if (!o.report.ok) ++failed;
    report.Updated(serials_[i], o.report.ok, o.report, o.seconds, o.cause);
    const std::string result = o.report.ok ? "updated" : "failed: " + o.cause;
    display_.message(Display::LEVEL_INFO, "    %08X  %-10s  %-10s  %7.1f s  %s", serials_[i],
                     build_text(o.report.buildBefore).c_str(), build_text(o.report.buildAfter).c_str(), o.seconds,
                     result.c_str());
  }
  // For example, 3 modules with 1 failure prints "2 of 3 modules updated".
  display_.message(Display::LEVEL_INFO, "%zu of %zu modules updated", serials_.size() - failed, serials_.size());
  // When the run was interrupted and left failures, it exits with the signal's status instead of
  // 1.
  if (failed != 0 && Interrupts::AbortRequested() && Interrupts::ExitStatus() != 0) return Interrupts::ExitStatus();
  return failed == 0 ? 0 : 1;
}
