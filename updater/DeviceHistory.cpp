/*
 * Keeps a device's operator notes as tab-separated lines in one file of its store folder. Each
 * entry is stamped and written with a single append, and the file is read back line by line.
 * Control characters are turned into spaces both when writing and when reading, so every entry
 * stays on one line.
 */
#include "updater/DeviceHistory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "ui/Log.h"
#include "updater/KeyValueStore.h"
#include "updater/StoreFolder.h"

namespace {

constexpr mode_t kFileMode = 0644;
constexpr size_t kFields = 4;

}  // namespace

// For example, "a\nb" becomes "a b"; tabs become spaces too, so no field can split another.
std::string HistoryText(const std::string& text) {
  std::string clean = text;
  for (char& c : clean)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  return clean;
}

std::string FormatHistoryLine(const DeviceHistoryEntry& e) {
  return HistoryText(e.time) + "\t" + HistoryText(e.event) + "\t" + HistoryText(e.subject) + "\t" +
         HistoryText(e.message);
}

// Only the first three fields must end in a tab, and the last takes the rest of the line, tabs
// included. "t\te\ts" has too few tabs and is refused, as is an empty time or event.
bool ParseHistoryLine(const std::string& line, DeviceHistoryEntry& entry) {
  std::string fields[kFields];
  size_t start = 0;
  for (size_t i = 0; i < kFields; ++i) {
    const size_t tab = i + 1 < kFields ? line.find('\t', start) : std::string::npos;
    if (i + 1 < kFields && tab == std::string::npos) return false;
    fields[i] = line.substr(start, tab == std::string::npos ? std::string::npos : tab - start);
    start = tab + 1;
  }
  if (fields[0].empty() || fields[1].empty()) return false;
  // A file edited by hand may hold anything; what is read is shown on the console.
  entry = {HistoryText(fields[0]), HistoryText(fields[1]), HistoryText(fields[2]), HistoryText(fields[3])};
  return true;
}

bool AppendDeviceHistory(const std::string& deviceFolder, const std::string& event, const std::string& subject,
                         const std::string& message) {
  const std::string line = FormatHistoryLine({KeyValueStore::TimeStamp(), event, subject, message}) + "\n";
  std::string why;
  const StoreFolder folder = StoreFolder::OpenDevice(deviceFolder, &why);
  const int fd = folder.IsOpen() ? folder.OpenFile(DEVICE_HISTORY_FILENAME, O_WRONLY | O_CREAT | O_APPEND, kFileMode, &why) : -1;
  if (fd < 0) {
    Log::log(DEBUG_Updater, "History: %s\n", why.c_str());
    return false;
  }
  const ssize_t written = write(fd, line.data(), line.size());
  // errno is saved before close, which could change it.
  const int error = errno;
  const bool closed = close(fd) == 0;
  // A short write counts as failure, just like a failed close.
  if (written != static_cast<ssize_t>(line.size()) || !closed) {
    Log::log(DEBUG_Updater, "History: writing [%s] failed (%d)\n", folder.PathOf(DEVICE_HISTORY_FILENAME).c_str(),
             error);
    return false;
  }
  Log::log(DEBUG_Updater, "History: %s", line.c_str());
  return true;
}

std::vector<DeviceHistoryEntry> ReadDeviceHistory(const std::string& deviceFolder, std::string* why) {
  std::vector<DeviceHistoryEntry> entries;
  if (why != nullptr) why->clear();
  const StoreFolder folder = StoreFolder::OpenDevice(deviceFolder, nullptr);
  // A missing file yields an empty list and leaves why empty.
  if (!folder.IsOpen() || folder.TypeOf(DEVICE_HISTORY_FILENAME) == 0) return entries;
  std::string text;
  if (!folder.ReadSmallFile(DEVICE_HISTORY_FILENAME, DEVICE_HISTORY_MAX_SIZE, text, why)) return entries;
  std::istringstream in(text);
  DeviceHistoryEntry entry;
  // getline removes each newline; lines that do not parse are skipped, and entry is safe to reuse
  // because it is assigned whole.
  for (std::string line; std::getline(in, line);)
    if (ParseHistoryLine(line, entry)) entries.push_back(entry);
  return entries;
}
