#pragma once
// One device's folder of the store as it stands, read without changing anything: the builds it
// holds and its settings. The keys discovery writes are named here too.
#include <cstdint>
#include <string>
#include <vector>

#include "updater/KeyValueStore.h"
#include "updater/StoreFolder.h"

// What -D last found in the module, in the device's settings.
constexpr const char* LAST_SEEN_MODEL = "LAST_SEEN_MODEL";          // model code and name: "5 Shuttle"
constexpr const char* LAST_SEEN_VERSION = "LAST_SEEN_VERSION";      // "2.12.1"
constexpr const char* LAST_SEEN_BUILD = "LAST_SEEN_BUILD";          // decimal
constexpr const char* LAST_SEEN_NAME = "LAST_SEEN_NAME";            // the module's own name, may be empty
constexpr const char* LAST_SEEN_TRANSPORT = "LAST_SEEN_TRANSPORT";  // "USB", "TCPIP", "TCPIP through router D272031D"
constexpr const char* LAST_SEEN_ADDRESS = "LAST_SEEN_ADDRESS";      // IPv4 address, or module / bus address "%02X"
constexpr const char* LAST_SEEN_DATE = "LAST_SEEN_DATE";            // settings time stamp

struct StoredBuild {
  std::string build;    // the file name without ".bird"
  std::string version;  // empty when the file does not load as a BIRD file
  uint64_t size = 0;
  std::string date;     // the file's modification time, in the settings' time stamp form
};

struct StoredDevice {
  std::vector<StoredBuild> builds;  // every regular "<name>.bird" file, in name order
  KeyValueStore settings;           // empty when the folder has no settings file
  std::string problem;              // why the settings file was refused (a line), empty when it was not
};

// True for the names the store gives device folders: eight upper-case hexadecimal digits.
bool IsDeviceFolderName(const std::string& name);

// Reads the folder, never through a link; false, with the reason (a line naming the folder),
// when it is refused or cannot be listed. A settings file that is missing stays missing. warn
// (when given) says that others could change the folder.
bool ReadStoredDevice(const std::string& folder, StoredDevice& device, std::string& why,
                      const StoreWarn& warn = nullptr);
