#pragma once
// How the library meets the descriptors of the operating system (ports, device nodes, sockets):
// one reading of what errno means, and one bounded write, so that a peer that stops taking bytes
// can never hold a link's send thread for ever.
#include <cstddef>
#include <cstdint>

#include "tessaloom/common/aError.h"

// errno as the library's code: aErrNotReady for "nothing now, try again" (EAGAIN, EINTR),
// aErrNotFound, aErrPermission, aErrBusy, aErrConnection for a peer gone or refusing,
// aErrParam, aErrMemory, aErrFileNameLength, and aErrIO for the rest.
aErr aDescriptor_Error(int error);

struct aDescriptorWrite {
  size_t written = 0;    // bytes that went out
  int error = 0;         // errno of the write that failed; 0 when none did
  bool stalled = false;  // the descriptor took nothing `stalls` times in a row
};

// Writes the bytes until all went out, a write fails, or the descriptor took nothing `stalls`
// times in a row; each time it takes nothing, waits up to stallMs in poll for room. A write that
// moves bytes starts the count again. A socket is written with send(), without SIGPIPE.
aDescriptorWrite aDescriptor_WriteBounded(int fd, const uint8_t* data, size_t length, int stalls, int stallMs,
                                          bool socket = false);

// Sleeps until fd has something to read (or hung up, or failed: the read then says which),
// answering aErrNone, or until the wake descriptor is signalled or timeoutMs passed (-1: no
// limit), answering aErrNotReady. The wake descriptor is left as it is; -1 for none.
aErr aDescriptor_WaitReadable(int fd, int wake, int timeoutMs);
