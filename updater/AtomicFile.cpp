#include "updater/AtomicFile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>

#include "ui/Log.h"
#include "ui/UpdaterDisplayInterface.h"
#include "updater/Interrupts.h"

namespace {

constexpr const char* kMarker = ".tmp-";
constexpr unsigned kAttempts = 16;

std::atomic<unsigned> g_sequence{0};

// Leading "." keeps the file out of every listing of the directory.
std::string temporary_name(const std::string& name) {
  return "." + name + kMarker + std::to_string(getpid()) + "-" + std::to_string(g_sequence.fetch_add(1));
}

bool digits(const std::string& text, size_t from, size_t to) {
  if (from >= to) return false;
  for (size_t i = from; i < to; ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

}  // namespace

AtomicFile::AtomicFile(const std::string& target) {
  folder_ = StoreFolder::OpenHolder(target, &name_, nullptr);
  open();
}

AtomicFile::AtomicFile(const StoreFolder& folder, const std::string& name) : folder_(folder), name_(name) { open(); }

void AtomicFile::open() {
  if (!folder_.IsOpen()) {
    fail(ENOENT, StoreRefusal(Target(), "its folder cannot be opened"));
    return;
  }
  // What stands in the target's place is never replaced unless it is a file.
  const uint32_t type = folder_.TypeOf(name_);
  if (type != 0 && type != S_IFREG) {
    refuse(StoreRefusal(Target(), aFile_RefusalText(0, type)));
    return;
  }
  for (unsigned attempt = 0; attempt < kAttempts; ++attempt) {
    const std::string candidate = temporary_name(name_);
    int fd = -1, error = 0;
    std::string why;
    {
      // A run stopped at once by an interruption leaves no half-written file behind. The stop
      // waits until the new file is known, or it could be made just after the stop looked.
      Interrupts::Hold creating;
      // 0666 lets the umask decide the mode of a new file, exactly as a plain fopen would.
      fd = folder_.OpenFile(candidate, O_WRONLY | O_CREAT | O_EXCL, 0666, &why);
      error = errno;
      if (fd >= 0) Interrupts::TrackFile(folder_.PathOf(candidate));
    }
    if (fd < 0) {
      // Taken by something else (a file, or a link put there): another name.
      if (error == EEXIST || folder_.TypeOf(candidate) != 0) continue;
      fail(error, why);
      break;
    }
    temporary_ = candidate;
    temporaryPath_ = folder_.PathOf(candidate);
    file_ = fdopen(fd, "wb");
    if (file_ == nullptr) {
      fail(errno);
      close(fd);
      folder_.Remove(temporary_);
      Interrupts::ForgetFile(temporaryPath_);
      temporary_.clear();
      temporaryPath_.clear();
    }
    break;
  }
  if (file_ == nullptr && error_ == 0) fail(EEXIST);
}

AtomicFile::~AtomicFile() {
  if (file_ != nullptr) std::fclose(file_);
  if (!committed_ && !temporary_.empty()) folder_.Remove(temporary_);
  if (!temporaryPath_.empty()) Interrupts::ForgetFile(temporaryPath_);
}

bool AtomicFile::fail(int error, const std::string& why) {
  if (error_ != 0) return false;
  error_ = error != 0 ? error : EIO;
  problem_ = !why.empty() ? why
                          : "Could not write " + UpdaterDisplayInterface::printable(Target()) + ": " +
                                aFile_RefusalText(error_, 0);
  return false;
}

bool AtomicFile::refuse(const std::string& why) {
  refused_ = true;
  return fail(EINVAL, why);
}

bool AtomicFile::Write(const void* data, size_t length) {
  if (file_ == nullptr || error_ != 0) return fail(EBADF);
  if (length > 0 && std::fwrite(data, 1, length, file_) != length) return fail(errno);
  return true;
}

bool AtomicFile::Printf(const char* format, ...) {
  if (file_ == nullptr || error_ != 0) return fail(EBADF);
  va_list args;
  va_start(args, format);
  const int written = std::vfprintf(file_, format, args);
  va_end(args);
  return written >= 0 || fail(errno);
}

bool AtomicFile::Commit(const Check& check) {
  if (file_ == nullptr || error_ != 0) return fail(EBADF);
  bool ok = std::fflush(file_) == 0 || fail(errno);
  // The file it replaces keeps who may read it: a settings file of mode 0600 stays 0600.
  struct stat old;
  if (ok && fstatat(folder_.Descriptor(), name_.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(old.st_mode))
      ok = refuse(StoreRefusal(Target(), aFile_RefusalText(0, old.st_mode & S_IFMT)));
    else
      ok = fchmod(fileno(file_), old.st_mode & 0777) == 0 || fail(errno);
  }
  ok = ok && (fsync(fileno(file_)) == 0 || fail(errno));
  const int close_result = std::fclose(file_);
  file_ = nullptr;
  ok = ok && (close_result == 0 || fail(errno));
  ok = ok && (!check || check(folder_, temporary_) || fail(EINVAL));
  ok = ok && (folder_.Rename(temporary_, name_) || fail(errno));
  committed_ = ok;
  return ok;
}

bool AtomicFile::IsTemporaryName(const std::string& name, long* pid) {
  const size_t marker = name.rfind(kMarker);
  if (name.size() < 2 || name[0] != '.' || marker == std::string::npos || marker < 2) return false;
  const size_t start = marker + std::char_traits<char>::length(kMarker);
  const size_t dash = name.find('-', start);
  if (dash == std::string::npos || !digits(name, start, dash) || !digits(name, dash + 1, name.size())) return false;
  if (pid != nullptr) *pid = std::strtol(name.c_str() + start, nullptr, 10);
  return true;
}

void AtomicFile::RemoveStale(const StoreFolder& folder) {
  std::vector<StoreFolder::Entry> entries;
  if (!folder.List(entries, nullptr)) return;
  for (const StoreFolder::Entry& e : entries) {
    long pid = 0;
    if (e.type == S_IFDIR || !IsTemporaryName(e.name, &pid) || pid <= 0 || pid == getpid()) continue;
    // Only a writer that is gone: a live one (or one of another user) may still commit its file.
    if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    if (folder.Remove(e.name))
      Log::log(DEBUG_Updater, "UpdaterStore: removed [%s], left by process %ld\n", folder.PathOf(e.name).c_str(), pid);
  }
}
