/*
 * Builds the --json document in a nlohmann::json object with one member per command. Single-result
 * commands overwrite their member, while per-module commands append an entry to an array under
 * theirs. Values from devices, servers and files pass through text() before insertion, and absent
 * numbers or causes become JSON null. Write adds the exit status and prints the whole document to
 * stdout, and only when the report was wanted.
 */
#include "app/JsonReport.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "ui/UpdaterDisplayInterface.h"
#include "tessaloom/common/aDefs.h"
#include "tessaloom/common/aError.h"
#include "updater/BirdFile.h"
#include "updater/DeviceHistory.h"
#include "updater/StoredDevice.h"

using nlohmann::json;

namespace {

// Everything that came from a device, a server or a file goes through the printable rule, as on
// the console: a reader that prints a value must not get escape sequences (the library would
// only have escaped them), and what is not UTF-8 the library would refuse.
std::string text(const std::string& value) { return UpdaterDisplayInterface::printable(value); }

// Serial 0 stands for no serial and becomes null.
json serial_or_null(uint32_t serial) { return serial != 0 ? json(aDefs_SerialText(serial)) : json(nullptr); }

json cause_or_null(const std::string& cause) { return cause.empty() ? json(nullptr) : json(text(cause)); }

json device(const DeviceInfo& d) {
  json entry;
  entry["serial"] = aDefs_SerialText(d.serialNumber);
  entry["module"] = d.module;
  entry["router"] = d.router;
  entry["routerSerial"] = serial_or_null(d.routerSerialNumber);
  // Link types without a name of their own are reported as "other".
  entry["transport"] = ModuleLinkName(d.type, "other");
  // Only TCP/IP devices carry an address and port; others get null for both, so every entry has
  // the same keys.
  if (d.type == TCPIP) {
    entry["ipAddress"] = d.IPv4Text();
    entry["port"] = d.t.ip.ipPort;
  } else {
    entry["ipAddress"] = nullptr;
    entry["port"] = nullptr;
  }
  entry["networkAddress"] = d.networkAddress != 0 ? json(d.networkAddress) : json(nullptr);
  entry["model"] = d.model;
  entry["modelName"] = text(d.modelName);
  // A device that reported an error gets the error's code and description, and its entry has no
  // version, build or name members.
  if (d.error != aErrNone) {
    entry["error"] = {{"code", static_cast<int>(d.error)}, {"text", aError_GetErrorDescription(d.error)}};
    return entry;
  }
  entry["version"] = d.VersionText();
  entry["build"] = d.build;
  entry["name"] = text(d.name);
  entry["error"] = nullptr;
  return entry;
}

json builds(const BuildMap& map) {
  json list = json::array();
  // Entries come out in the order SortBuildsByVersion gives them, not in map order.
  for (const auto& [build, version] : UpdateServerRequest::SortBuildsByVersion(map))
    list.push_back({{"build", text(build)}, {"version", text(version)}});
  return list;
}

}  // namespace

void JsonReport::Discovered(const std::vector<DeviceInfo>& devices, uint32_t link, uint32_t router) {
  json part;
  // Link 0 means no transport was chosen, and is written as null.
  part["transport"] = link == 0 ? json(nullptr) : json(ModuleLinkName(link, "other"));
  part["router"] = serial_or_null(router);
  part["devices"] = json::array();
  for (const DeviceInfo& d : devices) part["devices"].push_back(device(d));
  // Assigned, not appended, so a second discovery in one run would replace the first.
  document_["discover"] = part;
}

void JsonReport::Builds(const char* key, uint32_t serial, const BuildMap& map, bool answered, const std::string& cause) {
  // document_[key] starts as null, and push_back turns it into an array, so each module adds one
  // entry.
  document_[key].push_back({{"serial", aDefs_SerialText(serial)},
                            {"answered", answered},
                            {"builds", builds(map)},
                            {"cause", cause_or_null(cause)}});
}

void JsonReport::Token(uint32_t serial, const std::string& token, bool answered, const std::string& cause) {
  document_["token"].push_back({{"serial", aDefs_SerialText(serial)},
                                {"answered", answered},
                                {"token", text(token)},
                                {"cause", cause_or_null(cause)}});
}

void JsonReport::Downloaded(uint32_t serial, uint32_t build, const std::string& cause) {
  document_["download"].push_back({{"serial", aDefs_SerialText(serial)},
                                   {"ok", build != 0},
                                   {"build", build != 0 ? json(build) : json(nullptr)},
                                   {"cause", cause_or_null(cause)}});
}

void JsonReport::Updated(uint32_t serial, bool ok, const UpdateReport& report, double seconds,
                         const std::string& cause) {
  // Fleet::Update calls this once per module, so a fleet run has one entry for each module in
  // serial order.
  document_["update"].push_back(
      {{"serial", aDefs_SerialText(serial)},
       {"ok", ok},
       {"buildBefore", report.buildBefore != 0 ? json(report.buildBefore) : json(nullptr)},
       {"buildAfter", report.buildAfter != 0 ? json(report.buildAfter) : json(nullptr)},
       {"versionAfter", report.versionAfter.empty() ? json(nullptr) : json(text(report.versionAfter))},
       {"seconds", seconds},
       {"cause", cause_or_null(cause)}});
}

void JsonReport::Fingerprinted(bool ok, const Fingerprint& fingerprint) {
  json words = json::array();
  // Words are listed only for a successful read; otherwise the member is null.
  if (ok)
    for (const uint32_t word : fingerprint.word) words.push_back(aDefs_SerialText(word));
  document_["fingerprint"] = {{"ok", ok}, {"words", ok ? words : json(nullptr)}};
}

void JsonReport::Checked(const std::string& path, uint32_t serial, bool ok, const std::string& cause) {
  json part{{"file", text(path)}, {"serial", serial_or_null(serial)}, {"ok", ok}, {"cause", cause_or_null(cause)}};
  BirdFile file;
  // The file is opened again to add its build, version, model, serial and block counts. A file
  // that fails verification or opening leaves those keys out, while ok and cause still say why.
  if (BirdFile::VerifyFile(path.c_str()) && file.Open(path.c_str())) {
    part["build"] = file.GetBuild();
    part["version"] = text(file.GetVersion());
    part["model"] = text(file.GetModel());
    part["fileSerial"] = serial_or_null(file.GetSerialNumber());
    part["loaderBlocks"] = file.FindBlocks(BLOCK_LOADER).size();
    part["firmwareBlocks"] = file.FindBlocks(BLOCK_FIRMWARE).size();
  }
  document_["check"] = part;
}

void JsonReport::Info(uint32_t serial, const std::string& folder, bool ok, const std::string& cause) {
  json part{{"serial", aDefs_SerialText(serial)}, {"ok", ok}, {"cause", cause_or_null(cause)}};
  StoredDevice stored;
  std::string why;
  // The stored device is read only for a module that was shown. When it cannot be read, known is
  // false and builds, settings and history stay empty.
  const bool known = ok && ReadStoredDevice(folder, stored, why);
  part["known"] = known;
  json buildList = json::array();
  json settings = json::object();
  json history = json::array();
  if (known) {
    for (const StoredBuild& b : stored.builds)
      buildList.push_back({{"build", text(b.build)},
                           {"version", b.version.empty() ? json(nullptr) : json(text(b.version))},
                           {"bytes", b.size},
                           {"stored", text(b.date)}});
    // Keys pass through text() as well as values, since both come from the stored file.
    for (const auto& [key, value] : stored.settings.Entries()) settings[text(key)] = text(value);
    for (const DeviceHistoryEntry& e : ReadDeviceHistory(folder))
      history.push_back(
          {{"time", text(e.time)}, {"event", text(e.event)}, {"file", text(e.subject)}, {"note", text(e.message)}});
  }
  part["builds"] = buildList;
  part["settings"] = settings;
  part["history"] = history;
  document_["info"].push_back(part);
}

void JsonReport::Store(const std::string& storage, bool ok, const std::string& cause) {
  json part{{"ok", ok}, {"cause", cause_or_null(cause)}, {"devices", json::array()}};
  std::error_code error;
  std::vector<std::string> names;
  // The error_code form makes a missing or unreadable store end the listing with no devices
  // instead of throwing.
  for (std::filesystem::directory_iterator it(storage, error), end; !error && it != end; it.increment(error))
    if (IsDeviceFolderName(it->path().filename().string())) names.push_back(it->path().filename().string());
  // Sorted so the device order does not depend on the directory's own order.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    StoredDevice stored;
    std::string why;
    // A folder that cannot be read is left out of the list rather than failing the whole store.
    if (!ReadStoredDevice(storage + "/" + name, stored, why)) continue;
    // Absent settings come back null, which becomes JSON null.
    const char* transfer = stored.settings["LATEST_TRANSFER"];
    part["devices"].push_back({{"serial", name},
                               {"builds", stored.builds.size()},
                               {"latestTransfer", transfer != nullptr ? json(text(transfer)) : json(nullptr)}});
  }
  document_["store"] = part;
}

// A single string, so a later refusal would replace an earlier one.
void JsonReport::Refused(const std::string& cause) { document_["refused"] = text(cause); }

void JsonReport::Write(int status) {
  // Nothing is written unless the document was asked for.
  if (!wanted_) return;
  // Set just before writing, so it holds the run's final exit status.
  document_["status"] = status;
  // Indented by 2 spaces and ended with a newline.
  const std::string out = document_.dump(2) + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}
