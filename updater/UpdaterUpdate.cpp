// Updater: installing firmware into a running module, as named steps over the state one update
// carries (UpdateRun.h): choose the build, load the file and connect (UpdateRunConnect.cpp); here
// transfer the loader, start it (finding the module again when it restarted), transfer the
// firmware (which ends with the reboot), record the transfer, and prove it by asking the module
// what it runs.
#include <optional>
#include <string>

#include "ui/Log.h"
#include "tessaloom/api/SystemClass.h"
#include "tessaloom/common/aDefs.h"
#include "tessaloom/unix/aClock.h"
#include "tessaloom/unix/aTime.h"
#include "updater/DeviceHistory.h"
#include "updater/Interrupts.h"
#include "updater/UpdateRun.h"

using namespace flows;

using Marlovex::Tessaloom::Module;
using Display = UpdaterDisplayInterface;

namespace {

constexpr int kFindAgainTries = 15;
constexpr uint64_t kTryWaitMs = 1000;
constexpr uint64_t kLoaderRestartGraceMs = 1000;

// A module that restarts into its loader drops its link a moment after it answered LOAD; one
// whose loader runs in place keeps the link, and its loader answers over it. The flow must not
// send firmware into a link that is about to go, so it waits for whichever shows first: the link
// dropping, or an answer over it (a build query). A loader that answers neither costs the grace.
void settle_after_load(Module& module, uint32_t ends) {
  constexpr uint64_t kProbePauseMs = 10;
  const uint64_t until = aClock_Now() + kLoaderRestartGraceMs;
  while (!module_left(module, ends) && aClock_Now() < until && !Interrupts::AbortRequested()) {
    uint32_t build = 0;
    const aErr err = module.getBuild(&build);
    if (err == aErrNone) {
      Log::log(DEBUG_Updater, "The module answers over its link with its loader started (build %u).\n", build);
      return;
    }
    // An answer that came and was wrong is no reason to ask at full speed.
    if (err != aErrTimeout) await_link_drop(module, kProbePauseMs, ends);
  }
}

// The module's uptime, when it tells it.
std::optional<uint32_t> uptime_of(Module& module) {
  Marlovex::Tessaloom::SystemClass system;
  system.init(&module);
  uint32_t uptime = 0;
  if (system.getUptime(&uptime) != aErrNone) return std::nullopt;
  return uptime;
}

// Finds the module again where it was reached after it left its link; the step's cause when not.
aErr find_again(Module& module, uint32_t type, uint32_t serial, TransferContext& context) {
  module.disconnect();
  if (find_module_again(module, type, serial, kFindAgainTries)) return aErrNone;
  context.why = formatted("did not come back within %d s after its loader started",
                         static_cast<int>(kFindAgainTries * kTryWaitMs / 1000));
  return Interrupts::AbortRequested() ? aErrCancel : aErrNotFound;
}

}  // namespace

bool Updater::Update_Firmware(uint32_t serial, uint32_t build, const std::string& path, uint8_t moduleAddress,
                              uint32_t routerSerial, bool override) {
  return UpdateRun(*this, serial, build, path, moduleAddress, routerSerial, override).Run();
}

bool Updater::UpdateRun::Run() {
  const bool ok = steps();
  if (u.updateReport != nullptr) {
    u.updateReport->ok = ok;
    u.updateReport->step = ok ? "" : step;
    u.updateReport->cause = ok ? "" : display.LastError();
  }
  return ok;
}

bool Updater::UpdateRun::steps() {
  if (serial == 0) {
    display.message(Display::LEVEL_ERROR, "Update command must specify the specific device");
    return false;
  }
  phase.Free(formatted("Interrupted: nothing was written into module %08X", serial));
  if (!openStore() || !chooseBuild() || !loadFile() || !connect()) return false;
  prepareTransfer();
  takeUpMark();
  for (;;) {
    const bool guessed = resume;
    if (!transfer()) return false;
    if (status != aErrNone) return reportFailure();
    if (!record()) return false;
    switch (prove(guessed)) {
      case Proof::Proved:
        recordVersion();
        return true;
      case Proof::Unchecked:
        note();
        return true;
      case Proof::Failed:
        return false;
      case Proof::Again:
        break;
    }
  }
}

// What the transfer does at LOAD and after REBOOT, and what an interruption would leave behind.
void Updater::UpdateRun::prepareTransfer() {
  context.serial = serial;
  context.phase = &phase;
  context.loaderConsequence = formatted(
      "Interrupted: module %08X keeps running its old build; run -U again to start over", serial);
  context.firmwareConsequence = formatted(
      "Interrupted: module %08X stays in its loader; to finish, run the same -U again (it sends the firmware to the "
      "loader)",
      serial);
  context.beforeLoad = [this] {
    // The mark goes into the device's own folder, made now for a device never seen before.
    if (!known) {
      try {
        device = store->AddDevice(serial);
        known = true;
      } catch (const std::runtime_error&) {
      }
    }
    if (!mark->Set(fileText)) {
      display.message(Display::LEVEL_ERROR, "Could not write %s/.loader", folder.c_str());
      return false;
    }
    phase.Critical(context.firmwareConsequence);
    endsAtLoad = link_ends(target);
    return true;
  };
  // A module that reboots without leaving its link shows it by answering with the file's build.
  if (file.GetBuild() != 0)
    context.rebootedInPlace = [this] { return _get_build_number(target) == file.GetBuild(); };
  context.afterReboot = [this] {
    mark->Clear();
    phase.Free(formatted("Interrupted: module %08X was rebooted into its new firmware; -D shows what it runs", serial));
  };
}

// A mark from an earlier update says the loader runs, unless the module restarted since.
void Updater::UpdateRun::takeUpMark() {
  if (status != aErrNone || !resume) return;
  const auto noted = mark->Uptime();
  const auto uptime = noted ? uptime_of(target) : std::nullopt;
  if (noted && uptime && *uptime < *noted) {
    display.message(Display::LEVEL_INFO,
                    "Module %08X was left in its loader by an earlier update (%s) but has restarted since: updating "
                    "it whole",
                    serial, mark->Description().c_str());
    mark->Clear();
    resume = false;
  } else {
    display.message(Display::LEVEL_INFO,
                    "Module %08X was left in its loader by an earlier update (%s): sending it the firmware", serial,
                    mark->Description().c_str());
  }
}

// The loader (unless it runs already), then the firmware; the whole of it once more when the
// firmware was refused where a guessed loader would have taken it. False ends the update here,
// with lines of its own.
bool Updater::UpdateRun::transfer() {
  while (status == aErrNone) {
    if (!resume) {
      if (!override && !validate()) return false;
      status = transferLoader();
      if (status == aErrNone) status = startLoader();
    }
    if (status == aErrNone) status = transferFirmware();
    if (status != aErrNone && context.refusedAtStart && context.loadUnanswered)
      context.why += "; its loader did not start (LOAD was not answered)";
    if (status == aErrNone || startedOver || !context.refusedAtStart || !(resume || context.loadUnanswered)) break;
    startOver("refused the firmware where its loader takes it: its loader is not running");
    status = aErrNone;
  }
  if (why.empty()) why = context.why;
  return true;
}

bool Updater::UpdateRun::validate() {
  step = "validating";
  if (_validate_birdfile(display, file, target, serial, &why)) return true;
  display.message(Display::LEVEL_ERROR, "Birdfile failed validation");
  display.message(Display::LEVEL_ERROR, "Update of module %08X refused: %s", serial, why.c_str());
  return false;
}

aErr Updater::UpdateRun::transferLoader() {
  step = "transferring the loader";
  return _transfer_loader(display, target, file, &context);
}

// The loader runs in place or restarted the module: in the second case the module is found again
// where it was reached.
aErr Updater::UpdateRun::startLoader() {
  settle_after_load(target, endsAtLoad);
  aErr err = aErrNone;
  if (module_left(target, endsAtLoad)) {
    step = "finding the module again after its loader started";
    err = find_again(target, reachedOn, serial, context);
  }
  if (err == aErrNone) {
    if (const auto uptime = uptime_of(target)) mark->NoteUptime(*uptime);
  }
  return err;
}

// The firmware, ending with the reboot.
aErr Updater::UpdateRun::transferFirmware() {
  step = "transferring the firmware";
  context.refusedAtStart = false;
  aErr err = _transfer_firmware(display, target, file, routerSerial != 0, u.useUEIBytes, &context);
  // A module that answered over its link after LOAD and left it before its loader took any of
  // the firmware: found again, its loader takes the firmware from the start.
  if (err != aErrNone && !resume && !context.firmwarePrepared && routerSerial == 0 &&
      (err == aErrConnection || !target.isConnected()) && !Interrupts::AbortRequested()) {
    step = "finding the module again after its loader started";
    err = find_again(target, reachedOn, serial, context);
    if (err == aErrNone) {
      step = "transferring the firmware";
      err = _transfer_firmware(display, target, file, routerSerial != 0, u.useUEIBytes, &context);
    }
  }
  return err;
}

bool Updater::UpdateRun::reportFailure() {
  Log::log(DEBUG_Updater, "Failed _transfer_firmware(): %d\n", static_cast<int>(status));
  if (status == aErrCancel && Interrupts::AbortRequested()) {
    display.message(Display::LEVEL_ERROR, "%s", phase.Consequence().c_str());
    return false;
  }
  if (why.empty()) why = formatted("failed (%s)", aError_GetErrorDescription(status));
  display.message(Display::LEVEL_ERROR, "Update failed while %s: module %08X %s", step, serial, why.c_str());
  return false;
}

// What was sent, recorded before the module is asked what it runs.
bool Updater::UpdateRun::record() {
  step = "recording the update";
  {
    Interrupts::Hold hold;
    if (!known) {
      // A device seen for the first time gets its own entry, as a download would make it.
      try {
        device = store->AddDevice(serial);
        known = true;
      } catch (const std::runtime_error&) {
        display.message(Display::LEVEL_ERROR, "Could not create the device's folder to record the update");
        return false;
      }
    }
    device.settings.Add("LATEST_TRANSFER", fileText);
    device.settings.Add("LAST_TRANSFER_DATE", KeyValueStore::TimeStamp());
    saveRecord();
  }
  Log::log(DEBUG_Updater, "Updating device firmware: \n");
  display.message(Display::LEVEL_INFO, "Update time: %.4f sec",
                  static_cast<double>(aTime_GetMSTicks() - started) / 1000.0);
  return true;
}

// Only the module can say what it runs now. A guess that proved wrong costs no update: the module
// on its old build had not run its loader, and the update runs once more.
Updater::UpdateRun::Proof Updater::UpdateRun::prove(bool guessed) {
  step = "checking what the module runs";
  const uint32_t expected = file.GetBuild();
  if (expected == 0) {
    display.message(Display::LEVEL_INFO, "The file names no build, so what module %08X runs now cannot be checked",
                    serial);
    return Proof::Unchecked;
  }
  const RunningBuild running = await_running_build(target, routerSerial == 0, reachedOn, serial, expected);
  if (u.updateReport != nullptr && running.answered) {
    u.updateReport->buildAfter = running.build;
    u.updateReport->versionAfter = running.version;
  }
  const bool onItsOldBuild = running.answered && running.build != expected &&
                             (buildBefore == 0 || running.build == buildBefore);
  if (!onItsOldBuild || startedOver || !(guessed || context.loadUnanswered) || !target.isConnected()) {
    if (!report_running_build(display, "Update", serial, expected, running)) return Proof::Failed;
    versionAfter = running.version;
    return Proof::Proved;
  }
  startOver(formatted("runs build %u again after its reboot: its loader was not running", running.build));
  why.clear();
  context.why.clear();
  return Proof::Again;
}

void Updater::UpdateRun::recordVersion() {
  Interrupts::Hold hold;
  device.settings.Add("LAST_TRANSFER_VERSION", versionAfter);
  saveRecord();
  note();
}

// The whole update runs once more when the flow had to guess that a loader runs (it trusted a
// mark, or LOAD went unanswered) and the module showed it did not: it refused the firmware, or
// took it into its application and booted its old build again.
void Updater::UpdateRun::startOver(const std::string& seen) {
  display.message(Display::LEVEL_INFO, "Module %08X %s. Starting again with the loader.", serial, seen.c_str());
  mark->Clear();
  resume = false;
  startedOver = true;
  context.loadUnanswered = false;
}

// The operator's note goes with an update that ended as it should.
void Updater::UpdateRun::note() {
  if (!u.historyMessage.empty() && !AppendDeviceHistory(device.Path(), "transfer", fileText, u.historyMessage))
    display.message(Display::LEVEL_ERROR, "Could not add the note to %s/%s", device.Path().c_str(),
                    DEVICE_HISTORY_FILENAME);
}

// The module runs what it was sent whatever the store makes of it; a record that could not be
// written is said, not passed over.
void Updater::UpdateRun::saveRecord() {
  device.settings.Save();
  if (device.settings.IsModified())
    display.message(Display::LEVEL_ERROR, "Module %08X was updated, but the update could not be recorded: %s", serial,
                    device.settings.WriteProblem().c_str());
}
