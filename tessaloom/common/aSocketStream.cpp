// TCP socket stream. Reads take what the socket holds in one call and hand it out a byte per
// get (a system call per byte would cap a link at a few thousand packets a second); writes
// retry for a while when the socket is full and reconnect when the peer reset the connection;
// a try-write sends at once or not at all, so a link's caller can write from its own thread and
// leave whatever would wait to the send thread. The end of a connection by the peer, an orderly
// close or a reset, is counted (a module ends it either way when it restarts).
//
// The receiving and the sending thread of a link use one stream at once, and either may have
// to reconnect. A connection is therefore a shared object: each operation takes its own
// reference to the current one and uses that descriptor throughout, a reconnect installs a
// new connection and shuts the old one down (which wakes a thread waiting on it), and the old
// descriptor is closed only when the last operation using it lets go. No thread can ever hold
// a descriptor number that was closed and handed out again.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "tessaloom/common/aStream.h"
#include "tessaloom/unix/aDescriptor.h"
#include "tessaloom/unix/aTime.h"

namespace {

constexpr uint16_t kSocketValidity = 0xDEAD;
constexpr uint32_t kConnected = 0x1;
constexpr int kMaxWriteAttempts = 10;
constexpr int kWriteRetryMs = 60;
constexpr uint64_t kCloseSettleMs = 10;
// A get waits this long in the kernel for a byte before answering "nothing now", so a reader
// that polls without pause costs almost nothing on an idle link.
constexpr int kReadWaitMs = 20;
// A connect (first or again) gives up after this long instead of the kernel's minutes.
constexpr int kConnectTimeoutMs = 3000;
// A get on a dropped connection tries to connect again at most this often.
constexpr uint64_t kReconnectIntervalMs = 100;

struct Connection {
  Connection(int descriptor, uint64_t number) : fd(descriptor), generation(number) {}
  ~Connection() {
    if (fd >= 0) close(fd);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  const int fd;
  const uint64_t generation;  // which connect made it
};
using ConnectionRef = std::shared_ptr<Connection>;

struct SocketRecord {
  uint16_t port = 0;
  sockaddr_in address{};
  std::atomic<uint32_t> flags{0};
  uint16_t validity = 0;

  // Guards `current` only; never held across a system call.
  std::mutex currentLock;
  ConnectionRef current;
  // One reconnect at a time; the generation tells a thread that the connection it saw fail
  // has already been replaced by another.
  std::mutex connectLock;
  std::atomic<uint64_t> generation{0};
  std::atomic<uint64_t> lastConnectAttempt{0};
  std::atomic<uint64_t> droppedAt{0};  // when a connection was last dropped
  // Set when a write had to give up half-way: the peer is out of step, so the connection is
  // dropped and made again on the next use.
  std::atomic<bool> reconnectOnUse{false};
  // Read side (one reader at a time): bytes received and not yet handed out, from connection
  // `readGeneration`. Atomic, though only the reader changes them, because a link's receive
  // thread may be in socket_wait while a caller that took the reading over changes them; what
  // the wait reads of them is a hint (the worst it does is come back early).
  uint8_t readBuffer[4096];
  std::atomic<size_t> readCount{0};
  std::atomic<size_t> readIndex{0};
  std::atomic<uint64_t> readGeneration{0};
  // The last receive emptied the socket, so the next one waits for data first.
  std::atomic<bool> drained{false};
  // The reader waits through socket_wait; get then never waits itself.
  std::atomic<bool> readerWaits{false};
  // Connections the peer closed in order (a receive that answered end-of-stream).
  std::atomic<uint32_t> peerCloses{0};
};

bool valid(const SocketRecord* r) { return r != nullptr && r->validity == kSocketValidity; }

ConnectionRef connection_of(SocketRecord* r) {
  std::lock_guard<std::mutex> hold(r->currentLock);
  return r->current;
}

// Drops the current connection: shut down now so any thread inside a call on it returns,
// closed when its last user lets go. A connection is made no sooner than kCloseSettleMs after
// a drop: with `settle` the drop waits that out itself, else the next connect does (a reader
// that met the peer's close returns at once, so its link learns of the close without delay).
void drop_connection(SocketRecord* r, bool settle = true) {
  r->flags &= ~kConnected;
  ConnectionRef old;
  {
    std::lock_guard<std::mutex> hold(r->currentLock);
    old.swap(r->current);
  }
  if (old) {
    shutdown(old->fd, SHUT_RDWR);
    old.reset();
    r->droppedAt = aTime_GetMSTicks();
    if (settle) aTime_MSSleep(kCloseSettleMs);
  }
}

// A non-blocking connect bounded by kConnectTimeoutMs; answers the open descriptor or -1
// with errno set.
int bounded_connect(const sockaddr_in& address) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
  if (errno != EINPROGRESS) {
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  pollfd p{fd, POLLOUT, 0};
  int ready;
  do {
    ready = poll(&p, 1, kConnectTimeoutMs);
  } while (ready < 0 && errno == EINTR);
  int error = ETIMEDOUT;
  socklen_t length = sizeof error;
  if (ready > 0 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  if (ready < 0) error = errno;
  if (ready > 0 && error == 0) return fd;
  close(fd);
  errno = error;
  return -1;
}

aErr connect_locked(SocketRecord* r) {
  if (!valid(r)) return aErrInitialization;
  drop_connection(r);
  const uint64_t since = aTime_GetMSTicks() - r->droppedAt.load();
  if (since < kCloseSettleMs) aTime_MSSleep(kCloseSettleMs - since);
  const uint64_t generation = ++r->generation;
  r->lastConnectAttempt = aTime_GetMSTicks();
  const int fd = bounded_connect(r->address);
  if (fd < 0) {
    const int error = errno;
    aTime_MSSleep(kCloseSettleMs);
    return aDescriptor_Error(error);
  }
  auto connection = std::make_shared<Connection>(fd, generation);
  const int on = 1;
  const timeval no_timeout{0, 0};
  const linger reset_on_close{1, 0};
  int nonblocking = 1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &no_timeout, sizeof no_timeout) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset_on_close, sizeof reset_on_close) != 0 ||
      ioctl(fd, FIONBIO, &nonblocking) != 0)
    return aErrIO;
  {
    std::lock_guard<std::mutex> hold(r->currentLock);
    r->current = std::move(connection);
  }
  r->flags |= kConnected;
  return aErrNone;
}

// Connects again unless another thread already tried since the connection `seen` failed:
// its result stands, and its new connection is never dropped for the old one's failure.
// With `reset`, the peer reset the connection `seen`: counted as its end going, once, when that
// connection is still the current one.
aErr reconnect(SocketRecord* r, uint64_t seen, bool reset = false) {
  std::lock_guard<std::mutex> hold(r->connectLock);
  if (r->generation.load() != seen) return connection_of(r) ? aErrNone : aErrConnection;
  if (reset && connection_of(r)) r->peerCloses.fetch_add(1);
  return connect_locked(r);
}

// Drops the connection `seen` if it is still the current one, leaving the settle time to the
// next connect; true when it was.
bool drop_if_current(SocketRecord* r, uint64_t seen) {
  std::lock_guard<std::mutex> hold(r->connectLock);
  if (r->generation.load() != seen) return false;
  drop_connection(r, false);
  return true;
}

// The connection to use now, connecting again when the last one was dropped: a module that
// went away must be found again by the reading side too, which may never write.
aErr usable_connection(SocketRecord* r, ConnectionRef& connection, uint64_t& seen) {
  if (r->reconnectOnUse.exchange(false)) {
    if (const aErr err = reconnect(r, r->generation.load()); err != aErrNone) return err;
  }
  connection = connection_of(r);
  if (connection) {
    seen = connection->generation;
    return aErrNone;
  }
  seen = r->generation.load();
  if (aTime_GetMSTicks() - r->lastConnectAttempt.load() < kReconnectIntervalMs) return aErrConnection;
  if (const aErr err = reconnect(r, seen); err != aErrNone) return err;
  connection = connection_of(r);
  if (!connection) return aErrConnection;
  seen = connection->generation;
  return aErrNone;
}

bool is_reset(int error) { return error == ECONNRESET || error == ENOTCONN || error == ETIMEDOUT; }

// Waits for something to read; false when nothing came within kReadWaitMs.
bool wait_readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, kReadWaitMs) > 0;
}

aErr socket_get(uint8_t* byte, void* reference) {
  auto* r = static_cast<SocketRecord*>(reference);
  if (!valid(r)) return aErrParam;
  // Bytes of a connection that has since been replaced belong to nobody.
  const size_t index = r->readIndex.load(std::memory_order_relaxed);
  if (index < r->readCount.load(std::memory_order_relaxed) && r->readGeneration.load(std::memory_order_relaxed) == r->generation.load()) {
    *byte = r->readBuffer[index];
    r->readIndex.store(index + 1, std::memory_order_relaxed);
    return aErrNone;
  }
  r->readIndex.store(0, std::memory_order_relaxed);
  r->readCount.store(0, std::memory_order_relaxed);
  ConnectionRef connection;
  uint64_t seen = 0;
  if (const aErr err = usable_connection(r, connection, seen); err != aErrNone) return err;

  bool waited = r->readerWaits;
  // The last receive took all there was: a reader that waits asks poll before it reads again,
  // which spares a receive that would only answer "nothing" after every burst.
  if (r->drained && r->readerWaits) {
    r->drained = false;
    return aErrNotReady;
  }
  if (r->drained && !r->readerWaits) {
    r->drained = false;
    if (!wait_readable(connection->fd)) return aErrNotReady;
    waited = true;
  }
  for (;;) {
    const ssize_t n = recv(connection->fd, r->readBuffer, sizeof r->readBuffer, 0);
    if (n > 0) {
      r->drained = static_cast<size_t>(n) < sizeof r->readBuffer;
      r->readGeneration.store(seen, std::memory_order_relaxed);
      r->readIndex.store(1, std::memory_order_relaxed);
      r->readCount.store(static_cast<size_t>(n), std::memory_order_relaxed);
      *byte = r->readBuffer[0];
      return aErrNone;
    }
    if (n == 0) {
      // The peer closed in an orderly way: a module does that when it restarts or goes away,
      // and nothing more will come over this connection. Drop it, so the next get connects
      // again (at most every kReconnectIntervalMs) and a module that comes back is found.
      // Counted, so a link learns that its module went even when it is back by the next get.
      if (drop_if_current(r, seen)) r->peerCloses.fetch_add(1);
      if (!r->readerWaits) aTime_MSSleep(kReadWaitMs);
      return aErrNotReady;
    }
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      if (waited || !wait_readable(connection->fd)) return aErrNotReady;
      waited = true;
      continue;
    }
    if (!is_reset(error)) return aErrConnection;
    // A reset ends the module's connection as a close does (a module resets it when it
    // restarts): counted, and made again by the next get, so that the link learns of it first.
    if (drop_if_current(r, seen)) r->peerCloses.fetch_add(1);
    return aErrNotReady;
  }
}

// Sleeps until the connection has something to read, or until a dropped one may be made
// again (the get that follows connects).
aErr socket_wait(int wake, int timeoutMs, void* reference) {
  auto* r = static_cast<SocketRecord*>(reference);
  if (!valid(r)) return aErrParam;
  if (!r->readerWaits.load(std::memory_order_relaxed)) r->readerWaits = true;
  if (r->readIndex.load(std::memory_order_relaxed) < r->readCount.load(std::memory_order_relaxed) &&
      r->readGeneration.load(std::memory_order_relaxed) == r->generation.load())
    return aErrNone;
  if (r->reconnectOnUse.load()) return aErrNone;
  ConnectionRef connection = connection_of(r);
  if (!connection) {
    const uint64_t since = aTime_GetMSTicks() - r->lastConnectAttempt.load();
    const int due = since >= kReconnectIntervalMs ? 0 : static_cast<int>(kReconnectIntervalMs - since);
    const int limit = timeoutMs < 0 ? due : std::min(due, timeoutMs);
    if (aDescriptor_WaitReadable(wake, -1, limit) == aErrNone) return aErrNotReady;
    return limit == due ? aErrNone : aErrNotReady;
  }
  const aErr err = aDescriptor_WaitReadable(connection->fd, wake, timeoutMs);
  // Bytes came after the last receive emptied the socket: the next get receives again.
  if (err == aErrNone) r->drained = false;
  return err;
}

// Writes the block from `done` on over the connection `seen`, waiting for room within the
// write's bounds and connecting again when the peer reset it.
aErr write_rest(SocketRecord* r, ConnectionRef connection, uint64_t seen, const uint8_t* data, size_t length,
                size_t done) {
  // Stalls and reconnects share one budget of tries.
  int reconnects = 0;
  for (;;) {
    const aDescriptorWrite w = aDescriptor_WriteBounded(connection->fd, data + done, length - done,
                                                        kMaxWriteAttempts - reconnects, kWriteRetryMs, true);
    done += w.written;
    if (done == length) return aErrNone;
    const bool reset = w.error == EPIPE || w.error == ECONNRESET || w.error == ENOTCONN;
    if (w.error != 0 && !reset) return aErrIO;
    if (w.stalled || ++reconnects >= kMaxWriteAttempts) {
      // Half a block on the wire would put the peer out of step with every later one.
      if (done > 0) r->reconnectOnUse = true;
      return aErrTimeout;
    }
    connection.reset();
    if (const aErr err = reconnect(r, seen, true); err != aErrNone) return err;
    connection = connection_of(r);
    if (!connection) return aErrConnection;
    seen = connection->generation;
    // What went out before the reset is lost with the old connection: the new peer gets the
    // whole block, never its tail alone.
    done = 0;
  }
}

aErr socket_write(const uint8_t* data, size_t length, void* reference) {
  auto* r = static_cast<SocketRecord*>(reference);
  if (!valid(r)) return aErrParam;
  ConnectionRef connection;
  uint64_t seen = 0;
  if (const aErr err = usable_connection(r, connection, seen); err != aErrNone) return err;
  return write_rest(r, std::move(connection), seen, data, length, 0);
}

// One send that does not wait. Whatever needs a wait or a connect (no room, no connection, a
// failed one) is left to socket_write, with none of the bytes sent.
aErr socket_try_write(const uint8_t* data, size_t length, void* reference) {
  auto* r = static_cast<SocketRecord*>(reference);
  if (!valid(r)) return aErrParam;
  if (r->reconnectOnUse.load()) return aErrNotReady;
  ConnectionRef connection = connection_of(r);
  if (!connection) return aErrNotReady;
  ssize_t n;
  do {
    n = send(connection->fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return length == 0 ? aErrNone : aErrNotReady;
  if (static_cast<size_t>(n) == length) return aErrNone;
  const uint64_t seen = connection->generation;
  return write_rest(r, std::move(connection), seen, data, length, static_cast<size_t>(n));
}

uint32_t socket_peer_closes(void* reference) {
  const auto* r = static_cast<const SocketRecord*>(reference);
  return valid(r) ? r->peerCloses.load() : 0;
}

aErr socket_put(const uint8_t* byte, void* reference) { return socket_write(byte, 1, reference); }

aErr socket_delete(void* reference) {
  auto* r = static_cast<SocketRecord*>(reference);
  if (!valid(r)) return aErrIO;
  drop_connection(r);
  r->flags = 0;
  r->validity = 0;
  delete r;
  return aErrNone;
}

}  // namespace

aErr aStream_CreateSocket(uint32_t address, uint16_t port, aStreamRef* stream) {
  if (stream == nullptr) return aErrParam;
  *stream = nullptr;
  auto* r = new (std::nothrow) SocketRecord;
  if (r == nullptr) return aErrResource;
  r->port = port;
  r->address.sin_family = AF_INET;
  r->address.sin_port = htons(port);
  r->address.sin_addr.s_addr = address;
  r->validity = kSocketValidity;
  aErr err;
  {
    std::lock_guard<std::mutex> hold(r->connectLock);
    err = connect_locked(r);
  }
  if (err == aErrNone) *stream = aStream_Create(socket_get, socket_put, socket_write, socket_delete, r);
  if (*stream != nullptr) {
    aStream_SetWait(*stream, socket_wait);
    aStream_SetTryWrite(*stream, socket_try_write);
    aStream_SetPeerCloses(*stream, socket_peer_closes);
    // Its read side is a plain record and one descriptor at a time: any thread may take it.
    aStream_SetAnyReader(*stream, true);
  }
  if (err != aErrNone || *stream == nullptr) {
    drop_connection(r);
    delete r;
    return aErrResource;
  }
  return aErrNone;
}
