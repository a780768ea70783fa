#include "updater/StoredDevice.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <stdexcept>

#include "updater/BirdFile.h"

namespace {

constexpr const char* kBirdSuffix = ".bird";

std::string file_time(time_t when) {
  char text[64] = "";
  if (ctime_r(&when, text) == nullptr) return "";
  std::string stamp(text);
  while (!stamp.empty() && stamp.back() == '\n') stamp.pop_back();
  return stamp;
}

}  // namespace

bool IsDeviceFolderName(const std::string& name) {
  return name.size() == 8 &&
         std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

bool ReadStoredDevice(const std::string& folder, StoredDevice& device, std::string& why, const StoreWarn& warn) {
  device.builds.clear();
  device.settings = KeyValueStore();
  device.problem.clear();
  const StoreFolder in = StoreFolder::OpenDevice(folder, &why);
  if (!in.IsOpen()) return false;
  in.WarnIfShared(warn);
  std::vector<StoreFolder::Entry> entries;
  if (!in.List(entries, &why)) return false;
  std::sort(entries.begin(), entries.end(),
            [](const StoreFolder::Entry& a, const StoreFolder::Entry& b) { return a.name < b.name; });
  const size_t suffix = std::char_traits<char>::length(kBirdSuffix);
  for (const StoreFolder::Entry& e : entries) {
    const std::string& name = e.name;
    if (name.empty() || name[0] == '.' || name.size() <= suffix || name.compare(name.size() - suffix, suffix, kBirdSuffix) != 0)
      continue;
    if (e.type != S_IFREG) continue;  // a link, a FIFO: no build, and never opened
    StoredBuild build;
    build.build = name.substr(0, name.size() - suffix);
    build.size = e.size;
    build.date = file_time(e.modified);
    if (BirdFile::VerifyFile(in.Reader(name), nullptr)) {
      BirdFile file;
      if (file.Open(in.PathOf(name), in.Reader(name))) build.version = file.GetVersion();
    }
    device.builds.push_back(build);
  }
  // Loading a settings file that is not there would make one: only one that is there is read,
  // and one that is no file to read is refused in so many words.
  if (in.TypeOf(KeyValueStore::DEFAULT_FILENAME) != 0) {
    device.settings.Load(in, KeyValueStore::DEFAULT_FILENAME);
    device.problem = device.settings.Problem();
  }
  return true;
}
