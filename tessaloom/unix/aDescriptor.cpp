/*
 * Maps errno to library codes. On poll it builds a write that gives up after a run of writes that
 * move nothing, and a wait for input that a second descriptor can end early.
 */
#include "tessaloom/unix/aDescriptor.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

aErr aDescriptor_Error(int error) {
  switch (error) {
    case 0: return aErrNone;
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR: return aErrNotReady;
    case ENOENT: case ENODEV: case ENXIO: return aErrNotFound;
    case EACCES: case EPERM: return aErrPermission;
    case EBUSY: return aErrBusy;
    case ECONNRESET: case ECONNREFUSED: case ETIMEDOUT: case EPIPE: case ENOTCONN: case EHOSTUNREACH:
    case ENETUNREACH: return aErrConnection;
    case EINVAL: case EBADF: return aErrParam;
    case ENOMEM: return aErrMemory;
    case ENAMETOOLONG: return aErrFileNameLength;
    default: return aErrIO;
  }
}

aDescriptorWrite aDescriptor_WriteBounded(int fd, const uint8_t* data, size_t length, int stalls, int stallMs,
                                          bool socket) {
  aDescriptorWrite result;
  int idle = 0;
  while (result.written < length) {
    const uint8_t* from = data + result.written;
    const size_t left = length - result.written;
    const ssize_t n = socket ? send(fd, from, left, MSG_NOSIGNAL) : write(fd, from, left);
    if (n > 0) {
      result.written += static_cast<size_t>(n);
      idle = 0;
      continue;
    }
    // A zero-byte write, EAGAIN or EINTR counts as a stall; any other error ends the loop with its
    // errno.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      result.error = errno;
      break;
    }
    // With stalls 10 and stallMs 60, the tenth stall stops before polling, so the waits add up to
    // at most 540 ms; stalls of 0 or less stop at the first stall.
    if (++idle >= stalls) {
      result.stalled = true;
      break;
    }
    // Room ends the wait early; a descriptor that stays full is waited on the whole interval.
    pollfd p{fd, POLLOUT, 0};
    poll(&p, 1, stallMs);
  }
  return result;
}

aErr aDescriptor_WaitReadable(int fd, int wake, int timeoutMs) {
  pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
  const nfds_t count = wake >= 0 ? 2 : 1;
  const int ready = poll(p, count, timeoutMs);
  if (ready < 0) return errno == EINTR ? aErrNotReady : aDescriptor_Error(errno);
  // A hang-up or error on fd sets revents and so counts as readable; only the wake descriptor or
  // the timeout yields aErrNotReady.
  return p[0].revents != 0 ? aErrNone : aErrNotReady;
}
