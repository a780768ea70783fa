#pragma once
// Files behind a checked handle. Every call validates the handle first, so a closed or
// foreign pointer is refused with aErrParam instead of reaching the C library.
#include <cstdint>

#include "tessaloom/common/aError.h"

constexpr uint32_t aFILE_MAX_PATH = 4096;

enum aFileMode : uint32_t {
  aFileModeRead = 0,
  aFileModeWrite = 1,
  aFileModeAppend = 2,
};

enum aFileSeekOrigin : uint32_t {
  aSeekStart = 0,
  aSeekCurrent = 1,
  aSeekEnd = 2,
};

struct aFile;
typedef aFile* aFileHandle;

bool aFile_Exists(const char* path);
// Null on failure; errno is left as the system set it.
aFileHandle aFile_Open(const char* path, uint32_t mode);
aErr aFile_Close(aFileHandle* handle);
aErr aFile_Read(aFileHandle handle, uint8_t* buffer, uint64_t length, uint64_t* count);
aErr aFile_Write(aFileHandle handle, const uint8_t* data, uint64_t length, uint64_t* count);
aErr aFile_Seek(aFileHandle handle, uint64_t offset, uint32_t origin);
aErr aFile_GetSize(aFileHandle handle, uint64_t* size);
aErr aFile_ReadLine(aFileHandle handle, char* buffer, uint64_t size, uint64_t* length);
aErr aFile_Printf(aFileHandle handle, const char* format, ...) __attribute__((format(printf, 2, 3)));
aErr aFile_SetUnbuffered(aFileHandle handle);
aErr aFile_GetPosition(aFileHandle handle, uint64_t* position);
aErr aFile_Delete(const char* path);

// Opens a file that comes from outside the program. name is taken relative to the open folder
// (AT_FDCWD for the current one) and its last component is never followed through a symbolic
// link; anything but a regular file (a FIFO, a device, a socket, a folder) is refused, a device
// without being opened at all, and the open itself never blocks. flags are open(2)'s access and
// creation flags (O_CREAT makes the file with mode). Answers a blocking close-on-exec descriptor,
// or -1 with errno set; *found (when given) is then the type bits (S_IFMT) of what stands there,
// 0 when nothing does.
int aFile_OpenRegular(int folder, const char* name, int flags, uint32_t mode, uint32_t* found);
// Why aFile_OpenRegular refused, in words for a line: "it is a FIFO, not a regular file", "it is
// a symbolic link, which is not followed", or the system's text for the error.
const char* aFile_RefusalText(int error, uint32_t found);
// A handle over a descriptor opened elsewhere, which the handle owns from then on (it is closed
// even when no handle can be made).
aFileHandle aFile_FromDescriptor(int fd, uint32_t mode);
