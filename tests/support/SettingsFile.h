#pragma once
// A settings file's entries as the updater wrote them (key=value lines), for looking at them.
#include <map>
#include <sstream>
#include <string>

#include "support/Process.h"

inline std::map<std::string, std::string> ReadSettings(const std::string& path) {
  std::map<std::string, std::string> entries;
  std::istringstream lines(ReadFile(path));
  for (std::string line; std::getline(lines, line);) {
    const size_t equals = line.find('=');
    if (equals != std::string::npos) entries[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return entries;
}

// Where the updater keeps a device's settings under the -i folder it was given.
inline std::string DeviceSettingsPath(const std::string& storageFolder, const std::string& serialText) {
  return storageFolder + "/updater/" + serialText + "/.settings";
}

// The text of that file, as the updater left it.
inline std::string DeviceSettingsText(const std::string& storageFolder, const std::string& serialText) {
  return ReadFile(DeviceSettingsPath(storageFolder, serialText));
}
