/*
 * Wraps a C stream in a heap handle that records its mode and a validity marker. Every handle call
 * checks both through valid(), and aErrMode refuses reads on write handles and writes on read
 * handles. Close nulls the caller's pointer and clears the marker before freeing.
 * aFile_OpenRegular works on raw descriptors instead, checking the type before and after a
 * non-following, non-blocking open, and aFile_FromDescriptor turns such a descriptor into a
 * handle.
 */
#include "tessaloom/unix/aFile.h"

#include "tessaloom/unix/aDescriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

// Set only by handle_over and cleared by aFile_Close; valid() compares against it.
constexpr uint16_t aFILE_VALIDITY = 0xFEED;

struct aFile {
  FILE* fp;
  uint32_t mode;
  uint16_t validity;
};

namespace {

bool valid(const aFile* f) { return f != nullptr && f->validity == aFILE_VALIDITY && f->fp != nullptr; }

// The scan stops one past the limit, so a path of exactly aFILE_MAX_PATH characters passes and a
// longer one is refused without measuring all of it.
bool path_too_long(const char* path) { return strnlen(path, aFILE_MAX_PATH + 1) > aFILE_MAX_PATH; }

// Indexed by aFileMode; append opens with ab+, so an append handle can also be read.
constexpr const char* kModes[] = {"rb", "wb", "ab+"};

// -1 with errno set for what is not a regular file: ELOOP for a link, EISDIR for a folder.
int refuse_type(uint32_t type) {
  errno = type == S_IFLNK ? ELOOP : type == S_IFDIR ? EISDIR : EINVAL;
  return -1;
}

// The checked handle over an open stream; the stream is closed when no handle can be made.
aFile* handle_over(FILE* fp, uint32_t mode) {
  auto* f = new (std::nothrow) aFile{};
  if (f == nullptr) {
    std::fclose(fp);
    errno = ENOMEM;
    return nullptr;
  }
  f->fp = fp;
  // Puts the position at the end at once, so aFile_GetPosition and a current-relative seek see it
  // there before the first write.
  if (mode == aFileModeAppend) std::fseek(f->fp, 0, SEEK_END);
  f->mode = mode;
  f->validity = aFILE_VALIDITY;
  return f;
}

}  // namespace

bool aFile_Exists(const char* path) {
  if (path == nullptr || path_too_long(path)) return false;
  struct stat st;
  // Anything that is not a folder counts, devices and FIFOs included.
  return stat(path, &st) == 0 && !S_ISDIR(st.st_mode);
}

aFileHandle aFile_Open(const char* path, uint32_t mode) {
  if (path == nullptr || *path == '\0' || path_too_long(path)) return nullptr;
  if (mode > aFileModeAppend) return nullptr;
  FILE* fp = std::fopen(path, kModes[mode]);
  return fp != nullptr ? handle_over(fp, mode) : nullptr;
}

aErr aFile_Close(aFileHandle* handle) {
  if (handle == nullptr) return aErrParam;
  aFile* f = *handle;
  *handle = nullptr;
  if (!valid(f)) return aErrParam;
  // A failing fclose means buffered data never reached the file.
  const bool closed = std::fclose(f->fp) == 0;
  f->validity = 0;
  f->fp = nullptr;
  delete f;
  return closed ? aErrNone : aErrIO;
}

aErr aFile_Read(aFileHandle handle, uint8_t* buffer, uint64_t length, uint64_t* count) {
  if (count != nullptr) *count = 0;
  if (!valid(handle) || buffer == nullptr) return aErrParam;
  if (handle->mode == aFileModeWrite) return aErrMode;
  const size_t got = std::fread(buffer, 1, length, handle->fp);
  if (count != nullptr) *count = got;
  // A short read is still success; only zero bytes for a non-zero request answers aErrEOF.
  return (got == 0 && length != 0) ? aErrEOF : aErrNone;
}

aErr aFile_Write(aFileHandle handle, const uint8_t* data, uint64_t length, uint64_t* count) {
  if (count != nullptr) *count = 0;
  if (!valid(handle) || data == nullptr) return aErrParam;
  if (handle->mode == aFileModeRead) return aErrMode;
  const size_t put = std::fwrite(data, 1, length, handle->fp);
  if (count != nullptr) *count = put;
  return (put == 0 && length != 0) ? aErrIO : aErrNone;
}

aErr aFile_GetSize(aFileHandle handle, uint64_t* size) {
  if (!valid(handle) || size == nullptr) return aErrParam;
  *size = 0;
  // Measures by seeking to the end and back, leaving the position where it was.
  const off_t here = ftello(handle->fp);
  if (here < 0 || fseeko(handle->fp, 0, SEEK_END) != 0) return aErrIO;
  const off_t end = ftello(handle->fp);
  if (fseeko(handle->fp, here, SEEK_SET) != 0 || end < 0) return aErrIO;
  *size = static_cast<uint64_t>(end);
  return aErrNone;
}

aErr aFile_Seek(aFileHandle handle, uint64_t offset, uint32_t origin) {
  if (!valid(handle) || origin > aSeekEnd) return aErrParam;
  uint64_t size = 0;
  if (aFile_GetSize(handle, &size) != aErrNone) return aErrIO;
  int64_t base = 0;
  if (origin == aSeekCurrent) {
    const off_t here = ftello(handle->fp);
    if (here < 0) return aErrIO;
    base = here;
  } else if (origin == aSeekEnd) {
    base = static_cast<int64_t>(size);
  }
  // Backward moves arrive in two's complement; unsigned addition wraps them correctly.
  const auto target = static_cast<int64_t>(static_cast<uint64_t>(base) + offset);
  if (target < 0 || static_cast<uint64_t>(target) > size) return aErrRange;
  return fseeko(handle->fp, target, SEEK_SET) == 0 ? aErrNone : aErrIO;
}

aErr aFile_ReadLine(aFileHandle handle, char* buffer, uint64_t size, uint64_t* length) {
  if (length != nullptr) *length = 0;
  if (buffer != nullptr && size > 0) buffer[0] = '\0';
  if (!valid(handle) || buffer == nullptr || size < 2) return aErrParam;
  if (handle->mode == aFileModeWrite) return aErrMode;
  uint64_t n = 0;
  int c = EOF;
  while (n < size - 1 && (c = std::getc(handle->fp)) != EOF) {
    buffer[n++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  buffer[n] = '\0';
  if (length != nullptr) *length = n;
  if (n == 0) return std::ferror(handle->fp) ? aErrIO : aErrEOF;
  // Bytes read before a stream error are stored and counted, yet the answer is aErrIO.
  if (c == EOF && std::ferror(handle->fp)) return aErrIO;
  // With size 4 and the text abcdef, the call stores abc and answers aErrOverrun, and the next
  // call goes on from d. A last line of exactly three characters and no newline gets the same
  // answer, then aErrEOF.
  if (n == size - 1 && buffer[n - 1] != '\n') return aErrOverrun;
  return aErrNone;
}

aErr aFile_Printf(aFileHandle handle, const char* format, ...) {
  if (!valid(handle) || format == nullptr) return aErrParam;
  if (handle->mode == aFileModeRead) return aErrMode;
  va_list args;
  va_start(args, format);
  const int written = std::vfprintf(handle->fp, format, args);
  va_end(args);
  return written < 0 ? aErrIO : aErrNone;
}

aErr aFile_SetUnbuffered(aFileHandle handle) {
  if (!valid(handle)) return aErrParam;
  if (handle->mode == aFileModeRead) return aErrMode;
  return std::setvbuf(handle->fp, nullptr, _IONBF, 0) == 0 ? aErrNone : aErrMode;
}

aErr aFile_GetPosition(aFileHandle handle, uint64_t* position) {
  if (!valid(handle) || position == nullptr) return aErrParam;
  const off_t here = ftello(handle->fp);
  if (here < 0) return aErrIO;
  if (here > 0) *position = static_cast<uint64_t>(here);
  return aErrNone;
}

aErr aFile_Delete(const char* path) {
  if (path == nullptr) return aErrParam;
  if (path_too_long(path)) return aErrFileNameLength;
  if (unlink(path) == 0) return aErrNone;
  return aDescriptor_Error(errno);
}

int aFile_OpenRegular(int folder, const char* name, int flags, uint32_t mode, uint32_t* found) {
  uint32_t seen = 0;
  if (found != nullptr) *found = 0;
  if (name == nullptr || *name == '\0') {
    errno = ENOENT;
    return -1;
  }
  if (path_too_long(name)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  // Looked at before it is opened: opening a device can have effects of its own.
  struct stat st;
  // Inspected without following, so a link, folder or device is refused before any open.
  if (fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    seen = st.st_mode & S_IFMT;
    if (found != nullptr) *found = seen;
    if (seen != S_IFREG) return refuse_type(seen);
  } else if (errno != ENOENT || (flags & O_CREAT) == 0) {
    return -1;
  }
  // Whatever replaced it since is still neither followed nor waited for.
  const int fd = openat(folder, name, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) {
    const int error = errno;
    // Looks again to report what stands there, then restores the open's errno, which that look may
    // have changed.
    if (found != nullptr && fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0) *found = st.st_mode & S_IFMT;
    errno = error;
    return -1;
  }
  // Checked on the open descriptor itself, so the type of what was really opened decides.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const uint32_t type = st.st_mode & S_IFMT;
    close(fd);
    if (found != nullptr) *found = type;
    return refuse_type(type);
  }
  if (found != nullptr) *found = S_IFREG;
  const int status = fcntl(fd, F_GETFL);
  // The caller gets a blocking descriptor; the non-blocking flag served only the open.
  if (status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

const char* aFile_RefusalText(int error, uint32_t found) {
  switch (found) {
    case S_IFLNK: return "it is a symbolic link, which is not followed";
    case S_IFIFO: return "it is a FIFO, not a regular file";
    case S_IFSOCK: return "it is a socket, not a regular file";
    case S_IFCHR:
    case S_IFBLK: return "it is a device, not a regular file";
    case S_IFDIR: return "it is a folder, not a regular file";
    default: break;
  }
  // With no known type, ELOOP still reads as a link, which is how O_NOFOLLOW opens fail.
  if (error == ELOOP) return "it is a symbolic link, which is not followed";
  const char* text = strerrordesc_np(error);
  return text != nullptr ? text : "unknown error";
}

aFileHandle aFile_FromDescriptor(int fd, uint32_t mode) {
  if (fd < 0) return nullptr;
  // A mode past aFileModeAppend fails with EINVAL, and the descriptor is closed as on any other
  // failure.
  FILE* fp = mode <= aFileModeAppend ? fdopen(fd, kModes[mode]) : nullptr;
  if (fp == nullptr) {
    const int error = mode <= aFileModeAppend ? errno : EINVAL;
    close(fd);
    errno = error;
    return nullptr;
  }
  return handle_over(fp, mode);
}
