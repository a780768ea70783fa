// Updater: what the store knows of devices besides their builds — what discovery last found in
// each module (-D records it), and the views of it (-I). The views only read: they never make a
// folder or a settings file for a device the store does not hold.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "ui/Log.h"
#include "tessaloom/common/aDefs.h"
#include "updater/DeviceHistory.h"
#include "updater/StoreFolder.h"
#include "updater/StoredDevice.h"
#include "updater/Updater.h"
#include "updater/UpdaterInternal.h"
#include "updater/UpdaterStore.h"

using namespace flows;

using Display = UpdaterDisplayInterface;

namespace {

// Keys of the device's settings in the order -I shows them.
constexpr const char* kHistoryKeys[] = {"LATEST_DOWNLOAD", "LAST_DOWNLOAD_DATE", "LATEST_TRANSFER",
                                        "LAST_TRANSFER_DATE", "LAST_TRANSFER_VERSION"};
constexpr const char* kSeenKeys[] = {LAST_SEEN_MODEL,     LAST_SEEN_VERSION, LAST_SEEN_BUILD, LAST_SEEN_NAME,
                                     LAST_SEEN_TRANSPORT, LAST_SEEN_ADDRESS, LAST_SEEN_DATE};

// A module found on a router's bus has the bus address it answered at; one attached directly
// has none (its router fields name itself).
bool behind_router(const DeviceInfo& d) { return d.networkAddress != 0; }

std::string address_text(const DeviceInfo& d) {
  char text[32];
  if (behind_router(d)) {
    std::snprintf(text, sizeof text, "%02X", static_cast<unsigned>(d.networkAddress));
  } else if (d.type == TCPIP) {
    return d.IPv4Text();
  } else {
    std::snprintf(text, sizeof text, "%02X", static_cast<unsigned>(d.module));
  }
  return text;
}

std::string transport_text(const DeviceInfo& d) {
  const std::string other = std::to_string(d.type);
  std::string link = ModuleLinkName(d.type, other.c_str());
  if (behind_router(d)) link += " through router " + aDefs_SerialText(d.routerSerialNumber);
  return link;
}

}  // namespace

namespace {

// Records one sighting in the device's settings; why not, when it could not.
std::string record_sighting(UpdaterStore& store, const DeviceInfo& d) {
  UpdaterStoreItem device;
  try {
    device = store.AddDevice(d.serialNumber);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  if (!device.Problem().empty()) return device.Problem();
  KeyValueStore& s = device.settings;
  s.Add(LAST_SEEN_MODEL, std::to_string(d.model) + " " + aDefs_GetModelName(d.model));
  s.Add(LAST_SEEN_VERSION, d.VersionText());
  s.Add(LAST_SEEN_BUILD, std::to_string(d.build));
  s.Add(LAST_SEEN_NAME, HistoryText(d.name));
  s.Add(LAST_SEEN_TRANSPORT, transport_text(d));
  s.Add(LAST_SEEN_ADDRESS, address_text(d));
  s.Add(LAST_SEEN_DATE, KeyValueStore::TimeStamp());
  s.Save();
  if (s.IsModified())
    return !s.WriteProblem().empty() ? s.WriteProblem() : "the settings file " + s.Path() + " could not be written";
  Log::log(DEBUG_Updater, "Recorded discovery of %08X in %s\n", d.serialNumber, s.Path().c_str());
  return "";
}

}  // namespace

bool Updater::Record_Discovered(const std::vector<DeviceInfo>& devices) {
  bool recorded = true;
  std::unique_ptr<UpdaterStore> store;
  for (const DeviceInfo& d : devices) {
    // A module that could not be read is shown with its error and leaves its record as it was:
    // half a record would mix this sighting with the last one.
    if (d.error != aErrNone || d.serialNumber == 0) continue;
    if (!store) {
      store = _createUpdaterStore(display, storageDirectory, "Record_Discovered");
      if (!store) return false;
    }
    const std::string problem = record_sighting(*store, d);
    if (!problem.empty()) {
      display.message(Display::LEVEL_ERROR, "Could not record what was found of %08X: %s", d.serialNumber,
                      problem.c_str());
      recorded = false;
    }
  }
  return recorded;
}

bool Updater::View_DeviceInfo(uint32_t serial) {
  const std::string name = aDefs_SerialText(serial);
  const std::string folder = storageDirectory + "/" + name;
  const StoreWarn warn = WarnOn(display);
  const StoreFolder root = StoreFolder::Open(storageDirectory, nullptr);
  root.WarnIfShared(warn);
  // A link in the device's place is shown as refused, not passed by as if nothing were there.
  const uint32_t type = root.TypeOf(name);
  if (type != S_IFDIR && type != S_IFLNK) {
    display.message(Display::LEVEL_INFO, "No stored information for device [%08X]", serial);
    return true;
  }
  StoredDevice stored;
  std::string why;
  if (!ReadStoredDevice(folder, stored, why, warn)) {
    display.message(Display::LEVEL_ERROR, "%s", why.c_str());
    return false;
  }

  display.message(Display::LEVEL_INFO, "Stored information for device [%08X]:", serial);
  BuildMap versions;
  for (const StoredBuild& b : stored.builds) versions.emplace(b.build, b.version);
  if (stored.builds.empty()) display.message(Display::LEVEL_INFO, "No builds stored");
  for (const auto& sorted : UpdateServerRequest::SortBuildsByVersion(versions)) {
    const std::string& build = sorted.first;
    const std::string& version = sorted.second;
    const auto b = std::find_if(stored.builds.begin(), stored.builds.end(),
                                [&build](const StoredBuild& s) { return s.build == build; });
    display.message(Display::LEVEL_INFO, "Build %s: version %s, %llu bytes, stored %s",
                    Display::printable(build).c_str(),
                    version.empty() ? "unknown" : Display::printable(version).c_str(),
                    static_cast<unsigned long long>(b->size), b->date.c_str());
  }

  bool shown = true;
  if (!stored.problem.empty()) {
    // Nothing of the settings is known: nothing is said of them but why.
    display.message(Display::LEVEL_ERROR, "%s", stored.problem.c_str());
    shown = false;
  } else {
    // Each key that is there as key=value; the line for none when none is.
    const auto show = [&](const auto& keys, const char* none) {
      bool any = false;
      for (const char* key : keys)
        if (const char* value = stored.settings[key]) {
          display.message(Display::LEVEL_INFO, "%s=%s", key, Display::printable(value).c_str());
          any = true;
        }
      if (!any) display.message(Display::LEVEL_INFO, "%s", none);
    };
    show(kHistoryKeys, "No download or transfer recorded");
    show(kSeenKeys, "Not seen by discovery (-D) yet");
  }

  std::string refused;
  for (const DeviceHistoryEntry& e : ReadDeviceHistory(folder, &refused))
    display.message(Display::LEVEL_INFO, "History: %s %s %s: %s", e.time.c_str(), e.event.c_str(),
                    Display::printable(e.subject).c_str(), Display::printable(e.message).c_str());
  if (!refused.empty()) {
    display.message(Display::LEVEL_ERROR, "%s", refused.c_str());
    shown = false;
  }
  return shown;
}

bool Updater::View_Store() {
  const StoreWarn warn = WarnOn(display);
  std::string why;
  const StoreFolder root = StoreFolder::Open(storageDirectory, &why);
  std::vector<StoreFolder::Entry> entries;
  if (!root.IsOpen() || !root.List(entries, &why)) {
    display.message(Display::LEVEL_ERROR, "%s", why.c_str());
    return false;
  }
  root.WarnIfShared(warn);
  std::vector<std::string> serials;
  for (const StoreFolder::Entry& e : entries)
    if (IsDeviceFolderName(e.name) && (e.type == S_IFDIR || e.type == S_IFLNK)) serials.push_back(e.name);
  std::sort(serials.begin(), serials.end());
  bool all = true;
  for (const std::string& serial : serials) {
    StoredDevice stored;
    if (!ReadStoredDevice(storageDirectory + "/" + serial, stored, why, warn) || !stored.problem.empty()) {
      display.message(Display::LEVEL_ERROR, "%s: %s", serial.c_str(),
                      stored.problem.empty() ? why.c_str() : stored.problem.c_str());
      all = false;
      continue;
    }
    const size_t builds = stored.builds.size();
    const char* transfer = stored.settings["LATEST_TRANSFER"];
    display.message(Display::LEVEL_INFO, "%s: %zu %s, %s%s", serial.c_str(), builds, builds == 1 ? "build" : "builds",
                    transfer != nullptr && transfer[0] != '\0' ? "latest transfer " : "no transfer recorded",
                    transfer != nullptr ? Display::printable(transfer).c_str() : "");
  }
  return all;
}
