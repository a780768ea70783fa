#include "updater/StoredDevice.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <stdexcept>

#include "updater/BirdFile.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kBirdSuffix = ".bird";

std::string file_time(time_t when) {
  char text[64] = "";
  if (ctime_r(&when, text) == nullptr) return "";
  std::string stamp(text);
  while (!stamp.empty() && stamp.back() == '\n') stamp.pop_back();
  return stamp;
}

bool regular_file(const std::string& path, struct stat& st) { return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode); }

}  // namespace

bool IsDeviceFolderName(const std::string& name) {
  return name.size() == 8 &&
         std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

bool ReadStoredDevice(const std::string& folder, StoredDevice& device, std::string& why) {
  device.builds.clear();
  device.settings = KeyValueStore();
  std::error_code error;
  std::vector<std::string> names;
  fs::directory_iterator it(folder, error), end;
  for (; !error && it != end; it.increment(error)) names.push_back(it->path().filename().string());
  if (error) {
    why = error.message();
    return false;
  }
  std::sort(names.begin(), names.end());
  const size_t suffix = std::char_traits<char>::length(kBirdSuffix);
  for (const std::string& name : names) {
    if (name.empty() || name[0] == '.' || name.size() <= suffix || name.compare(name.size() - suffix, suffix, kBirdSuffix) != 0)
      continue;
    const std::string path = folder + "/" + name;
    struct stat st;
    if (!regular_file(path, st)) continue;
    StoredBuild build;
    build.build = name.substr(0, name.size() - suffix);
    build.size = static_cast<uint64_t>(st.st_size);
    build.date = file_time(st.st_mtime);
    if (BirdFile::VerifyFile(path.c_str())) {
      BirdFile file;
      if (file.Open(path.c_str())) build.version = file.GetVersion();
    }
    device.builds.push_back(build);
  }
  // Loading a settings file that is not there would make one: only an existing one is read.
  const std::string settings = folder + "/" + KeyValueStore::DEFAULT_FILENAME;
  struct stat st;
  if (regular_file(settings, st)) device.settings.Load(settings.c_str());
  return true;
}
