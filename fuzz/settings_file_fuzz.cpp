// Reads arbitrary bytes as a device's settings file, as every flow and -I do with what is on
// disk, then saves what was read and reads it back: the saved file must give the same entries,
// with their control characters escaped. The same bytes are also read as the device's history
// file.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "ui/Log.h"
#include "updater/DeviceHistory.h"
#include "updater/KeyValueStore.h"

namespace {

int g_fd = -1;
std::string g_input;   // the bytes under test, in a file of the scratch folder (the store opens no links)
std::string g_folder;  // a scratch folder for the input, the saved copy and the history file

// The scratch folder goes with the run.
void remove_folder() {
  for (const char* name : {"/input", "/.settings", "/.history"}) unlink((g_folder + name).c_str());
  rmdir(g_folder.c_str());
}

bool write_all(int fd, const uint8_t* bytes, size_t size) {
  return ftruncate(fd, 0) == 0 && pwrite(fd, bytes, size, 0) == static_cast<ssize_t>(size);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char folder[] = "/tmp/settings-fuzz-XXXXXX";
  if (mkdtemp(folder) == nullptr) return 1;
  g_folder = folder;
  std::atexit(remove_folder);
  g_input = g_folder + "/input";
  g_fd = open(g_input.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (g_fd < 0) return 1;
  Log::SetOutput(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!write_all(g_fd, data, size)) return 0;
  KeyValueStore read(g_input.c_str());
  // A file over the bound is refused whole: nothing of it is read.
  if (size > KeyValueStore::MAX_FILE_SIZE && (read.Problem().empty() || !read.Entries().empty())) std::abort();
  read.GetInt("LATEST_DOWNLOAD", 0);
  read.GetHex("SERIAL", 0);
  read.GetBOOL("FLAG", false);
  read.GetDouble("RATE", 0.0);
  read.GetString("LAST_SEEN_MODEL", "");
  for (const auto& [key, value] : read.Entries()) {
    if (key.empty()) std::abort();  // the reader keeps only entries with a key
    if (key.find('=') != std::string::npos) std::abort();
  }

  // What the program writes it must read back as written: the same entries, their keys and
  // values with control characters (a NUL among them) escaped. One thing the format cannot carry
  // is left out: a key that begins with "#" (written, it becomes a comment).
  bool commentKey = false;
  for (const auto& entry : read.Entries()) commentKey = commentKey || entry.first[0] == '#';
  if (!commentKey) {
    const std::string saved = g_folder + "/.settings";
    unlink(saved.c_str());
    KeyValueStore copy = read;
    copy.Save(saved.c_str());
    KeyValueStore again(saved.c_str());
    // Two keys that differ only where one has a control character and the other its escape
    // become one: the later line wins, as in any file.
    std::map<std::string, std::string> expected;
    for (const auto& [key, value] : copy.Entries()) expected[KeyValueStore::Escape(key)] = KeyValueStore::Escape(value);
    if (again.Entries() != expected) std::abort();
    for (const auto& [key, value] : again.Entries())
      if (KeyValueStore::Escape(key) != key || KeyValueStore::Escape(value) != value) std::abort();
  }

  const std::string history = g_folder + "/" + DEVICE_HISTORY_FILENAME;
  FILE* out = std::fopen(history.c_str(), "w");
  if (out == nullptr) return 0;
  std::fwrite(data, 1, size, out);
  std::fclose(out);
  for (const DeviceHistoryEntry& e : ReadDeviceHistory(g_folder)) {
    DeviceHistoryEntry back;
    // An entry read is one the writer could have written: formatting it gives a line that
    // reads back as the same entry.
    if (!ParseHistoryLine(FormatHistoryLine(e), back) || back.time != e.time || back.event != e.event ||
        back.subject != e.subject || back.message != e.message)
      std::abort();
  }
  return 0;
}
