/*
 * Keeps the local store on disk: the constructor makes sure the storage directory exists and opens
 * it as the root folder, and every device lookup, creation or listing then goes through that root
 * by exact entry name. AddDevice and FindDevice open a device folder through open_device, which
 * warns about sharing and clears stale AtomicFile leftovers before an UpdaterStoreItem wraps it.
 * Items write in two steps, StartFile then CommitFile, so a failed or refused write leaves the
 * stored file as it was. FindLocalBuilds joins a lookup and a listing, and reports failures
 * through why instead of throwing.
 */
#include "updater/UpdaterStore.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <stdexcept>

#include "ui/Log.h"
#include "tessaloom/common/aDefs.h"
#include "tessaloom/common/aDirectory.h"
#include "updater/AtomicFile.h"

namespace {

constexpr unsigned kDirectoryMode = 0755;

// The directory is created only when stat fails. stat follows a link, so a link to a directory
// counts as existing, while any other existing non-directory throws.
void _ensure_directory(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    const aErr err = aDirectory_Ensure(path.c_str(), kDirectoryMode);
    if (err != aErrNone)
      throw std::runtime_error("UpdaterStore: Could not create directory " + path + " error " +
                               std::to_string(static_cast<int>(err)));
    Log::log(DEBUG_Updater, "UpdaterStore: Created directory [%s].\n", path.c_str());
  } else if (!S_ISDIR(st.st_mode)) {
    throw std::runtime_error("UpdaterStore: " + path + " exists and is a file");
  } else {
    Log::log(DEBUG_Updater, "UpdaterStore: [%s] already exists.\n", path.c_str());
  }
}

}  // namespace

// Reads const char* arguments until a null one, so the caller must end the list with nullptr. For
// example, BuildPath("/store", "40F5849A", nullptr) gives "/store/40F5849A". A null first part
// starts from an empty text, so BuildPath(nullptr, "a", nullptr) gives "/a".
std::string BuildPath(const char* first, ...) {
  std::string path(first != nullptr ? first : "");
  va_list args;
  va_start(args, first);
  for (const char* part = va_arg(args, const char*); part != nullptr; part = va_arg(args, const char*)) {
    path += "/";
    path += part;
  }
  va_end(args);
  return path;
}

UpdaterStoreItem::UpdaterStoreItem(const std::string& base, const std::string& entry, store_item_t what)
    : basePath(base), name(entry), kind(what) {
  // When the folder cannot be opened, it stays closed, its reason goes into problem, and no
  // settings are loaded.
  folder = StoreFolder::OpenDevice(Path(), &problem);
  if (folder.IsOpen()) settings.Load(folder, KeyValueStore::DEFAULT_FILENAME);
}

UpdaterStoreItem::UpdaterStoreItem(const StoreFolder& open, const std::string& base, const std::string& entry)
    : basePath(base), name(entry), kind(STORE_ITEM_DIRECTORY), folder(open) {
  // The caller has already opened the folder, so only the settings are read here.
  settings.Load(folder, KeyValueStore::DEFAULT_FILENAME);
}

StoreFolder UpdaterStoreItem::Folder() const {
  // Items built from a listing, such as the builds from FindLocalBuilds, have no open folder. Each
  // call for them reopens it from Path() and keeps neither the folder nor the reason for a
  // failure.
  return folder.IsOpen() ? folder : StoreFolder::OpenDevice(Path(), nullptr);
}

bool UpdaterStoreItem::FileExists(const char* fileName) const {
  // A TypeOf of 0 means the entry is absent. A null name counts as not found without touching the
  // folder.
  const bool found = fileName != nullptr && Folder().TypeOf(fileName) != 0;
  Log::log(DEBUG_Updater, "UpdaterStore: FindDevice %s %s.\n", found ? "Found" : "Not Found",
           fileName != nullptr ? fileName : "");
  return found;
}

aErr UpdaterStoreItem::WriteFile(const char* fileName, const uint8_t* bytes, uint64_t length,
                                 const AtomicFile::Check& check) const {
  // A null name or buffer gives aErrNotFound before any file is started.
  if (bytes == nullptr || fileName == nullptr) return aErrNotFound;
  AtomicFile out = StartFile(fileName);
  // When the file could not be opened, nothing is written, and CommitFile reports the failure as
  // aErrNotFound.
  if (out.IsOpen()) out.Write(bytes, length);
  return CommitFile(out, check);
}

AtomicFile UpdaterStoreItem::StartFile(const char* fileName) const {
  return AtomicFile(Folder(), fileName != nullptr ? fileName : "");
}

aErr UpdaterStoreItem::CommitFile(AtomicFile& out, const AtomicFile::Check& check) const {
  const std::string target = out.Target();
  if (!out.IsOpen()) {
    Log::log(DEBUG_Updater, "UpdaterStore: cannot open [%s] for writing (%d)\n", target.c_str(), out.Error());
    return aErrNotFound;
  }
  bool refused = false;
  // Wraps the caller's check so that a refusal can be told apart from a write failure. refused
  // records the check's verdict, and the wrapper passes on the check's own answer. Without a
  // check, Commit gets nullptr.
  const AtomicFile::Check refusing = [&](const StoreFolder& in, const std::string& temporary) {
    return !(refused = !check(in, temporary));
  };
  if (!out.Commit(check ? refusing : nullptr)) {
    if (refused) {
      Log::log(DEBUG_Updater, "UpdaterStore: [%s] refused; the stored file is unchanged\n", target.c_str());
      return aErrParse;
    }
    Log::log(DEBUG_Updater, "UpdaterStore: writing [%s] failed (%d); the stored file is unchanged\n", target.c_str(),
             out.Error());
    return aErrIO;
  }
  return aErrNone;
}

BirdFile UpdaterStoreItem::ReadBirdFile(const char* fileName) const {
  const std::string entry = fileName != nullptr ? fileName : "";
  // The joined path only names the file, in the error and in the BirdFile. The bytes come through
  // the open folder's Reader: one reader is used for verifying and a fresh one for loading.
  const std::string file = BuildPath(Path().c_str(), entry.c_str(), nullptr);
  const StoreFolder in = Folder();
  if (!BirdFile::VerifyFile(in.Reader(entry), nullptr)) throw std::runtime_error("Invalid bird " + file);
  return BirdFile(file, in.Reader(entry));
}

UpdaterStore::UpdaterStore(const char* storageDirectory, StoreWarn warning)
    : basePath(storageDirectory != nullptr ? storageDirectory : ""), warn(std::move(warning)) {
  // Throws before root is opened when the directory cannot exist.
  _ensure_directory(basePath);
  root = StoreFolder::Open(basePath, nullptr);
  root.WarnIfShared(warn);
}

StoreFolder UpdaterStore::open_device(const std::string& name, std::string* why) const {
  StoreFolder folder = root.Folder(name, why);
  if (folder.IsOpen()) {
    folder.WarnIfShared(warn);
    // Runs on every open, so each FindDevice that fills an item also clears leftovers of
    // interrupted writes in that folder.
    AtomicFile::RemoveStale(folder);
  }
  return folder;
}

UpdaterStoreItem UpdaterStore::AddDevice(uint32_t serial) { return AddDevice(aDefs_SerialText(serial).c_str()); }

UpdaterStoreItem UpdaterStore::AddDevice(const char* name) {
  const std::string entry = name != nullptr ? name : "";
  const std::string path = BuildPath(basePath.c_str(), entry.c_str(), nullptr);
  // A type of 0 means there is no entry yet. A link is refused with ELOOP instead of being
  // followed. A failed MakeFolder always reports aErrPermission's number, whatever the cause.
  const uint32_t type = root.TypeOf(entry);
  if (type == 0) {
    if (!root.MakeFolder(entry, kDirectoryMode, nullptr))
      throw std::runtime_error("UpdaterStore: Could not create directory " + path + " error " +
                               std::to_string(static_cast<int>(aErrPermission)));
    Log::log(DEBUG_Updater, "UpdaterStore: Created directory [%s].\n", path.c_str());
  } else if (type == S_IFLNK) {
    throw std::runtime_error(StoreRefusal(path, aFile_RefusalText(ELOOP, type)));
  } else if (type != S_IFDIR) {
    throw std::runtime_error("UpdaterStore: " + path + " exists and is a file");
  } else {
    Log::log(DEBUG_Updater, "UpdaterStore: [%s] already exists.\n", path.c_str());
  }
  std::string why;
  const StoreFolder folder = open_device(entry, &why);
  if (!folder.IsOpen()) throw std::runtime_error(why);
  return UpdaterStoreItem(folder, basePath, entry);
}

bool UpdaterStore::FindDevice(uint32_t serial, UpdaterStoreItem* item) const {
  return FindDevice(aDefs_SerialText(serial).c_str(), item);
}

bool UpdaterStore::FindDevice(const char* name, UpdaterStoreItem* item) const {
  const std::string entry = name != nullptr ? name : "";
  // Only the entry's own name counts: "copy_of_40F5849A" is not 40F5849A, and a file of that
  // name is no device. A link in a device's place is found, to be refused rather than passed by.
  const uint32_t type = root.TypeOf(entry);
  const bool found = type == S_IFDIR || type == S_IFLNK;
  Log::log(DEBUG_Updater, "UpdaterStore: FindDevice %s %s.\n", found ? "Found" : "Not Found", entry.c_str());
  if (found && item != nullptr) {
    std::string why;
    const StoreFolder folder = open_device(entry, &why);
    if (folder.IsOpen()) {
      *item = UpdaterStoreItem(folder, basePath, entry);
    } else {
      *item = UpdaterStoreItem();
      item->basePath = basePath;
      item->name = entry;
      item->kind = STORE_ITEM_DIRECTORY;
      item->problem = why;
    }
  }
  return found;
}

bool UpdaterStore::FindLocalBuilds(uint32_t serial, std::vector<UpdaterStoreItem>& items, UpdaterStoreItem* device,
                                   std::string* why) const {
  UpdaterStoreItem found;
  if (!FindDevice(serial, &found)) {
    // A device that is not there has no builds; a store that cannot be listed is no answer at all.
    if (!root.IsOpen()) {
      if (why != nullptr) *why = StoreRefusal(basePath, "it cannot be opened");
      return false;
    }
    std::vector<StoreFolder::Entry> ignored;
    // Listing the root separates an absent device, which answers true with no items, from a store
    // that cannot be read, which answers false.
    return root.List(ignored, why);
  }
  if (device != nullptr) *device = found;
  if (!found.folder.IsOpen()) {
    if (why != nullptr) *why = found.problem;
    return false;
  }
  std::vector<StoreFolder::Entry> entries;
  if (!found.folder.List(entries, why)) return false;
  const std::string directory = found.Path();
  for (const StoreFolder::Entry& e : entries) {
    const std::string path = directory + "/" + e.name;
    Log::log(DEBUG_Updater, "%s([%s], %d, %d)\n", "_find_items", path.c_str(), e.type == S_IFDIR,
             static_cast<int>(e.size));
    // Names starting with a dot, such as ".settings", are not builds.
    if (e.name[0] == '.') continue;
    // FIFOs, sockets and devices are no builds, and opening one can block; a link is never
    // followed.
    if (e.type != S_IFDIR && e.type != S_IFREG) {
      Log::log(DEBUG_Updater, "UpdaterStore: skipping [%s], not a regular file\n", path.c_str());
      continue;
    }
    UpdaterStoreItem item;
    // basePath is the device's directory, so each item's Path() is the full path of the build
    // itself.
    item.basePath = directory;
    item.name = e.name;
    item.kind = e.type == S_IFDIR ? STORE_ITEM_DIRECTORY : STORE_ITEM_FILE;
    items.push_back(std::move(item));
  }
  // The builds are there; only the device's settings could not be had.
  if (!found.settings.Problem().empty()) {
    // The listed builds stay in items even though false is returned.
    if (why != nullptr) *why = found.settings.Problem();
    return false;
  }
  return true;
}
