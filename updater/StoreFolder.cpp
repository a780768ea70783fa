/*
 * Wraps a folder descriptor that copies share through a shared_ptr, and opens everything inside
 * the folder relative to it. Open and OpenHolder follow a path as given; OpenDevice then reaches
 * the last component with Folder, which adds O_NOFOLLOW. Each method taking a name checks plain()
 * first, so no name leads out of the folder. Failures fill the optional why with one line:
 * "Refused ..." when something stands there but is the wrong kind, "Could not open ..." for a
 * system error; errno is restored after the extra calls that build that line.
 */
#include "updater/StoreFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>

#include "ui/Log.h"
#include "ui/UpdaterDisplayInterface.h"

namespace {

// O_DIRECTORY makes opening anything but a folder fail; O_CLOEXEC keeps the descriptor out of
// started programs.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
constexpr const char* kNotPlain = "it is not a name of an entry in its folder";
constexpr const char* kFolderClosed = "its folder cannot be opened";

void set(std::string* why, const std::string& text) {
  if (why != nullptr) *why = text;
}

// Only a name within the folder: nothing that would lead out of it or into another.
bool plain(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// What a system error means for an entry: "Could not open /x/y: Permission denied".
std::string trouble(const std::string& path, const std::string& reason) {
  return "Could not open " + UpdaterDisplayInterface::printable(path) + ": " + reason;
}

}  // namespace

StoreWarn WarnOn(UpdaterDisplayInterface& display) {
  return [&display](const std::string& line) { display.message(UpdaterDisplayInterface::LEVEL_ERROR, "%s", line.c_str()); };
}

std::string StoreRefusal(const std::string& path, const std::string& reason) {
  return "Refused " + UpdaterDisplayInterface::printable(path) + ": " + reason;
}

StoreFolder::StoreFolder(int fd, std::string path)
    : fd_(std::shared_ptr<const int>(new int(fd), [](const int* held) {
        close(*held);
        delete held;
      })),
      path_(std::move(path)) {}

StoreFolder StoreFolder::Open(const std::string& path, std::string* why) {
  // An empty path opens the current folder.
  const int fd = open(path.empty() ? "." : path.c_str(), kFolderFlags);
  if (fd < 0) {
    set(why, trouble(path, aFile_RefusalText(errno, 0)));
    return StoreFolder();
  }
  return StoreFolder(fd, path);
}

StoreFolder StoreFolder::OpenHolder(const std::string& path, std::string* name, std::string* why) {
  const size_t slash = path.find_last_of('/');
  *name = slash == std::string::npos ? path : path.substr(slash + 1);
  // "dev" is held by "." with name "dev", "/dev" by "/", "a/b/dev" by "a/b"; "a/" yields an empty
  // name, which Folder refuses as not plain.
  return Open(slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash), why);
}

StoreFolder StoreFolder::OpenDevice(const std::string& path, std::string* why) {
  std::string name;
  StoreFolder holder = OpenHolder(path, &name, why);
  if (!holder.IsOpen()) return holder;
  StoreFolder device = holder.Folder(name, why);
  // The device folder's path is the one asked for, whatever separators it had.
  if (device.IsOpen()) device.path_ = path;
  return device;
}

StoreFolder StoreFolder::Folder(const std::string& name, std::string* why) const {
  if (!IsOpen() || !plain(name)) {
    set(why, StoreRefusal(PathOf(name), IsOpen() ? kNotPlain : kFolderClosed));
    // EINVAL for a name that is not plain, ENOENT when this folder is not open, so errno tells the
    // two apart.
    errno = IsOpen() ? EINVAL : ENOENT;
    return StoreFolder();
  }
  const int fd = openat(*fd_, name.c_str(), kFolderFlags | O_NOFOLLOW);
  if (fd < 0) {
    // errno is saved before TypeOf, whose fstatat may change it; the type then tells a link or a
    // non-folder, refused, from a failure of the system's.
    const int error = errno;
    const uint32_t type = TypeOf(name);
    if (type == S_IFLNK)
      set(why, StoreRefusal(PathOf(name), aFile_RefusalText(error, type)));
    else if (type != 0 && type != S_IFDIR)
      set(why, StoreRefusal(PathOf(name), "it is not a folder"));
    else
      set(why, trouble(PathOf(name), aFile_RefusalText(error, 0)));
    errno = error;
    return StoreFolder();
  }
  return StoreFolder(fd, PathOf(name));
}

bool StoreFolder::MakeFolder(const std::string& name, mode_t mode, std::string* why) const {
  if (!IsOpen() || !plain(name)) {
    set(why, StoreRefusal(PathOf(name), IsOpen() ? kNotPlain : kFolderClosed));
    return false;
  }
  // EEXIST counts as success whatever stands there; only a later Folder checks that it is a
  // folder.
  if (mkdirat(*fd_, name.c_str(), mode) == 0 || errno == EEXIST) return true;
  set(why, "Could not make " + UpdaterDisplayInterface::printable(PathOf(name)) + ": " + aFile_RefusalText(errno, 0));
  return false;
}

int StoreFolder::open_file(const std::string& name, int flags, mode_t mode, std::string* reason, bool* refused) const {
  if (!IsOpen() || !plain(name)) {
    set(reason, IsOpen() ? kNotPlain : kFolderClosed);
    *refused = IsOpen();
    errno = IsOpen() ? EINVAL : ENOENT;  // a folder that is not there: as an open of the path says
    return -1;
  }
  uint32_t found = 0;
  const int fd = aFile_OpenRegular(*fd_, name.c_str(), flags, mode, &found);
  // refused holds for an entry of another kind than a regular file, or for ELOOP; a missing file
  // or denied access is a failure.
  if (fd < 0) {
    const int error = errno;
    *refused = (found != 0 && found != S_IFREG) || error == ELOOP;
    set(reason, error == ENOENT && found == 0 ? "the file does not exist" : aFile_RefusalText(error, found));
    Log::log(DEBUG_Updater, "UpdaterStore: not opening [%s]: %s\n", PathOf(name).c_str(),
             aFile_RefusalText(error, found));
    errno = error;
  }
  return fd;
}

int StoreFolder::OpenFile(const std::string& name, int flags, mode_t mode, std::string* why) const {
  std::string reason;
  bool refused = false;
  const int fd = open_file(name, flags, mode, &reason, &refused);
  if (fd < 0) {
    const int error = errno;
    set(why, refused ? StoreRefusal(PathOf(name), reason) : trouble(PathOf(name), reason));
    errno = error;
  }
  return fd;
}

std::function<aFileHandle(std::string* why)> StoreFolder::Reader(const std::string& name) const {
  // The opener holds a copy of this folder, so its descriptor stays open as long as the opener
  // lives.
  return [folder = *this, name](std::string* reason) {
    bool refused = false;
    const int fd = folder.open_file(name, O_RDONLY, 0, reason, &refused);
    return fd < 0 ? nullptr : aFile_FromDescriptor(fd, aFileModeRead);
  };
}

bool StoreFolder::ReadSmallFile(const std::string& name, size_t limit, std::string& content, std::string* why) const {
  content.clear();
  const int fd = OpenFile(name, O_RDONLY, 0, why);
  if (fd < 0) return false;
  // ReadAtMost leaves up to limit + 1 bytes, the extra byte telling a file too large.
  const int error = ReadAtMost(fd, limit, content);
  close(fd);
  if (error != 0) {
    set(why, "Could not read " + UpdaterDisplayInterface::printable(PathOf(name)) + ": " +
                 aFile_RefusalText(error, 0));
  } else if (content.size() > limit) {
    set(why, StoreRefusal(PathOf(name), "it is larger than the " + std::to_string(limit) + " bytes it may hold"));
  } else {
    return true;
  }
  // On any failure the caller gets no part of the file.
  content.clear();
  return false;
}

int StoreFolder::ReadAtMost(int fd, size_t limit, std::string& content) {
  // Room for one byte past limit: with limit 4096 a 4096-byte file reads whole, and a 5000-byte
  // one stops at 4097.
  content.resize(limit + 1);
  size_t have = 0;
  while (have < content.size()) {
    const ssize_t got = read(fd, content.data() + have, content.size() - have);
    // A read cut short by a signal is tried again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int error = errno;
      content.clear();
      return error;
    }
    if (got == 0) break;
    have += static_cast<size_t>(got);
  }
  content.resize(have);
  return 0;
}

uint32_t StoreFolder::TypeOf(const std::string& name) const {
  struct stat st;
  // 0 covers a closed folder, a name that is not plain, and nothing there; AT_SYMLINK_NOFOLLOW
  // makes a link report S_IFLNK.
  if (!IsOpen() || !plain(name) || fstatat(*fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  return st.st_mode & S_IFMT;
}

bool StoreFolder::List(std::vector<Entry>& entries, std::string* why) const {
  // A fresh descriptor of the same folder, since closedir closes the descriptor fdopendir took;
  // fd_ stays open.
  const int fd = IsOpen() ? openat(*fd_, ".", kFolderFlags) : -1;
  DIR* dir = fd >= 0 ? fdopendir(fd) : nullptr;
  if (dir == nullptr) {
    set(why, "Could not read " + UpdaterDisplayInterface::printable(path_) + ": " +
                 aFile_RefusalText(IsOpen() ? errno : ENOENT, 0));
    if (fd >= 0) close(fd);
    return false;
  }
  // Entries are appended; what entries held before stays.
  for (const dirent* e = readdir(dir); e != nullptr; e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    // An entry removed between readdir and fstatat is skipped.
    if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    entries.push_back({name, static_cast<uint32_t>(st.st_mode & S_IFMT), static_cast<uint64_t>(st.st_size), st.st_mtime});
  }
  closedir(dir);
  return true;
}

bool StoreFolder::Remove(const std::string& name) const {
  // unlinkat without AT_REMOVEDIR removes files and links, never folders.
  return IsOpen() && plain(name) && unlinkat(*fd_, name.c_str(), 0) == 0;
}

bool StoreFolder::Rename(const std::string& from, const std::string& to) const {
  // Both names are in this folder, so nothing moves between folders.
  return IsOpen() && plain(from) && plain(to) && renameat(*fd_, from.c_str(), *fd_, to.c_str()) == 0;
}

std::string StoreFolder::SharedWith() const {
  struct stat st;
  if (!IsOpen() || fstat(*fd_, &st) != 0) return "";
  char text[96];
  // Root may change anything anyway; a folder it owns adds nothing to that.
  if (st.st_uid != geteuid() && st.st_uid != 0) {
    std::snprintf(text, sizeof text, "is owned by another user (uid %u)", static_cast<unsigned>(st.st_uid));
    return text;
  }
  // With the sticky bit set, users may remove or rename only entries they own, so mode 1777 says
  // nothing; 0775 says "writable by its group (mode 0775, ...)".
  if ((st.st_mode & S_ISVTX) != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return "";
  std::snprintf(text, sizeof text, "is writable by %s (mode %04o, without the sticky bit)",
                (st.st_mode & S_IWOTH) != 0 ? "every user" : "its group",
                static_cast<unsigned>(st.st_mode & 07777));
  return text;
}

void StoreFolder::WarnIfShared(const StoreWarn& warn) const {
  if (!warn) return;
  const std::string why = SharedWith();
  if (why.empty()) return;
  const std::string line = "Warning: the store folder " + UpdaterDisplayInterface::printable(path_) + " " + why +
                           ": others could change what is stored there";
  // Once per run: every command opens the same folders again and again.
  static std::mutex lock;
  // Static, so shared by every folder in the process under the mutex; keyed on the whole line, so
  // each folder path warns once.
  static std::set<std::string> said;
  {
    std::lock_guard<std::mutex> hold(lock);
    if (!said.insert(line).second) return;
  }
  warn(line);
}
