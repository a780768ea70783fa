#pragma once
// A folder of the store held open by its descriptor, and the one way the store opens what is in
// it. Everything in the store is untrusted: another user, or a program running as this one, may
// have put a link, a FIFO or a huge file where a build or a settings file should be. So a device
// folder and every file in one is opened from its folder's descriptor without following a link
// (the folder's own path is looked up once), only regular files are taken, and no open blocks.
// The storage folder itself is the operator's choice and is reached by its path as given.
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tessaloom/unix/aFile.h"

class UpdaterDisplayInterface;

// Says one line on the console; the store warns through it.
using StoreWarn = std::function<void(const std::string& line)>;
// The store's warnings as error lines of the display.
StoreWarn WarnOn(UpdaterDisplayInterface& display);

class StoreFolder {
 public:
  struct Entry {
    std::string name;
    uint32_t type = 0;  // S_IFMT bits, the entry itself (a link is a link)
    uint64_t size = 0;
    time_t modified = 0;
  };

  StoreFolder() = default;

  // The folder at path, links in the path followed. Not open (why says so) when it cannot be.
  static StoreFolder Open(const std::string& path, std::string* why);
  // The folder that holds path, by its path as given, and (in name) path's last component.
  static StoreFolder OpenHolder(const std::string& path, std::string* name, std::string* why);
  // A device folder: the folder that holds it by its path, the device folder itself never
  // through a link.
  static StoreFolder OpenDevice(const std::string& path, std::string* why);
  // The folder name inside this one, never through a link.
  StoreFolder Folder(const std::string& name, std::string* why) const;
  // Makes the folder name inside this one unless something stands there already; false, with
  // why, when it cannot.
  bool MakeFolder(const std::string& name, mode_t mode, std::string* why) const;

  bool IsOpen() const { return fd_ != nullptr; }
  int Descriptor() const { return fd_ != nullptr ? *fd_ : -1; }
  const std::string& Path() const { return path_; }
  std::string PathOf(const std::string& name) const { return path_ + "/" + name; }

  // name in this folder, opened as aFile_OpenRegular opens it; -1 when refused or missing, why
  // then naming the file and the reason, for a line: "Refused /s/40F5849A/.settings: it is a
  // FIFO, not a regular file", or "Could not open ...: Permission denied".
  int OpenFile(const std::string& name, int flags, mode_t mode, std::string* why) const;
  // Opens name for reading each time it is called, for readers that take an opener (BIRD
  // files); why is then the reason alone, the reader names the file itself.
  std::function<aFileHandle(std::string* why)> Reader(const std::string& name) const;
  // Reads an open file to its end, or to one byte past limit (which tells a file too large, even
  // one still growing); answers 0, or the error number of a read that failed.
  static int ReadAtMost(int fd, size_t limit, std::string& content);
  // The whole of name when it is a regular file of at most limit bytes.
  bool ReadSmallFile(const std::string& name, size_t limit, std::string& content, std::string* why) const;

  // The type bits of what stands at name (a link is a link); 0 when nothing does.
  uint32_t TypeOf(const std::string& name) const;
  // Every entry but "." and "..", in the order the system lists them; false when the folder
  // cannot be listed.
  bool List(std::vector<Entry>& entries, std::string* why) const;
  bool Remove(const std::string& name) const;
  bool Rename(const std::string& from, const std::string& to) const;

  // Why others than this user could change the folder (writable by its group or by everyone
  // without the sticky bit, or owned by another user), empty when they cannot.
  std::string SharedWith() const;
  // Says it once per run through warn (when given): "Warning: the store folder ... ".
  void WarnIfShared(const StoreWarn& warn) const;

 private:
  StoreFolder(int fd, std::string path);
  // OpenFile, the reason alone in words.
  // refused tells a refusal (a link, a FIFO) from a failure of the system's.
  int open_file(const std::string& name, int flags, mode_t mode, std::string* reason, bool* refused) const;

  std::shared_ptr<const int> fd_;
  std::string path_;
};

// The words for a refused entry of the store: its printable path and why.
std::string StoreRefusal(const std::string& path, const std::string& reason);
