#pragma once
// The local store: one directory per device ("%08X") under the storage directory, holding
// the device's BIRD files ("<build>.bird") and its ".settings" history. Entries are found by
// their exact names only. A device folder and everything in it is reached through the folder's
// descriptor, never through a link (StoreFolder).
#include <cstdint>
#include <string>
#include <vector>

#include "tessaloom/common/aError.h"
#include "updater/AtomicFile.h"
#include "updater/BirdFile.h"
#include "updater/KeyValueStore.h"
#include "updater/StoreFolder.h"

// Joins the texts with "/" up to the terminating null, whatever separators they already have.
std::string BuildPath(const char* first, ...) __attribute__((sentinel));

enum store_item_t {
  STORE_ITEM_FILE = 0,
  STORE_ITEM_DIRECTORY = 1,
  STORE_ITEM_NONE = 2,
};

class UpdaterStoreItem {
 public:
  UpdaterStoreItem() = default;
  // Loads basePath/name/.settings, creating it when missing; the folder basePath/name is
  // opened without following a link.
  UpdaterStoreItem(const std::string& basePath, const std::string& name, store_item_t kind);
  // A device whose folder (basePath/name) is already open.
  UpdaterStoreItem(const StoreFolder& folder, const std::string& basePath, const std::string& name);

  bool IsValid() const { return !basePath.empty() && !name.empty(); }
  // Why the device's folder or its settings file is not to be used (it names the entry and the
  // reason), empty when they are fine. Nothing is read from or written into a refused entry.
  std::string Problem() const { return !problem.empty() ? problem : settings.Problem(); }
  bool FileExists(const char* fileName) const;
  // Replaces basePath/name/fileName only once the new content is completely written and,
  // when a check is given, the check accepted the written file (else aErrParse).
  aErr WriteFile(const char* fileName, const uint8_t* bytes, uint64_t length,
                 const AtomicFile::Check& check = nullptr) const;
  // The same in two steps, for content written as it arrives: the file to write into (check
  // IsOpen), then its commit, which answers what WriteFile would have for it.
  AtomicFile StartFile(const char* fileName) const;
  aErr CommitFile(AtomicFile& out, const AtomicFile::Check& check = nullptr) const;
  // Throws std::runtime_error("Invalid bird <path>") or "Failed to load bird data".
  BirdFile ReadBirdFile(const char* fileName) const;

  std::string Path() const { return BuildPath(basePath.c_str(), name.c_str(), nullptr); }
  // The device's folder, open; for an item that has none open, opened now from its path.
  StoreFolder Folder() const;

  std::string basePath;
  std::string name;
  store_item_t kind = STORE_ITEM_NONE;
  KeyValueStore settings;
  StoreFolder folder;   // the device's folder, when the item is one and it could be opened
  std::string problem;  // why the folder was refused
};

class UpdaterStore {
 public:
  // Throws std::runtime_error when the directory cannot be made or a file is in its way. warn
  // (when given) says that a folder of the store could be changed by others.
  explicit UpdaterStore(const char* storageDirectory, StoreWarn warn = nullptr);

  const char* BasePath() const { return basePath.c_str(); }
  // Throws std::runtime_error when the folder cannot be made, or something else (a file, a
  // link) stands in its place.
  UpdaterStoreItem AddDevice(uint32_t serial);
  UpdaterStoreItem AddDevice(const char* name);
  // True for a device folder, and for a link in its place, which the item then refuses
  // (Problem()).
  bool FindDevice(uint32_t serial, UpdaterStoreItem* item) const;
  bool FindDevice(const char* name, UpdaterStoreItem* item) const;
  // False, with why (a line naming what), when the store or the device's entry cannot be read;
  // device (when given) receives the device's entry.
  bool FindLocalBuilds(uint32_t serial, std::vector<UpdaterStoreItem>& items, UpdaterStoreItem* device = nullptr,
                       std::string* why = nullptr) const;

 private:
  // The device's folder opened for use: warned about when shared, cleared of what dead writers
  // left.
  StoreFolder open_device(const std::string& name, std::string* why) const;

  std::string basePath;
  StoreFolder root;
  StoreWarn warn;
};
