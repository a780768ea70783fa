#include "tessaloom/common/aShareFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

struct aShareSlot {
  int folder = -1;
  int file = -1;
  uint16_t slot = 0;
};

namespace {

constexpr char kFolderName[] = "tessaloom-share";
constexpr char kSocketPrefix[] = "share-";
constexpr char kSpecifierSuffix[] = ".specifier";
constexpr size_t kSocketPathMax = sizeof(sockaddr_un{}.sun_path) - 1;
constexpr size_t kLongestSocketName = sizeof "/share-65535" - 1;
// However full the folder, one listing looks at no more entries than this.
constexpr size_t kListingLimit = 4 * aSHARE_FOLDER_SLOTS;
constexpr mode_t kOthersAccess = S_IRWXG | S_IRWXO;

bool owner_only(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & kOthersAccess) == 0;
}

std::string folder_path() {
  const char* runtime = secure_getenv("XDG_RUNTIME_DIR");
  struct stat st {};
  if (runtime != nullptr && runtime[0] == '/' && lstat(runtime, &st) == 0 && owner_only(st))
    return std::string(runtime) + "/" + kFolderName;
  return std::string("/tmp/") + kFolderName + "-" + std::to_string(geteuid());
}

// The folder, opened without following a link and checked; -1 (and *err) when it cannot be used.
int open_folder(bool make, std::string* path, aErr* err) {
  *path = folder_path();
  if (path->size() + kLongestSocketName > kSocketPathMax) {
    *err = aErrFileNameLength;
    return -1;
  }
  if (make && mkdir(path->c_str(), 0700) != 0 && errno != EEXIST) {
    *err = aErrIO;
    return -1;
  }
  const int fd = open(path->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *err = errno == ENOENT ? aErrNotFound : aErrPermission;
    return -1;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !owner_only(st)) {
    close(fd);
    *err = aErrPermission;
    return -1;
  }
  *err = aErrNone;
  return fd;
}

void specifier_name(uint16_t slot, char* name, size_t size) {
  std::snprintf(name, size, "%s%u%s", kSocketPrefix, unsigned{slot}, kSpecifierSuffix);
}

void socket_name(uint16_t slot, char* name, size_t size) {
  std::snprintf(name, size, "%s%u", kSocketPrefix, unsigned{slot});
}

// "share-N.specifier" with N a slot in its shortest decimal form; anything else is not ours.
bool parse_specifier_name(const char* name, uint16_t* slot) {
  const size_t prefix = sizeof kSocketPrefix - 1;
  if (std::strncmp(name, kSocketPrefix, prefix) != 0) return false;
  const char* digits = name + prefix;
  unsigned value = 0;
  size_t count = 0;
  for (; digits[count] >= '0' && digits[count] <= '9' && count < 5; ++count)
    value = value * 10 + unsigned(digits[count] - '0');
  if (count == 0 || digits[0] == '0' || value > aSHARE_FOLDER_SLOTS) return false;
  if (std::strcmp(digits + count, kSpecifierSuffix) != 0) return false;
  *slot = static_cast<uint16_t>(value);
  return true;
}

bool own_regular_file(int fd, struct stat* st) {
  return fstat(fd, st) == 0 && S_ISREG(st->st_mode) && st->st_uid == geteuid();
}

// A live server's specifier from its file; false for anything else.
bool read_live(int folder, const char* name, uint16_t slot, linkSpec* specifier) {
  const int fd = openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool live = own_regular_file(fd, &st) && st.st_size == static_cast<off_t>(sizeof(linkSpec));
  // A lock that can be had means that no server holds the slot: the file is left over.
  if (live && flock(fd, LOCK_SH | LOCK_NB) == 0) live = false;
  linkSpec found{};
  live = live && errno == EWOULDBLOCK && pread(fd, &found, sizeof found, 0) == static_cast<ssize_t>(sizeof found);
  close(fd);
  if (!live || !isAWEAVE(found.type) || found.model == 0) return false;
  // Where it is comes from the folder alone, never from what the file says.
  std::memset(&found.t, 0, sizeof found.t);
  found.t.ip.ipAddress = 0;
  found.t.ip.ipPort = slot;
  *specifier = found;
  return true;
}

}  // namespace

aErr aShareFolder_Path(char* path, size_t size) {
  if (path == nullptr || size == 0) return aErrParam;
  std::string folder;
  aErr err = aErrNone;
  const int fd = open_folder(true, &folder, &err);
  if (fd < 0) return err;
  close(fd);
  if (folder.size() >= size) return aErrFileNameLength;
  std::memcpy(path, folder.c_str(), folder.size() + 1);
  return aErrNone;
}

aErr aShareFolder_Endpoint(uint16_t slot, char* endpoint, size_t size) {
  if (endpoint == nullptr || slot == 0 || slot > aSHARE_FOLDER_SLOTS) return aErrParam;
  char folder[kSocketPathMax + 1];
  const aErr err = aShareFolder_Path(folder, sizeof folder);
  if (err != aErrNone) return err;
  const int written = std::snprintf(endpoint, size, "ipc://%s/%s%u", folder, kSocketPrefix, unsigned{slot});
  return written > 0 && static_cast<size_t>(written) < size ? aErrNone : aErrFileNameLength;
}

aShareSlot* aShareFolder_Claim() {
  std::string path;
  aErr err = aErrNone;
  const int folder = open_folder(true, &path, &err);
  if (folder < 0) return nullptr;
  for (uint16_t n = 1; n <= aSHARE_FOLDER_SLOTS; ++n) {
    char name[32];
    specifier_name(n, name, sizeof name);
    const int fd = openat(folder, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) continue;
    struct stat held {}, named {};
    // Held, and still the file of that name: a server letting its slot go removes the file
    // before it lets the lock go, so a lock won on a removed file is no slot.
    const bool mine = flock(fd, LOCK_EX | LOCK_NB) == 0 && own_regular_file(fd, &held) &&
                      fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_ino == held.st_ino &&
                      named.st_dev == held.st_dev && ftruncate(fd, 0) == 0;
    if (mine) {
      // A socket a server of this slot left behind is nobody's now.
      char socketFile[32];
      socket_name(n, socketFile, sizeof socketFile);
      unlinkat(folder, socketFile, 0);
      auto* slot = new (std::nothrow) aShareSlot;
      if (slot == nullptr) {
        close(fd);
        break;
      }
      slot->folder = folder;
      slot->file = fd;
      slot->slot = n;
      return slot;
    }
    close(fd);
  }
  close(folder);
  return nullptr;
}

uint16_t aShareFolder_Slot(const aShareSlot* slot) { return slot != nullptr ? slot->slot : 0; }

aErr aShareFolder_Publish(aShareSlot* slot, const linkSpec& specifier) {
  if (slot == nullptr) return aErrParam;
  return pwrite(slot->file, &specifier, sizeof specifier, 0) == static_cast<ssize_t>(sizeof specifier) ? aErrNone
                                                                                                      : aErrWrite;
}

void aShareFolder_Release(aShareSlot** slot) {
  if (slot == nullptr || *slot == nullptr) return;
  aShareSlot* s = *slot;
  *slot = nullptr;
  // The messaging library leaves the socket file behind; both go before the slot does.
  char name[32];
  socket_name(s->slot, name, sizeof name);
  unlinkat(s->folder, name, 0);
  specifier_name(s->slot, name, sizeof name);
  unlinkat(s->folder, name, 0);
  close(s->file);
  close(s->folder);
  delete s;
}

void aShareFolder_Enumerate(bool (*each)(const linkSpec& specifier, void* reference), void* reference) {
  if (each == nullptr) return;
  std::string path;
  aErr err = aErrNone;
  const int folder = open_folder(false, &path, &err);
  if (folder < 0) return;
  const int listing = dup(folder);
  DIR* entries = listing >= 0 ? fdopendir(listing) : nullptr;
  if (entries == nullptr && listing >= 0) close(listing);
  size_t looked = 0;
  for (const dirent* e = entries != nullptr ? readdir(entries) : nullptr; e != nullptr && looked < kListingLimit;
       e = readdir(entries), ++looked) {
    uint16_t slot = 0;
    linkSpec specifier{};
    if (parse_specifier_name(e->d_name, &slot) && read_live(folder, e->d_name, slot, &specifier) &&
        !each(specifier, reference))
      break;
  }
  if (entries != nullptr) closedir(entries);
  close(folder);
}
