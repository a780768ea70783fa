#include "updater/UpdaterInternal.h"

#include <cstdarg>
#include <cstdio>
#include <utility>

#include "app/Log.h"
#include "tessaloom/common/aDiscovery.h"
#include "tessaloom/common/aRetry.h"
#include "tessaloom/common/aTransport.h"
#include "updater/Interrupts.h"
#include "updater/UpdateServerRequest.h"

using namespace flows;

namespace {

constexpr int kRefreshEvery = 3;
constexpr uint64_t kFindAgainWaitMs = 1000;

bool count_module(const linkSpec* specifier, bool* accepted, void* reference) {
  auto* wanted = static_cast<std::pair<uint32_t, size_t>*>(reference);
  if (specifier->serialNumber == wanted->first) {
    ++wanted->second;
    *accepted = true;
  }
  return true;
}

}  // namespace


void flows::_say_server_cause(UpdaterDisplayInterface& display, const std::string& cause,
                              UpdaterDisplayInterface::Level level) {
  display.message(level, "Cause: %s", cause.empty() ? "unknown" : UpdaterDisplayInterface::printable(cause).c_str());
}


std::string flows::_printed(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

size_t flows::_count_on_usb(uint32_t serial) {
  std::pair<uint32_t, size_t> wanted{serial, 0};
  aDiscovery_EnumerateModules(USB, &count_module, &wanted, 0);
  return wanted.second;
}

// Waits between tries that end early when the run is aborted.
aRetrySteps interruptible(std::function<aErr(int)> attempt, std::function<void(int)> refresh = nullptr) {
  aRetrySteps steps;
  steps.attempt = std::move(attempt);
  steps.refresh = std::move(refresh);
  steps.wait = [](uint64_t ms) { return Interrupts::Sleep(ms); };
  steps.cancelled = [] { return Interrupts::AbortRequested(); };
  return steps;
}

// Before every third try on USB the process's USB context goes, so that the next enumeration
// starts afresh.
void refresh_usb(int) {
  Log::log(DEBUG_APP, "Failed enumeration after 3 tries, refreshing libusb context.\n");
  aTransport_Refresh(USB);
}

bool flows::_find_again(Marlovex::Tessaloom::Module& module, uint32_t type, uint32_t serial, int tries) {
  aRetryPolicy policy;
  policy.tries = tries;
  policy.waitMs = kFindAgainWaitMs;
  policy.refreshEvery = type == USB ? kRefreshEvery : 0;
  const aErr found = aRetry_Run(policy, interruptible(
                                            [&](int) {
                                              // A try that linked but found no module keeps its link
                                              // id; the next one starts afresh.
                                              module.disconnect();
                                              return module.discoverAndConnect(type, serial);
                                            },
                                            refresh_usb));
  return found == aErrNone;
}

namespace {

RunningBuild await_build(Marlovex::Tessaloom::Module& module, bool direct, uint32_t type, uint32_t serial,
                          uint32_t expected) {
  RunningBuild seen;
  aRetryPolicy policy;
  policy.tries = 0;
  policy.waitMs = kFindAgainWaitMs;
  policy.deadlineMs = PROOF_WAIT_MS;
  policy.refreshEvery = direct && type == USB ? kRefreshEvery : 0;
  aRetry_Run(policy, interruptible(
                         [&](int attempt) {
                           // The first try reads over the link the transfer used, in case the
                           // module kept it.
                           if (direct && (attempt > 1 || !module.isConnected())) {
                             module.disconnect();
                             module.discoverAndConnect(type, serial);
                           }
                           if (!module.isConnected()) return aErrNotFound;
                           const uint32_t build = _get_build_number(module);
                           if (build == 0) return aErrNotFound;
                           DeviceInfo info;
                           seen.answered = true;
                           seen.build = build;
                           seen.version = _get_version(module, info) == aErrNone
                                              ? _printed("%d.%d.%u", info.major, info.minor,
                                                         static_cast<unsigned>(info.patch))
                                              : std::string();
                           // A module still on its way down may answer with what it ran before:
                           // only the deadline makes another build the answer.
                           return build == expected ? aErrNone : aErrVersion;
                         },
                         [](int) { aTransport_Refresh(USB); }));
  return seen;
}

}  // namespace

bool flows::_check_running_build(UpdaterDisplayInterface& display, const char* what, Marlovex::Tessaloom::Module& module,
                          bool direct, uint32_t type, uint32_t serial, uint32_t expected, RunningBuild* seen) {
  const RunningBuild running = await_build(module, direct, type, serial, expected);
  if (seen != nullptr) *seen = running;
  if (!running.answered) {
    display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                    "%s failed while checking the new build: module %08X did not come back within %d s after its reboot",
                    what, serial, static_cast<int>(PROOF_WAIT_MS / 1000));
    return false;
  }
  if (running.build != expected) {
    display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                    "%s failed while checking the new build: module %08X runs build %u (%s) after its reboot, not build %u",
                    what, serial, running.build, running.version.c_str(), expected);
    return false;
  }
  display.message(UpdaterDisplayInterface::LEVEL_INFO, "%08X runs build %u (%s)", serial, running.build,
                  running.version.c_str());
  return true;
}
