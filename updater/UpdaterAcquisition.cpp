// Updater operations that deal with firmware builds: the server's lists, downloads into the
// local store, the stored builds, the feature token, and loading the file to transfer.
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <future>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "ui/Log.h"
#include "updater/DeviceHistory.h"
#include "updater/BuildNumber.h"
#include "updater/Updater.h"
#include "updater/UpdateServerRequest.h"
#include "updater/Interrupts.h"
#include "updater/UpdaterInternal.h"
#include "updater/UpdaterStore.h"
#include "updater/AtomicFile.h"
#include "updater/StoreFolder.h"
#include "updater/base64.h"

using namespace flows;

namespace {

constexpr std::chrono::milliseconds kSpinnerStep{100};

using Display = UpdaterDisplayInterface;

// True when the server answers; otherwise the error line "Server request failed for <url>" and its
// cause.
bool ping_server(UpdaterDisplayInterface& display, const std::string& url) {
  std::string cause;
  if (UpdateServerRequest::ping(url.c_str(), &cause)) return true;
  display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Server request failed for %s", Display::printable(url).c_str());
  say_server_cause(display, cause);
  return false;
}

// Runs the work on a worker thread while this thread turns the spinner every 100 ms, and answers
// the work's result. Work that throws, or a worker that cannot be started, answers false; the
// worker is always joined before this returns.
bool run_with_spinner(UpdaterDisplayInterface& display, const char* label, const std::function<bool()>& work) {
  std::promise<bool> slot;
  std::future<bool> result = slot.get_future();
  std::thread worker;
  try {
    worker = std::thread([&slot, &work] {
      bool ok = false;
      try {
        ok = work();
      } catch (...) {
        ok = false;
      }
      slot.set_value(ok);
    });
  } catch (const std::system_error&) {
    slot.set_value(false);  // no thread to be had: the work fails like any other failure
  }
  display.update_spinner(true, label);
  while (result.wait_for(kSpinnerStep) != std::future_status::ready) display.update_spinner(true, label);
  display.update_spinner(false, label);
  const bool ok = result.get();
  if (worker.joinable()) worker.join();
  return ok;
}

}  // namespace

std::unique_ptr<UpdaterStore> flows::_createUpdaterStore(UpdaterDisplayInterface& display, const std::string& directory,
                                                  const char* caller) {
  try {
    return std::make_unique<UpdaterStore>(directory.c_str(), WarnOn(display));
  } catch (const std::runtime_error& e) {
    display.message(Display::LEVEL_ERROR, "Failed to Create UpdaterStore in: %s - Exception: %s", caller, e.what());
    return nullptr;
  }
}

namespace {

// True when the server lists the build for the device; answered (when given) tells whether the
// server gave a list at all, and cause why not.
bool _valid_build(uint32_t serial, uint32_t build, const char* url, bool* answered, std::string* cause) {
  BuildMap builds;
  const bool listed = UpdateServerRequest::GetBuildList(serial, builds, url, cause);
  if (answered != nullptr) *answered = listed;
  if (!listed) return false;
  for (const auto& entry : builds) {
    uint32_t number = 0;
    if (!ParseBuildNumber(entry.first, &number)) {
      Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", Display::printable(entry.first).c_str());
      number = 0;
    }
    if (number == build) return true;
  }
  return false;
}

// The device's entry in the store, made for a device never seen before; false, after its line,
// when the store refuses it: the build could be neither kept safely nor recorded.
bool device_entry(Display& display, UpdaterStore& store, uint32_t serial, UpdaterStoreItem& device) {
  if (!store.FindDevice(serial, &device)) {
    Log::log(DEBUG_APP, "Could not find device in our update history.\n");
    try {
      device = store.AddDevice(serial);
    } catch (const std::runtime_error&) {
      display.message(Display::LEVEL_ERROR, "Could not create directory for storing BIRD file");
      return false;
    }
  }
  if (!device.Problem().empty()) {
    display.message(Display::LEVEL_ERROR, "%s", device.Problem().c_str());
    return false;
  }
  return true;
}

// The build to fetch: the one asked for, else the server's latest; 0, after its line, when there
// is none. The server's firmware tag goes with the request for the file.
uint32_t chosen_build(Display& display, uint32_t serial, uint32_t build, const char* url, std::string& firmwareTag,
                      std::string& cause) {
  std::string latest;
  if (!UpdateServerRequest::QueryBuild(serial, latest, firmwareTag, url, &cause)) {
    display.message(Display::LEVEL_ERROR, "No build information for device");
    say_server_cause(display, cause);
    return 0;
  }
  if (build == 0) {
    if (!ParseBuildNumber(latest, &build))
      Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", Display::printable(latest).c_str());
  }
  if (build == 0) {
    // No device has a build 0; storing "0.bird" would only hide that the server had nothing.
    display.message(Display::LEVEL_ERROR, "The server names no valid build for the device (build 0)");
    return 0;
  }
  return build;
}

// The server lists the build for the device, unless the operator overrides the check.
bool validated(Display& display, uint32_t serial, uint32_t build, const char* url, bool override, std::string& cause) {
  if (override) {
    display.message(Display::LEVEL_INFO, "Override specified, skipping validation of build %u", build);
    return true;
  }
  display.message(Display::LEVEL_INFO, "Validating build %u with server", build);
  bool answered = false;
  if (!_valid_build(serial, build, url, &answered, &cause)) {
    display.message(Display::LEVEL_ERROR, "No valid build %u", build);
    if (answered)
      display.message(Display::LEVEL_ERROR, "Cause: the server does not list build %u for %08X", build, serial);
    else
      say_server_cause(display, cause);
    return false;
  }
  display.message(Display::LEVEL_INFO, "Build %u is valid", build);
  return true;
}

// The body is decoded as it arrives, straight into a hidden file beside the stored build, so
// neither the text nor the file is ever held whole. The request runs on a worker while this
// thread keeps the spinner turning; the caller looks at what it left only after the join.
bool fetched(Display& display, AtomicFile& out, uint32_t serial, const std::string& firmwareTag,
             const std::string& buildNumber, const char* url, bool noCalibration) {
  // A file that cannot be made still lets the text be checked: it is refused for what it is
  // before the store is blamed.
  Base64Decoder decoder([&out](const uint8_t* bytes, size_t length) {
    if (out.IsOpen()) out.Write(bytes, length);
  });
  const auto payload = [&decoder](const char* text, size_t length) { decoder.Feed(text, length); };
  // The worker writes the cause; this thread reads it only after the join.
  std::string cause;
  const bool downloaded = run_with_spinner(display, "Downloading", [&payload, serial, &firmwareTag, &buildNumber,
                                                                     noCalibration, url, &cause] {
    return UpdateServerRequest::GetBuild(serial, firmwareTag.c_str(), buildNumber.c_str(), payload, url, noCalibration,
                                         &cause);
  });
  if (!downloaded) {
    display.message(Display::LEVEL_ERROR, "Download failed");
    say_server_cause(display, cause);
  }
  // A transfer that failed part-way left nothing usable, whatever it had handed on.
  if (!downloaded || decoder.TextLength() == 0) {
    display.message(Display::LEVEL_ERROR, "Failed to retrieve a valid BIRD file");
    return false;
  }
  if (!decoder.Finish() || decoder.DecodedLength() == 0) {
    display.message(Display::LEVEL_ERROR, "Failed to decode the BIRD file sent by the server");
    return false;
  }
  return true;
}

// What the server sent replaces a stored build only once it has loaded as a BIRD file; the
// stored build and the record naming it change together or not at all.
bool stored(Display& display, UpdaterStoreItem& device, AtomicFile& out, uint32_t build, const std::string& fileName) {
  const std::string stamp = KeyValueStore::TimeStamp();
  std::string refusal;
  const auto loads = [&refusal](const StoreFolder& folder, const std::string& written) {
    if (!BirdFile::VerifyFile(folder.Reader(written), nullptr)) {
      refusal = "it is not a BIRD file";
      return false;
    }
    // Checked as it unpacks, without holding the image the download never needs.
    if (!BirdFile::Loads(folder.PathOf(written), folder.Reader(written))) {
      refusal = "its firmware image does not unpack";
      return false;
    }
    return true;
  };
  Interrupts::Hold hold;
  const aErr written = device.CommitFile(out, loads);
  if (!refusal.empty()) {
    display.message(Display::LEVEL_ERROR, "Failed to decode the BIRD file sent by the server: %s", refusal.c_str());
    return false;
  }
  if (written != aErrNone) {
    // Nothing is recorded: the history must name only builds that are really stored.
    if (out.Refused()) display.message(Display::LEVEL_ERROR, "%s", out.Problem().c_str());
    display.message(Display::LEVEL_ERROR, "Failed to write file with %d", static_cast<int>(written));
    return false;
  }
  device.settings.Add("LATEST_DOWNLOAD", fileName);
  device.settings.Add("LAST_DOWNLOAD_DATE", stamp);
  device.settings.Save();
  if (device.settings.IsModified())
    display.message(Display::LEVEL_ERROR, "Build %u is stored, but the download could not be recorded: %s", build,
                    device.settings.WriteProblem().c_str());
  return true;
}

}  // namespace

// Check the server, choose and validate the build, fetch it, store and record it.
uint32_t Updater::Download_Firmware(uint32_t serial, const std::string& buildText, bool override, bool noCalibration) {
  uint32_t build = 0;
  if (!buildText.empty()) {
    if (!ParseBuildNumber(buildText, &build)) {
      display.message(Display::LEVEL_ERROR, "Build number '%s' must be an number", buildText.c_str());
      return 0;
    }
  }
  if (serial == 0) {
    display.message(Display::LEVEL_ERROR, "Serial Number must be non-zero");
    return 0;
  }
  const char* url = serverUrl.c_str();
  if (!ping_server(display, serverUrl)) return 0;
  auto store = _createUpdaterStore(display, storageDirectory, "Download_Firmware");
  if (!store) return 0;
  UpdaterStoreItem device;
  if (!device_entry(display, *store, serial, device)) return 0;

  std::string firmwareTag, cause;
  build = chosen_build(display, serial, build, url, firmwareTag, cause);
  if (build == 0) return 0;
  display.message(Display::LEVEL_INFO, "Retrieving build %u", build);
  if (!validated(display, serial, build, url, override, cause)) return 0;

  const std::string buildNumber = std::to_string(build);
  const std::string fileName = buildNumber + ".bird";
  AtomicFile out = device.StartFile(fileName.c_str());
  if (out.Refused()) {
    display.message(Display::LEVEL_ERROR, "%s", out.Problem().c_str());
    return 0;
  }
  if (!fetched(display, out, serial, firmwareTag, buildNumber, url, noCalibration)) return 0;
  if (!stored(display, device, out, build, fileName)) return 0;
  if (!historyMessage.empty() && !AppendDeviceHistory(device.Path(), "download", fileName, historyMessage))
    display.message(Display::LEVEL_ERROR, "Could not record the history message for %08X", serial);
  return build;
}

BuildMap Updater::Get_BuildList(uint32_t serial, bool* answered) {
  BuildMap builds;
  if (answered != nullptr) *answered = false;
  if (!ping_server(display, serverUrl)) return builds;
  std::string cause;
  if (!UpdateServerRequest::GetBuildList(serial, builds, serverUrl.c_str(), &cause)) {
    display.message(Display::LEVEL_ERROR, "Failed to retrieve builds for %08X", serial);
    say_server_cause(display, cause);
    return builds;
  }
  if (answered != nullptr) *answered = true;
  return builds;
}

std::string Updater::Get_JWT(uint32_t serial, bool* answered) {
  std::string token;
  if (answered != nullptr) *answered = false;
  if (!ping_server(display, serverUrl)) return token;
  std::string cause;
  if (!UpdateServerRequest::GetDeviceJWT(serial, token, serverUrl.c_str(), &cause)) {
    display.message(Display::LEVEL_ERROR, "Failed to retrieve jwt for %08X", serial);
    say_server_cause(display, cause);
    return token;
  }
  if (answered != nullptr) *answered = true;
  return token;
}

BuildMap Updater::Get_BuildListLocal(uint32_t serial, bool* readable) {
  BuildMap builds;
  if (readable != nullptr) *readable = false;
  auto store = _createUpdaterStore(display, storageDirectory, "Get_BuildListLocal");
  if (!store) return builds;
  std::vector<UpdaterStoreItem> items;
  UpdaterStoreItem device;
  std::string why;
  // The builds of a device whose settings are refused are still listed, with the refusal.
  const bool whole = store->FindLocalBuilds(serial, items, &device, &why);
  if (!whole) display.message(Display::LEVEL_ERROR, "%s", why.c_str());
  if (readable != nullptr) *readable = whole;
  const StoreFolder folder = device.Folder();
  for (const UpdaterStoreItem& item : items) {
    const std::string key = item.name.substr(0, item.name.find(".bird"));
    std::string version;
    if (item.IsValid() && BirdFile::VerifyFile(folder.Reader(item.name), nullptr)) {
      try {
        version = BirdFile(item.Path(), folder.Reader(item.name)).GetVersion();
      } catch (const std::runtime_error&) {
        version.clear();  // listed without a version, like any file that does not load
      }
    }
    builds.emplace(key, version);
  }
  return builds;
}

BirdFile Updater::load_bird(const char* word, const std::string& path, uint32_t serial, uint32_t build,
                            bool allowDownload) {
  auto store = _createUpdaterStore(display, storageDirectory, "load_bird");
  if (!store) return BirdFile();
  // Nothing is loaded for a device whose folder or settings the store refuses, not even a file
  // named on the command line: what is done with it could not be recorded.
  UpdaterStoreItem known;
  if (store->FindDevice(serial, &known) && !known.Problem().empty()) {
    display.message(Display::LEVEL_ERROR, "%s", known.Problem().c_str());
    throw std::runtime_error(known.Problem());
  }
  if (!path.empty()) {
    display.message(Display::LEVEL_INFO, "%s from Birdfile: %s", word, path.c_str());
    return BirdFile(path.c_str());
  }
  UpdaterStoreItem device = store->AddDevice(serial);
  display.message(Display::LEVEL_INFO, "%s firmware with build: %u", word, build);
  const std::string fileName = std::to_string(build) + ".bird";
  try {
    return device.ReadBirdFile(fileName.c_str());
  } catch (const std::runtime_error&) {
    if (!allowDownload) throw std::runtime_error("Error reading birdfile");
  }
  display.message(Display::LEVEL_INFO, "Downloading firmware build %u", build);
  Download_Firmware(serial, std::to_string(build), false, false);
  return device.ReadBirdFile(fileName.c_str());
}
