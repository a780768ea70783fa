#include "updater/UpdaterInternal.h"

#include <cstdarg>
#include <algorithm>
#include <cstdio>
#include <utility>

#include "ui/Log.h"
#include "tessaloom/common/aDiscovery.h"
#include "tessaloom/common/aRetry.h"
#include "tessaloom/common/aTransport.h"
#include "tessaloom/unix/aClock.h"
#include "updater/Interrupts.h"
#include "updater/UpdateServerRequest.h"

using namespace flows;

namespace {

constexpr int kRefreshEvery = 3;

bool count_module(const linkSpec* specifier, bool* accepted, void* reference) {
  auto* wanted = static_cast<std::pair<uint32_t, size_t>*>(reference);
  if (specifier->serialNumber == wanted->first) {
    ++wanted->second;
    *accepted = true;
  }
  return true;
}

}  // namespace


void flows::say_server_cause(UpdaterDisplayInterface& display, const std::string& cause,
                              UpdaterDisplayInterface::Level level) {
  display.message(level, "Cause: %s", cause.empty() ? "unknown" : UpdaterDisplayInterface::printable(cause).c_str());
}


std::string flows::formatted(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

size_t flows::count_on_usb(uint32_t serial) {
  std::pair<uint32_t, size_t> wanted{serial, 0};
  aDiscovery_EnumerateModules(USB, &count_module, &wanted, 0);
  return wanted.second;
}

namespace {

// Waits between tries that end early when the run is aborted.
aRetrySteps interruptible(std::function<aErr(int)> attempt) {
  aRetrySteps steps;
  steps.attempt = std::move(attempt);
  steps.wait = [](uint64_t ms) { return Interrupts::Sleep(ms); };
  steps.cancelled = [] { return Interrupts::AbortRequested(); };
  return steps;
}

// One step of finding the module again: a new link where it was reached, when that was this
// module; on a discovery step, then a discovery on its transport (after a fresh USB context
// every third time on USB, so that the enumeration starts afresh).
aErr find_step(Marlovex::Tessaloom::Module& module, uint32_t type, uint32_t serial, int step) {
  linkSpec where{};
  const bool known = module.getLinkSpecifier(&where) == aErrNone && where.serialNumber == serial;
  module.disconnect();
  if (known) {
    const aErr err = module.reconnect();
    Log::log(DEBUG_Updater, "Module %08X where it was reached: %s\n", serial, aError_GetErrorText(err));
    if (err == aErrNone) return aErrNone;
  }
  if (step % FIND_AGAIN_STEPS_PER_TRY != 0) return aErrNotFound;
  Log::log(DEBUG_Updater, "Module %08X by discovery on %s\n", serial, aTransport_Name(type));
  const int discovery = step / FIND_AGAIN_STEPS_PER_TRY;
  if (type == USB && discovery % kRefreshEvery == 0) {
    Log::log(DEBUG_APP, "Failed enumeration after 3 tries, refreshing libusb context.\n");
    aTransport_Refresh(USB);
  }
  // A try that linked but found no module keeps its link id; the next one starts afresh.
  module.disconnect();
  return module.discoverAndConnect(type, serial);
}

}  // namespace

bool flows::find_module_again(Marlovex::Tessaloom::Module& module, uint32_t type, uint32_t serial, int tries) {
  aRetryPolicy policy;
  policy.tries = tries * FIND_AGAIN_STEPS_PER_TRY;
  policy.waitMs = FIND_AGAIN_STEP_MS;
  const aErr found = aRetry_Run(policy, interruptible([&](int step) { return find_step(module, type, serial, step); }));
  return found == aErrNone;
}

uint32_t flows::link_ends(Marlovex::Tessaloom::Module& module) {
  const Marlovex::Tessaloom::Link* link = module.getLink();
  return link != nullptr ? link->peerCloses() : 0;
}

bool flows::module_left(Marlovex::Tessaloom::Module& module, uint32_t ends) {
  return !module.isConnected() || link_ends(module) != ends;
}

bool flows::await_link_drop(Marlovex::Tessaloom::Module& module, uint64_t ms, uint32_t ends) {
  constexpr uint64_t kLookMs = 5;
  const uint64_t until = aClock_Now() + ms;
  while (!module_left(module, ends)) {
    const uint64_t now = aClock_Now();
    if (now >= until || !Interrupts::Sleep(std::min(kLookMs, until - now))) return module_left(module, ends);
  }
  return true;
}

RunningBuild flows::await_running_build(Marlovex::Tessaloom::Module& module, bool direct, uint32_t type,
                                         uint32_t serial, uint32_t expected) {
  RunningBuild seen;
  int wrong = 0;             // answers with another build than the file's, in a row
  uint64_t firstWrong = 0;   // when the first of them came
  bool settled = false;      // that other build is the answer
  int step = 0;              // of finding the module again, counted as find_module_again counts them
  aRetryPolicy policy;
  policy.tries = 0;
  policy.waitMs = FIND_AGAIN_STEP_MS;
  policy.deadlineMs = PROOF_WAIT_MS;
  aRetry_Run(policy, interruptible([&](int) {
               // The first try reads over the link the transfer used, in case the module kept it;
               // a link made since is kept for as long as the module answers over it.
               if (!module.isConnected()) {
                 if (!direct || find_step(module, type, serial, ++step) != aErrNone) return aErrNotFound;
                 seen.reached = true;
               }
               const uint32_t build = _get_build_number(module);
               if (build == 0) {
                 // Asked again over a new link: one kept from before the reboot may lead nowhere.
                 if (direct) module.disconnect();
                 return aErrNotFound;
               }
               DeviceInfo info;
               if (!seen.answered || build != seen.build) {
                 seen.version = _get_version(module, info) == aErrNone ? info.VersionText() : std::string();
               }
               if (build == expected) {
                 seen.answered = true;
                 seen.build = build;
                 return aErrNone;
               }
               // A module still on its way down may answer with what it ran before: another build
               // is the answer once it was given a few times over a while.
               const uint64_t now = aClock_Now();
               if (!seen.answered || build != seen.build) {
                 wrong = 0;
                 firstWrong = now;
               }
               seen.answered = true;
               seen.build = build;
               settled = ++wrong >= PROOF_CONFIRMATIONS && now - firstWrong >= PROOF_CONFIRM_MS;
               return settled ? aErrNone : aErrVersion;
             }));
  return seen;
}

bool flows::check_running_build(UpdaterDisplayInterface& display, const char* what, Marlovex::Tessaloom::Module& module,
                                 bool direct, uint32_t type, uint32_t serial, uint32_t expected, RunningBuild* seen) {
  const RunningBuild running = await_running_build(module, direct, type, serial, expected);
  if (seen != nullptr) *seen = running;
  return report_running_build(display, what, serial, expected, running);
}

bool flows::report_running_build(UpdaterDisplayInterface& display, const char* what, uint32_t serial,
                                  uint32_t expected, const RunningBuild& running) {
  if (!running.answered && running.reached) {
    display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                    "%s failed while checking the new build: module %08X came back after its reboot but did not answer "
                    "the build query within %d s",
                    what, serial, static_cast<int>(PROOF_WAIT_MS / 1000));
    return false;
  }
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
