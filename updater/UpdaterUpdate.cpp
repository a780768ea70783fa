// Updater: installing firmware into a running module — choosing the build, connecting (directly
// or through a router), checking the file against the module, the loader, finding the module
// again, the firmware, recording the transfer once all of it succeeded, and then asking the
// module what it runs.
#include <optional>
#include <string>

#include "app/Log.h"
#include "tessaloom/api/SystemClass.h"
#include "tessaloom/common/aDefs.h"
#include "tessaloom/unix/aClock.h"
#include "tessaloom/unix/aTime.h"
#include "updater/BuildNumber.h"
#include "updater/DeviceHistory.h"
#include "updater/Interrupts.h"
#include "updater/LoaderMark.h"
#include "updater/Updater.h"
#include "updater/UpdaterInternal.h"
#include "updater/UpdaterStore.h"

using namespace flows;

using Marlovex::Tessaloom::Module;
using Display = UpdaterDisplayInterface;

namespace {

constexpr int kFindAgainTries = 15;
constexpr uint64_t kTryWaitMs = 1000;
constexpr uint64_t kLoaderRestartGraceMs = 1000;
constexpr uint32_t kLoaderSerial = SERIAL_NUMBER_UNKNOWN;

// Connects over USB, then over TCP/IP when USB has no module of that serial number; the
// transport that worked is reported.
aErr connectDirect(Module& module, uint32_t serial, uint32_t* type) {
  aErr err = module.connect(USB, serial);
  *type = USB;
  if (err == aErrNotFound) {
    err = module.connect(TCPIP, serial);
    *type = TCPIP;
  }
  return err;
}

// A module that restarts into its loader drops its link a moment after it answered LOAD; one
// whose loader runs in place keeps the link, and its loader answers over it. The flow must not
// send firmware into a link that is about to go, so it waits for whichever shows first: the link
// dropping, or an answer over it (a build query). A loader that answers neither costs the grace.
void settleAfterLoad(Module& module, uint32_t ends) {
  constexpr uint64_t kProbePauseMs = 10;
  const uint64_t until = aClock_Now() + kLoaderRestartGraceMs;
  while (!_module_left(module, ends) && aClock_Now() < until && !Interrupts::AbortRequested()) {
    uint32_t build = 0;
    const aErr err = module.getBuild(&build);
    if (err == aErrNone) {
      Log::log(DEBUG_Updater, "The module answers over its link with its loader started (build %u).\n", build);
      return;
    }
    // An answer that came and was wrong is no reason to ask at full speed.
    if (err != aErrTimeout) _await_link_drop(module, kProbePauseMs, ends);
  }
}

// The module's uptime, when it tells it.
std::optional<uint32_t> uptimeOf(Module& module) {
  Marlovex::Tessaloom::SystemClass system;
  system.init(&module);
  uint32_t uptime = 0;
  if (system.getUptime(&uptime) != aErrNone) return std::nullopt;
  return uptime;
}

// Finds the module again where it was reached after it left its link; the step's cause when not.
aErr findAgain(Module& module, uint32_t type, uint32_t serial, TransferContext& context) {
  module.disconnect();
  if (_find_again(module, type, serial, kFindAgainTries)) return aErrNone;
  context.why = _printed("did not come back within %d s after its loader started",
                         static_cast<int>(kFindAgainTries * kTryWaitMs / 1000));
  return Interrupts::AbortRequested() ? aErrCancel : aErrNotFound;
}

// Whatever the update ends with, an interruption from then on stops the run at once.
struct FreeWhenDone {
  ~FreeWhenDone() { Interrupts::Free(""); }
};

}  // namespace

bool Updater::Update_Firmware(uint32_t serial, uint32_t build, const std::string& path, uint8_t moduleAddress,
                              uint32_t routerSerial, bool override) {
  if (serial == 0) {
    display.message(Display::LEVEL_ERROR, "Update command must specify the specific device");
    return false;
  }
  FreeWhenDone free;
  Interrupts::Free(_printed("Interrupted: nothing was written into module %08X", serial));
  auto store = _createUpdaterStore(display, storageDirectory, "Update_Firmware");
  if (!store) return false;
  UpdaterStoreItem device;
  bool known = store->FindDevice(serial, &device);
  const uint64_t started = aTime_GetMSTicks();

  if (path.empty() && build == 0) {
    std::string latest, tag, cause;
    // The server's answer is not required: the stored history may still name a build.
    if (!UpdateServerRequest::QueryBuild(serial, latest, tag, serverUrl.c_str(), &cause)) {
      display.message(Display::LEVEL_INFO, "The server could not be asked for the latest build: %s", cause.c_str());
      if (updateReport != nullptr) updateReport->serverCause = cause;
    }
    build = BuildNumberOf(latest);
    if (build == 0) {
      Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", Display::printable(latest).c_str());
    } else {
      try {
        device.ReadBirdFile((std::to_string(build) + ".bird").c_str());
      } catch (const std::runtime_error&) {
        display.message(Display::LEVEL_INFO,
                        "New firmware is available.  Updater will proceed if valid firmware is found locally.");
        build = 0;
      }
    }
    if (build == 0) {
      build = static_cast<uint32_t>(device.settings.GetInt("LATEST_DOWNLOAD", 0));
      if (build != 0) display.message(Display::LEVEL_INFO, "Updating with the Latest Download");
    }
    if (build == 0) {
      build = static_cast<uint32_t>(device.settings.GetInt("LATEST_TRANSFER", 0));
      if (build != 0) display.message(Display::LEVEL_INFO, "Updating with the Latest Transfer");
    }
    if (build == 0) {
      display.message(Display::LEVEL_ERROR, "Could not find valid build for this device.");
      return false;
    }
  }

  BirdFile file;
  try {
    file = load_bird("Updating", path, serial, build, false);
  } catch (const std::runtime_error&) {
    display.message(Display::LEVEL_ERROR, "Failed to load bird file");
    return false;
  }
  // Nothing is sent to a module for a file that has nothing to install, override or not.
  if (file.FindBlocks(BLOCK_FIRMWARE).empty()) {
    display.message(Display::LEVEL_ERROR, "The BIRD file holds no firmware blocks");
    return false;
  }
  if (file.HasSerialOffsets()) {
    Log::log(DEBUG_Updater, "Setting serial number into firmware... ");
    if (!file.ReplaceSerialNumber(serial)) {
      Log::log(DEBUG_Updater, "Error: Unable to modify serial number in bird.\n");
      display.message(Display::LEVEL_ERROR, "Unable to insert the serial number into the firmware");
      return false;
    }
    Log::log(DEBUG_Updater, " Serial Number inserted into firmware.\n");
  }
  const std::string fileText = path.empty() ? std::to_string(build) + ".bird" : path;

  const char* step = "connecting";
  std::string why;
  Module target(moduleAddress, true, 0);
  aErr status = _disableWeave(target, display);
  uint32_t reachedOn = USB;
  const std::string folder = BuildPath(store->BasePath(), aDefs_SerialText(serial).c_str(), nullptr);
  LoaderMark mark(folder);
  bool resume = mark.Present();
  if (status == aErrNone) {
    if (routerSerial == 0) {
      status = connectDirect(target, serial, &reachedOn);
      // A loader left running may answer as the loader's serial number; only a single one can be
      // taken for this module's.
      if (status == aErrNotFound && resume && _count_on_usb(kLoaderSerial) == 1) {
        status = target.connect(USB, kLoaderSerial);
        reachedOn = USB;
      }
      if (status != aErrNone) display.message(Display::LEVEL_ERROR, "Failed to connect to module [%08X]", serial);
    } else {
      if (moduleAddress == 0) {
        const std::vector<DeviceInfo> found = Discover_TLNetwork_Devices(routerSerial, 0);
        if (found.empty()) {
          display.message(Display::LEVEL_ERROR, "Unable to find modules on Network");
          display.message(Display::LEVEL_ERROR, "Update failed while connecting: router %08X lists no modules",
                          routerSerial);
          return false;
        }
        uint16_t networkAddress = 0;
        for (const DeviceInfo& d : found)
          if (d.serialNumber == serial) networkAddress = d.networkAddress;
        if (networkAddress == 0) {
          display.message(Display::LEVEL_ERROR,
                          "Module address required for indirect firmware update, could not find serial number "
                          "[0x%08X] on network",
                          serial);
          return false;
        }
        target.setModuleAddress(static_cast<uint8_t>(networkAddress));
      }
      Module router(0, true, 0);
      status = _disableWeave(router, display);
      if (status == aErrNone) {
        uint32_t routerOn = USB;
        if (const aErr err = connectDirect(router, routerSerial, &routerOn); err != aErrNone) {
          display.message(Display::LEVEL_ERROR, "Failed to connect to link module [%08X]", routerSerial);
          display.message(Display::LEVEL_ERROR, "Update failed while connecting: router %08X could not be reached (%s)",
                          routerSerial, aError_GetErrorDescription(err));
          return false;
        }
        status = target.connectThroughLinkModule(&router);
        if (status != aErrNone) display.message(Display::LEVEL_ERROR, "Failed to connect to module [%08X]", serial);
      }
    }
    if (status != aErrNone) why = _printed("could not be reached (%s)", aError_GetErrorDescription(status));
  }
  const uint32_t buildBefore = status == aErrNone ? _get_build_number(target) : 0;
  if (updateReport != nullptr) updateReport->buildBefore = buildBefore;

  TransferContext context;
  context.serial = serial;
  uint32_t endsAtLoad = 0;  // the ends of the module's connection its link had seen before LOAD
  context.loaderConsequence = _printed("Interrupted: module %08X keeps running its old build; run -U again to start over",
                                      serial);
  context.firmwareConsequence = _printed(
      "Interrupted: module %08X stays in its loader; to finish, run the same -U again (it sends the firmware to the "
      "loader)",
      serial);
  context.beforeLoad = [&] {
    // The mark goes into the device's own folder, made now for a device never seen before.
    if (!known) {
      try {
        device = store->AddDevice(serial);
        known = true;
      } catch (const std::runtime_error&) {
      }
    }
    if (!mark.Set(fileText)) {
      display.message(Display::LEVEL_ERROR, "Could not write %s/.loader", folder.c_str());
      return false;
    }
    Interrupts::Critical(context.firmwareConsequence);
    endsAtLoad = _link_ends(target);
    return true;
  };
  // A module that reboots without leaving its link shows it by answering with the file's build.
  if (file.GetBuild() != 0)
    context.rebootedInPlace = [&] { return _get_build_number(target) == file.GetBuild(); };
  context.afterReboot = [&] {
    mark.Clear();
    Interrupts::Free(_printed("Interrupted: module %08X was rebooted into its new firmware; -D shows what it runs", serial));
  };
  if (status == aErrNone && resume) {
    const auto noted = mark.Uptime();
    const auto uptime = noted ? uptimeOf(target) : std::nullopt;
    if (noted && uptime && *uptime < *noted) {
      display.message(Display::LEVEL_INFO,
                      "Module %08X was left in its loader by an earlier update (%s) but has restarted since: updating "
                      "it whole",
                      serial, mark.Description().c_str());
      mark.Clear();
      resume = false;
    } else {
      display.message(Display::LEVEL_INFO,
                      "Module %08X was left in its loader by an earlier update (%s): sending it the firmware", serial,
                      mark.Description().c_str());
    }
  }

  // The whole update runs once more when the flow had to guess that a loader runs (it trusted a
  // mark, or LOAD went unanswered) and the module showed it did not: it refused the firmware, or
  // took it into its application and booted its old build again.
  bool startedOver = false;
  const auto startOver = [&](const std::string& seen) {
    display.message(Display::LEVEL_INFO, "Module %08X %s. Starting again with the loader.", serial, seen.c_str());
    mark.Clear();
    resume = false;
    startedOver = true;
    context.loadUnanswered = false;
  };
  // The operator's note goes with an update that ended as it should.
  const auto note = [&] {
    if (!historyMessage.empty() && !AppendDeviceHistory(device.Path(), "transfer", fileText, historyMessage))
      display.message(Display::LEVEL_ERROR, "Could not add the note to %s/%s", device.Path().c_str(),
                      DEVICE_HISTORY_FILENAME);
  };
  // The module runs what it was sent whatever the store makes of it; a record that could not be
  // written is said, not passed over.
  const auto saveRecord = [&] {
    device.settings.Save();
    if (device.settings.IsModified())
      display.message(Display::LEVEL_ERROR, "Module %08X was updated, but the update could not be recorded: %s", serial,
                      device.settings.WriteProblem().c_str());
  };
  std::string versionAfter;
  for (;;) {
    const bool guessed = resume;
    while (status == aErrNone) {
      if (!resume) {
        if (!override) {
          step = "validating";
          if (!_validate_birdfile(display, file, target, serial, &why)) {
            display.message(Display::LEVEL_ERROR, "Birdfile failed validation");
            display.message(Display::LEVEL_ERROR, "Update of module %08X refused: %s", serial, why.c_str());
            return false;
          }
        }
        step = "transferring the loader";
        status = _transfer_loader(display, target, file, &context);
        if (status == aErrNone) settleAfterLoad(target, endsAtLoad);
        if (status == aErrNone && _module_left(target, endsAtLoad)) {
          // The loader restarted the module: find it again where it was reached.
          step = "finding the module again after its loader started";
          status = findAgain(target, reachedOn, serial, context);
        }
        if (status == aErrNone) {
          if (const auto uptime = uptimeOf(target)) mark.NoteUptime(*uptime);
        }
      }
      if (status == aErrNone) {
        step = "transferring the firmware";
        context.refusedAtStart = false;
        status = _transfer_firmware(display, target, file, routerSerial != 0, useUEIBytes, &context);
        // A module that answered over its link after LOAD and left it before its loader took any
        // of the firmware: found again, its loader takes the firmware from the start.
        if (status != aErrNone && !resume && !context.firmwarePrepared && routerSerial == 0 &&
            (status == aErrConnection || !target.isConnected()) && !Interrupts::AbortRequested()) {
          step = "finding the module again after its loader started";
          status = findAgain(target, reachedOn, serial, context);
          if (status == aErrNone) {
            step = "transferring the firmware";
            status = _transfer_firmware(display, target, file, routerSerial != 0, useUEIBytes, &context);
          }
        }
      }
      if (status != aErrNone && context.refusedAtStart && context.loadUnanswered)
        context.why += "; its loader did not start (LOAD was not answered)";
      if (status == aErrNone || startedOver || !context.refusedAtStart || !(resume || context.loadUnanswered)) break;
      startOver("refused the firmware where its loader takes it: its loader is not running");
      status = aErrNone;
    }
    if (why.empty()) why = context.why;

    if (status != aErrNone) {
      Log::log(DEBUG_Updater, "Failed _transfer_firmware(): %d\n", static_cast<int>(status));
      if (status == aErrCancel && Interrupts::AbortRequested()) {
        display.message(Display::LEVEL_ERROR, "%s", Interrupts::Consequence().c_str());
        return false;
      }
      if (why.empty()) why = _printed("failed (%s)", aError_GetErrorDescription(status));
      display.message(Display::LEVEL_ERROR, "Update failed while %s: module %08X %s", step, serial, why.c_str());
      return false;
    }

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

    // The record above says what was sent; only the module can say what it runs now.
    const uint32_t expected = file.GetBuild();
    if (expected == 0) {
      display.message(Display::LEVEL_INFO, "The file names no build, so what module %08X runs now cannot be checked",
                      serial);
      note();
      return true;
    }
    const RunningBuild running = _await_running_build(target, routerSerial == 0, reachedOn, serial, expected);
    if (updateReport != nullptr && running.answered) {
      updateReport->buildAfter = running.build;
      updateReport->versionAfter = running.version;
    }
    // A guess that proved wrong costs no update: the module on its old build had not run its loader.
    const bool onItsOldBuild = running.answered && running.build != expected &&
                               (buildBefore == 0 || running.build == buildBefore);
    if (!onItsOldBuild || startedOver || !(guessed || context.loadUnanswered) || !target.isConnected()) {
      if (!_report_running_build(display, "Update", serial, expected, running)) return false;
      versionAfter = running.version;
      break;
    }
    startOver(_printed("runs build %u again after its reboot: its loader was not running", running.build));
    why.clear();
    context.why.clear();
    if (!target.isConnected()) {
      step = "finding the module again after its reboot";
      status = findAgain(target, reachedOn, serial, context);
    }
  }
  {
    Interrupts::Hold hold;
    device.settings.Add("LAST_TRANSFER_VERSION", versionAfter);
    saveRecord();
    note();
  }
  return true;
}
