/*
 * Holds settings in a sorted map, filled by Load and written out in full by Save. Load opens the
 * file through a StoreFolder and parses it line by line, creates it with a creation stamp when it
 * is missing, or records a refusal; a refused path is remembered so Save will not write over it.
 * Save stamps an update time when entries changed, escapes every key and value, and replaces the
 * file through AtomicFile. problem describes the last load and writeProblem the last save, each as
 * a line naming the file.
 */
#include "updater/KeyValueStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "ui/Log.h"
#include "ui/UpdaterDisplayInterface.h"
#include "tessaloom/unix/aFile.h"
#include "updater/AtomicFile.h"

namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

}  // namespace

KeyValueStore::KeyValueStore(const char* file) {
  if (file != nullptr) Load(file);
}

std::string KeyValueStore::TimeStamp() {
  const time_t now = std::time(nullptr);
  // ctime_r needs at least 26 bytes; an empty string is returned when it fails.
  char text[64] = "";
  if (ctime_r(&now, text) == nullptr) return "";
  std::string stamp(text);
  while (!stamp.empty() && (stamp.back() == '\n' || stamp.back() == '\r')) stamp.pop_back();
  return stamp;
}

const char* KeyValueStore::operator[](const char* key) const {
  const auto found = entries.find(key);
  return found == entries.end() ? nullptr : found->second.c_str();
}

std::string KeyValueStore::GetString(const char* key, const char* defaultValue) const {
  const auto found = entries.find(key);
  if (found != entries.end()) return found->second;
  return defaultValue != nullptr ? defaultValue : "";
}

const std::string* KeyValueStore::typed_lookup(const char* key) {
  // operator[] inserts an empty entry for a missing key, which is why the typed getters are not
  // const; an entry present but empty counts as missing.
  const std::string& value = entries[key];
  return value.empty() ? nullptr : &value;
}

int KeyValueStore::GetInt(const char* key, int defaultValue) {
  const std::string* value = typed_lookup(key);
  // atoi gives 0 for text that is not a number, so "abc" reads as 0, not as the default.
  return value == nullptr ? defaultValue : std::atoi(value->c_str());
}

uint32_t KeyValueStore::GetHex(const char* key, uint32_t defaultValue) {
  const std::string* value = typed_lookup(key);
  // Base 16 accepts the "0x" prefix AddHex writes, so "0x0000002A" reads back as 42.
  return value == nullptr ? defaultValue : static_cast<uint32_t>(std::strtol(value->c_str(), nullptr, 16));
}

bool KeyValueStore::GetBOOL(const char* key, bool defaultValue) {
  const std::string* value = typed_lookup(key);
  // "0" is false and "1" or "2" true; "yes" is false, since atoi reads it as 0.
  return value == nullptr ? defaultValue : std::atoi(value->c_str()) != 0;
}

double KeyValueStore::GetDouble(const char* key, double defaultValue) {
  const std::string* value = typed_lookup(key);
  return value == nullptr ? defaultValue : std::atof(value->c_str());
}

bool KeyValueStore::Add(const char* key, const std::string& value) {
  std::string& current = entries[key];
  // Only a real change marks the store modified: adding an empty value for a missing key creates
  // the entry but leaves modified as it was.
  if (current != value) modified = true;
  current = value;
  return true;
}

bool KeyValueStore::Add(const char* key, const char* value) { return Add(key, std::string(value != nullptr ? value : "")); }

bool KeyValueStore::Add(const char* key, int value) { return Add(key, std::to_string(value)); }

bool KeyValueStore::Add(const char* key, double value) {
  char text[512];
  // %f always writes six decimals, so 1.5 is stored as "1.500000".
  std::snprintf(text, sizeof text, "%f", value);
  return Add(key, std::string(text));
}

bool KeyValueStore::AddHex(const char* key, uint32_t value) {
  char text[16];
  // "0x" plus eight digits plus the terminator is 11 bytes, within the 16.
  std::snprintf(text, sizeof text, "0x%08X", value);
  return Add(key, std::string(text));
}

bool KeyValueStore::Add(const KeyValueStore& other) {
  for (const auto& [key, value] : other.entries) {
    entries[key] = value;
    // Every copied entry marks the store modified, even one equal to what was there; an empty
    // other changes nothing.
    modified = true;
  }
  return true;
}

bool KeyValueStore::Clear() {
  entries.clear();
  modified = true;
  return true;
}

std::string KeyValueStore::Escape(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass unchanged, so UTF-8 text stays as it is; DEL is escaped, and 0x1B
    // becomes "\x1B". Backslashes are never doubled.
    if (byte >= 0x20 && byte != 0x7F) {
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

void KeyValueStore::Load(const char* file) {
  if (file == nullptr) return;
  std::string entry;
  // OpenHolder fills entry with the name to open inside the folder it returns.
  const StoreFolder holder = StoreFolder::OpenHolder(file, &entry, nullptr);
  load(holder, entry, file);
}

void KeyValueStore::Load(const StoreFolder& in, const char* file) {
  if (file == nullptr) return;
  load(in, file, in.PathOf(file));
}

// Marks the current path unreadable so that Save refuses it; every caller sets path first.
void KeyValueStore::refuse(const std::string& why) {
  problem = why;
  unreadablePath = path;
  Log::log(DEBUG_Attributes, "Attibutes: Error - %s\n", why.c_str());
}

void KeyValueStore::load(const StoreFolder& in, const std::string& file, const std::string& shown) {
  std::string why;
  const int fd = in.OpenFile(file, O_RDONLY, 0, &why);
  if (fd < 0) {
    // Saved at once, before logging can change errno.
    const int error = errno;
    Log::log(DEBUG_Attributes, "Attibutes: Error - cannot open attributes file: '%s' (%d)\n", shown.c_str(), error);
    path = shown;
    folder = in;
    name = file;
    // A missing file is created at once with a creation stamp; since Add marks the store modified,
    // that first Save also writes an update stamp.
    if (error == ENOENT) {
      Add(KEY_CREATED_TIME, TimeStamp());
      Save();
    } else {
      refuse(why);
    }
    return;
  }
  path = shown;
  folder = in;
  name = file;
  // Entries already in the store are not cleared: lines read overwrite the same keys and others
  // are kept, and the result counts as unmodified.
  modified = false;
  unreadablePath.clear();
  problem.clear();
  struct stat st;
  // A failed fstat refuses nothing; the size is checked again after the read.
  if (fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) > MAX_FILE_SIZE) {
    close(fd);
    refuse(StoreRefusal(shown, "it is " + std::to_string(st.st_size) + " bytes, more than the " +
                                   std::to_string(MAX_FILE_SIZE) + " a settings file may hold"));
    return;
  }
  // Read whole, so that a line of any length this program writes is read back: a line cut at a
  // fixed buffer would be lost at the next save.
  std::string text;
  const int error = StoreFolder::ReadAtMost(fd, MAX_FILE_SIZE, text);
  close(fd);
  if (error != 0) {
    Log::log(DEBUG_Attributes, "Attibutes: Error - cannot read attributes file: '%s' (%d)\n", shown.c_str(), error);
    refuse(StoreRefusal(shown, std::string("it cannot be read (") + aFile_RefusalText(error, 0) + ")"));
    return;
  }
  // Catches a file that grew between fstat and the read.
  if (text.size() > MAX_FILE_SIZE) {
    refuse(StoreRefusal(shown, "it grew past the " + std::to_string(MAX_FILE_SIZE) +
                                   " bytes a settings file may hold while it was read"));
    return;
  }
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    const size_t next = end == std::string::npos ? text.size() : end + 1;
    const std::string_view line(text.data() + at, next - at);  // with its line feed
    at = next;
    // Lines under 3 bytes, counting the line feed, are skipped: "a=\n" is kept, but "a=" at the
    // end without a line feed is dropped. Only a '#' in the first column starts a comment.
    if (line.size() < 3 || line[0] == '#') continue;
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = trim(line.substr(0, equals));
    if (key.empty()) continue;
    // Split at the first '=', so "k=a=b" gives the value "a=b"; trimming also removes the line
    // feed and any carriage return. A repeated key keeps its last value.
    entries[std::string(key)] = std::string(trim(line.substr(equals + 1)));
  }
}

void KeyValueStore::Save(const char* file) {
  if (file != nullptr && file[0] != '\0') {
    // The folder is reopened only when the path changes or it is not open, so a store loaded from
    // a StoreFolder keeps writing there.
    if (path != file || !folder.IsOpen()) folder = StoreFolder::OpenHolder(file, &name, nullptr);
    path = file;
  } else if (path.empty()) {
    path = DEFAULT_FILENAME;
    folder = StoreFolder::Open(".", nullptr);
    name = DEFAULT_FILENAME;
    Log::log(DEBUG_Attributes, "Attibutes: no filename given for attributes, using default:[%s]\n", path.c_str());
  }
  // The load's refusal becomes the save's problem, so a caller sees why nothing was written.
  if (!unreadablePath.empty() && path == unreadablePath) {
    writeProblem = problem;
    Log::log(DEBUG_Attributes, "Attibutes: Error - not replacing unreadable attributes file: '%s'\n", path.c_str());
    return;
  }
  // Add marks modified itself, so a fresh stamp does not by itself make the next Save write again.
  if (modified) Add(KEY_UPDATED_TIME, TimeStamp());

  std::string text;
  // The map's order writes keys sorted, and escaping keeps every pair on one line.
  for (const auto& [key, value] : entries) text += Escape(key) + "=" + Escape(value) + "\n";
  // The limit that Load enforces applies here too, so anything written can be read back.
  if (text.size() > MAX_FILE_SIZE) {
    writeProblem = "Not writing " + UpdaterDisplayInterface::printable(path) + ": its " +
                   std::to_string(text.size()) + " bytes are more than the " + std::to_string(MAX_FILE_SIZE) +
                   " a settings file may hold";
    Log::log(DEBUG_Attributes, "Attibutes: Error - %s\n", writeProblem.c_str());
    return;
  }
  AtomicFile out(folder, name);
  if (!out.IsOpen()) {
    writeProblem = out.Problem();
    Log::log(DEBUG_Attributes, "Attibutes: Error - cannot open attributes file for writting: '%s' (%d)\n",
             path.c_str(), out.Error());
    return;
  }
  out.Write(text.data(), text.size());
  // On failure modified stays true, so a later Save tries again with a fresh stamp.
  if (!out.Commit()) {
    writeProblem = out.Problem();
    Log::log(DEBUG_Attributes, "Attibutes: Error - cannot write attributes file: '%s' (%d)\n", path.c_str(),
             out.Error());
    return;
  }
  writeProblem.clear();
  modified = false;
}
