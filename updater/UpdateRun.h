#pragma once
// The update flow's state and steps, shared by the files that hold the steps.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ui/CauseRecorder.h"
#include "ui/UpdaterDisplayInterface.h"
#include "tessaloom/api/Module.h"
#include "updater/BirdFile.h"
#include "updater/Interrupts.h"
#include "updater/LoaderMark.h"
#include "updater/Updater.h"
#include "updater/UpdaterInternal.h"
#include "updater/UpdaterStore.h"

class Updater::UpdateRun {
 public:
  UpdateRun(Updater& updater, uint32_t serialNumber, uint32_t buildNumber, const std::string& filePath,
            uint8_t address, uint32_t router, bool overriding)
      : u(updater), display(updater.display), serial(serialNumber), build(buildNumber), path(filePath),
        moduleAddress(address), routerSerial(router), override(overriding), target(address, true, 0) {}

  // The outcome goes to the updater's report, when it has one.
  bool Run();

 private:
  // How a proof ended: the update stands, failed, had nothing to check, or runs once more.
  enum class Proof { Proved, Failed, Unchecked, Again };
  bool steps();
  bool openStore();
  bool chooseBuild();
  uint32_t latestStoredBuild();
  bool loadFile();
  bool connect();
  void connectDirectly();
  bool connectThroughRouter();
  bool findOnRouter();
  void prepareTransfer();
  void takeUpMark();
  bool transfer();
  bool validate();
  aErr transferLoader();
  aErr startLoader();
  aErr transferFirmware();
  bool reportFailure();
  bool record();
  Proof prove(bool guessed);
  void recordVersion();
  void startOver(const std::string& seen);
  void note();
  void saveRecord();

  Updater& u;
  // Every line of the update goes through it, so the update's own last error line is its cause.
  CauseRecorder display;
  // What an interruption does while this update runs; it ends with the run, after the module
  // was let go.
  Interrupts::Phase phase;
  const uint32_t serial;
  uint32_t build;
  const std::string path;
  const uint8_t moduleAddress;
  const uint32_t routerSerial;
  const bool override;

  std::unique_ptr<UpdaterStore> store;
  UpdaterStoreItem device;
  bool known = false;
  uint64_t started = 0;
  BirdFile file;
  std::string fileText;  // the file as the record names it

  const char* step = "starting";  // the step under way, for the line a failure ends with
  std::string why;
  Marlovex::Tessaloom::Module target;
  aErr status = aErrNone;
  uint32_t reachedOn = USB;
  std::string folder;
  std::optional<LoaderMark> mark;
  bool resume = false;  // the module is taken to run its loader already: the firmware goes alone
  uint32_t buildBefore = 0;
  flows::TransferContext context;
  uint32_t endsAtLoad = 0;  // the ends of the module's connection its link had seen before LOAD
  bool startedOver = false;
  std::string versionAfter;
};
