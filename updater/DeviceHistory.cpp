#include "updater/DeviceHistory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "app/Log.h"
#include "updater/KeyValueStore.h"

namespace {

constexpr mode_t kFileMode = 0644;
constexpr size_t kFields = 4;

}  // namespace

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
  const std::string path = deviceFolder + "/" + DEVICE_HISTORY_FILENAME;
  const std::string line = FormatHistoryLine({KeyValueStore::TimeStamp(), event, subject, message}) + "\n";
  // Not blocking: a FIFO put in the file's place must not hang the run.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK, kFileMode);
  if (fd < 0) {
    Log::log(DEBUG_Updater, "History: cannot open [%s] (%d)\n", path.c_str(), errno);
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    Log::log(DEBUG_Updater, "History: [%s] is not a regular file\n", path.c_str());
    close(fd);
    return false;
  }
  const ssize_t written = write(fd, line.data(), line.size());
  const int error = errno;
  const bool closed = close(fd) == 0;
  if (written != static_cast<ssize_t>(line.size()) || !closed) {
    Log::log(DEBUG_Updater, "History: writing [%s] failed (%d)\n", path.c_str(), error);
    return false;
  }
  Log::log(DEBUG_Updater, "History: %s", line.c_str());
  return true;
}

std::vector<DeviceHistoryEntry> ReadDeviceHistory(const std::string& deviceFolder) {
  std::vector<DeviceHistoryEntry> entries;
  const std::string path = deviceFolder + "/" + DEVICE_HISTORY_FILENAME;
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return entries;
  std::ifstream in(path);
  DeviceHistoryEntry entry;
  for (std::string line; std::getline(in, line);)
    if (ParseHistoryLine(line, entry)) entries.push_back(entry);
  return entries;
}
