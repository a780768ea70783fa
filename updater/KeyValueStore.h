#pragma once
// Settings kept as key=value lines in a small text file, read whole and rewritten whole.
//
// What is written can always be read back as written: keys and values go out with their control
// characters escaped (a line feed as \n, a carriage return as \r, a tab as \t, any other as \xHH),
// so nothing put into a value can end its line or start another. Reading never decodes: a file
// written before escaping existed reads exactly as it always did, and writing what was read
// gives the same text again.
#include <cstdint>
#include <map>
#include <string>

#include "updater/StoreFolder.h"

class KeyValueStore {
 public:
  static constexpr const char* KEY_CREATED_TIME = "CREATED_TIME";
  static constexpr const char* KEY_UPDATED_TIME = "UPDATED_TIME";
  static constexpr const char* DEFAULT_FILENAME = ".settings";
  // A settings file is a handful of lines; one larger than this is refused, not read.
  static constexpr size_t MAX_FILE_SIZE = 64 * 1024;

  explicit KeyValueStore(const char* path = nullptr);

  // Lookups. GetString and operator[] never create entries; the typed getters leave an empty
  // entry behind for a missing key (it is saved as "KEY=").
  const char* operator[](const char* key) const;
  std::string GetString(const char* key, const char* defaultValue = nullptr) const;
  int GetInt(const char* key, int defaultValue);
  uint32_t GetHex(const char* key, uint32_t defaultValue);
  bool GetBOOL(const char* key, bool defaultValue);
  double GetDouble(const char* key, double defaultValue);

  bool Add(const char* key, int value);
  bool Add(const char* key, double value);
  bool Add(const char* key, const char* value);
  bool Add(const char* key, const std::string& value);
  bool AddHex(const char* key, uint32_t value);
  bool Add(const KeyValueStore& other);
  bool Clear();

  // The file at path: its folder looked up as given, the file itself never through a link.
  void Load(const char* path);
  // The file name in the folder; a later Save without a path writes it there.
  void Load(const StoreFolder& folder, const char* name);
  void Save(const char* path = nullptr);

  const std::string& Path() const { return path; }
  // Why the file was not read, for a line (it names the file); empty when it was read or was
  // not there. A file that was refused (a link, a FIFO, too large) or could not be read is never
  // written over.
  const std::string& Problem() const { return problem; }
  // Why the last save did not write the file, for a line; empty when it did.
  const std::string& WriteProblem() const { return writeProblem; }
  bool IsModified() const { return modified; }
  const std::map<std::string, std::string>& Entries() const { return entries; }

  // The current time as ctime text without its newline.
  static std::string TimeStamp();
  // A key or value as the file holds it: control characters escaped, everything else as it is.
  // Escaping what is already escaped changes nothing.
  static std::string Escape(const std::string& text);

 private:
  // Empty when the key is missing or has an empty value; creates the entry.
  const std::string* typed_lookup(const char* key);

  void load(const StoreFolder& folder, const std::string& name, const std::string& shown);
  void refuse(const std::string& why);

  std::string path;
  std::map<std::string, std::string> entries;
  bool modified = false;
  // Where path is: its folder, held open, and the file's name in it.
  StoreFolder folder;
  std::string name;
  std::string problem;
  std::string writeProblem;
  // A file that exists but could not be read whole, or was refused; it is never written over,
  // so a passing fault cannot replace a device's history with an empty one.
  std::string unreadablePath;
};
