#pragma once
// Replaces a file only once its new content is completely on disk: the data goes to a hidden
// temporary file beside the target, which is renamed over the target after every write, the
// flush and the close succeeded. Until then the old file stays untouched. The new file keeps the
// old one's permissions. Both are reached from their folder's descriptor, never through a link,
// and a target that is not a regular file (a link, a FIFO) is refused, never replaced.
#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>

#include "updater/StoreFolder.h"

class AtomicFile {
 public:
  AtomicFile(const StoreFolder& folder, const std::string& name);
  // The same for a path: its folder looked up as given, the file itself never through a link.
  explicit AtomicFile(const std::string& target);
  ~AtomicFile();  // discards the temporary file unless Commit succeeded
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  bool IsOpen() const { return file_ != nullptr; }
  // errno of the first failure, 0 while all went well.
  int Error() const { return error_; }
  // The first failure in words for a line (the file and why), empty while all went well.
  const std::string& Problem() const { return problem_; }
  // The target is something this will not replace (a link, a FIFO, a folder).
  bool Refused() const { return refused_; }

  bool Write(const void* data, size_t length);
  bool Printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Looks at the complete temporary file (name in folder) before it may replace the target;
  // false keeps the target as it was.
  using Check = std::function<bool(const StoreFolder& folder, const std::string& temporaryName)>;
  bool Commit(const Check& check = nullptr);

  const std::string& TemporaryPath() const { return temporaryPath_; }
  std::string Target() const { return folder_.PathOf(name_); }

  // Removes the temporary files in the folder that a run which is gone left behind (stopped by
  // SIGKILL, say, where nothing could clean up). Their names hold the writer's process id.
  static void RemoveStale(const StoreFolder& folder);
  // True for a name this class gives its temporary files; pid (when given) is the writer's.
  static bool IsTemporaryName(const std::string& name, long* pid = nullptr);

 private:
  // Makes the temporary file, unless the target is refused.
  void open();
  bool fail(int error, const std::string& why = "");
  bool refuse(const std::string& why);

  StoreFolder folder_;
  std::string name_;
  std::string temporary_;      // its name in the folder
  std::string temporaryPath_;  // for the interruption that may have to remove it
  FILE* file_ = nullptr;
  int error_ = 0;
  std::string problem_;
  bool refused_ = false;
  bool committed_ = false;
};
