#pragma once
// The operator's notes (-l) kept with a device in the store: one line per note in the file
// ".history" of the device's folder, after the time, the event and the build or file it was
// given with. The name starts with a dot so that listings of the stored builds never show it.
#include <cstddef>
#include <string>
#include <vector>

struct DeviceHistoryEntry {
  std::string time;     // the settings' time stamp form
  std::string event;    // "download" or "transfer"
  std::string subject;  // the build file or path
  std::string message;
};

constexpr const char* DEVICE_HISTORY_FILENAME = ".history";

// Control characters (a newline among them) would break the one-line form: they become spaces.
std::string HistoryText(const std::string& text);

// Appends one entry, stamped now, to deviceFolder/.history; false when it could not be written
// whole. Appending is one write, so entries of two runs never interleave.
bool AppendDeviceHistory(const std::string& deviceFolder, const std::string& event, const std::string& subject,
                         const std::string& message);

// The notes kept for a device are few; a larger file is refused, not read.
constexpr size_t DEVICE_HISTORY_MAX_SIZE = 1024 * 1024;

// The entries in the order written; lines that are not entries are left out. A missing file
// has none; one that is refused (a link, a FIFO, too large) has none either, and why (when
// given) then says so in a line naming it.
std::vector<DeviceHistoryEntry> ReadDeviceHistory(const std::string& deviceFolder, std::string* why = nullptr);

// One entry as the file holds it, without the newline: the fields separated by tabs.
std::string FormatHistoryLine(const DeviceHistoryEntry& entry);
// The reverse; false for a line that is not an entry.
bool ParseHistoryLine(const std::string& line, DeviceHistoryEntry& entry);
