#pragma once
// The object through which the command line does everything. It holds only texts and the
// display: every operation makes the store, server requests and module links it needs and
// releases them before it returns.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ui/UpdaterDisplayInterface.h"
#include "recovery/Fingerprint.h"
#include "tessaloom/common/aError.h"
#include "tessaloom/common/aLinkSpec.h"
#include "updater/BirdFile.h"
#include "updater/UpdateServerRequest.h"

class UpdaterStore;

// One discovered module: its link specifier followed by what was read from it.
struct DeviceInfo : linkSpec {
  DeviceInfo() : linkSpec{} {}
  explicit DeviceInfo(const linkSpec& specifier) : linkSpec(specifier) {}

  uint16_t networkAddress = 0;
  uint32_t build = 0;
  uint8_t major = 0;
  uint8_t minor = 0;
  uint32_t patch = 0;
  std::string modelName;
  std::string name;
  aErr error = aErrNone;

  // "major.minor.patch", as every listing and record shows the version.
  std::string VersionText() const;
  // The dotted address of a module found over TCP/IP.
  std::string IPv4Text() const;
};

// The transport table's name of USB or TCP/IP, the links modules are found over; fallback for
// any other.
const char* ModuleLinkName(uint32_t type, const char* fallback);

// What one update came to, for the line, the summary of several and the document alike: whether
// it succeeded, and if not the step it failed in and why (its last error line); the module's build
// before it (as read once connected; 0 when unread) and after it (as the check after the reboot
// read it; 0 when unread).
struct UpdateReport {
  bool ok = false;
  std::string step;
  std::string cause;
  uint32_t buildBefore = 0;
  uint32_t buildAfter = 0;
  std::string versionAfter;
  // Why the server could not be asked for the latest build, when it could not (the update may
  // still have gone on with a stored build).
  std::string serverCause;
};

class Updater {
 public:
  Updater(const char* serverUrl, const char* storageDirectory, UpdaterDisplayInterface& display);
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  void Set_UEIBytes_Load(bool enable) { useUEIBytes = enable; }
  // The operator's note (-l) recorded in the device's history by a successful download or
  // transfer; empty records nothing.
  void Set_HistoryMessage(const std::string& message) { historyMessage = message; }
  // When set, Update_Firmware fills it, and reads the module's build once connected to do so.
  void Set_Report(UpdateReport* report) { updateReport = report; }

  // The modules attached directly; link 0 means USB and then TCP/IP. No module stays connected.
  std::vector<DeviceInfo> Discover_Devices(uint32_t link);
  // The modules on a router's I2C bus; link 0 finds the router's own link type first.
  std::vector<DeviceInfo> Discover_TLNetwork_Devices(uint32_t routerSerial, uint32_t link);

  // Installs a build (or the file at path) into a running module, directly or through a router;
  // records it in the device's settings only when the whole transfer succeeded.
  bool Update_Firmware(uint32_t serial, uint32_t build, const std::string& path, uint8_t moduleAddress,
                       uint32_t routerSerial, bool override);

  // Firmware builds. A build number of 0 means the latest; 0 also means failure.
  uint32_t Download_Firmware(uint32_t serial, const std::string& build, bool override, bool noCalibration);
  // answered (when given) tells whether the server gave an answer that says "ok"; an empty list
  // or token is then the server's word, not a failure.
  BuildMap Get_BuildList(uint32_t serial, bool* answered = nullptr);
  // readable (when given) tells whether the store could be read.
  BuildMap Get_BuildListLocal(uint32_t serial, bool* readable = nullptr);
  std::string Get_JWT(uint32_t serial, bool* answered = nullptr);
  // The file to transfer: the given path, else the stored build (downloaded first when
  // allowed). An empty file when the store cannot be made (said on the display); throws
  // std::runtime_error when the store refuses the device or the build cannot be had.
  BirdFile load_bird(const char* word, const std::string& path, uint32_t serial, uint32_t build, bool allowDownload);

  // Reads a chip's fingerprint through its boot loader, asking each family of RecoveryChips() in
  // turn (an i.MX runs the recovery loader stored for the serial number, or the file at path,
  // and is read from there).
  bool Get_Fingerprint(Fingerprint& fingerprint, const std::string& port, uint32_t serial, const std::string& path,
                       uint32_t baud, bool reset);
  // Restores the firmware of a module that no longer runs, through its chip's boot loader.
  bool Recover_Firmware(const std::string& port, uint32_t build, uint32_t baud, uint32_t serial,
                        const std::string& path, bool override);

  // What the store holds. -D records what it found in each module's settings; -I shows one
  // device's builds, history and last sighting, or one line per device; -C checks a BIRD file
  // and, for a device, whether an update would take it. Each answers false after its error line.
  bool Record_Discovered(const std::vector<DeviceInfo>& devices);
  bool View_DeviceInfo(uint32_t serial);
  bool View_Store();
  bool Check_BirdFile(const std::string& path, uint32_t serial, bool override);

  const std::string& ServerUrl() const { return serverUrl; }
  const std::string& StorageDirectory() const { return storageDirectory; }
  bool UEIBytesLoad() const { return useUEIBytes; }

 private:
  class UpdateRun;  // the update flow's steps, over the state of one update

  std::string serverUrl;
  std::string storageDirectory;
  UpdaterDisplayInterface& display;
  bool useUEIBytes = false;
  std::string historyMessage;
  UpdateReport* updateReport = nullptr;
};
