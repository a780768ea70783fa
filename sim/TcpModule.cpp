/*
 * Runs one background thread that owns every socket. It listens, accepts one host at a time, feeds
 * received bytes to the ModuleCore under lock_, and writes core output back immediately, after a
 * delay, a byte at a time or coalesced. Public fault calls post an Action through actionLock_ and
 * wait until the thread has handled it. When the core reports a link restart, the thread flushes
 * pending output, closes listener and connection, stays away, then listens again on the same port.
 * Every dropped connection clears pending output and resets the core's link.
 */
#include "sim/TcpModule.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace modulesim {
namespace {

using Clock = std::chrono::steady_clock;

// Poll timeout and sleep step of the thread, which bounds how late it notices stop_, a posted
// action or new core output.
constexpr int kPollMs = 10;
constexpr auto kCoalesceWindow = std::chrono::milliseconds(20);
constexpr useconds_t kOneBytePauseUs = 1000;
// Bound on each of the two waits in perform, so a caller cannot block indefinitely on a stuck
// thread.
constexpr auto kActionLimit = std::chrono::seconds(5);

// A listening socket on address:port (network order), or -1. SO_REUSEADDR lets a vanished module listen on
// its old port while the last connection sits in TIME_WAIT.
int open_listener(uint32_t listenAddress, uint16_t port, uint16_t* bound) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = listenAddress;
  address.sin_port = htons(port);
  socklen_t size = sizeof address;
  // Backlog of 4. getsockname reads back the port actually bound, which is how port 0 turns into a
  // real port.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    close(fd);
    return -1;
  }
  *bound = ntohs(address.sin_port);
  return fd;
}

// Sleeps up to ms in short steps; false once stop is set.
bool pause_unless(const std::atomic<bool>& stop, int ms) {
  // Checks stop every kPollMs, so the pause can run up to one step past ms.
  const auto until = Clock::now() + std::chrono::milliseconds(ms);
  while (!stop.load()) {
    if (Clock::now() >= until) return true;
    usleep(kPollMs * 1000);
  }
  return false;
}

}  // namespace

TcpModule::TcpModule(const ModuleIdentity& identity, uint16_t port, uint32_t listenAddress)
    : listenAddress_(listenAddress), core_(identity) {
  // port_ gets the bound port, so listenAgain later reopens that same port even when 0 was asked
  // for.
  listener_ = open_listener(listenAddress_, port, &port_);
  if (listener_ < 0) throw std::runtime_error("cannot listen on port " + std::to_string(port));
  // Started last, once the listener exists and the constructor can no longer throw.
  thread_ = std::thread([this] { run(); });
}

TcpModule::~TcpModule() {
  // The thread is stopped and joined before its sockets are closed here, so no two threads touch
  // them at once.
  stop_.store(true);
  thread_.join();
  dropConnection(false);
  if (listener_ >= 0) close(listener_);
}

void TcpModule::ResetConnection() { perform(Action::Reset); }
void TcpModule::CloseConnection() { perform(Action::Close); }
void TcpModule::Vanish(int ms) { perform(Action::Vanish, ms); }

// The first wait lets an action already posted by another caller finish; after kActionLimit the
// new action is posted regardless. The second wait returns once handleAction has set action_ back
// to None.
void TcpModule::perform(Action action, int vanishMs) {
  std::unique_lock<std::mutex> lock(actionLock_);
  actionDone_.wait_for(lock, kActionLimit, [&] { return action_ == Action::None; });
  action_ = action;
  vanishMs_ = vanishMs;
  actionDone_.wait_for(lock, kActionLimit, [&] { return action_ == Action::None; });
}

void TcpModule::run() {
  // Each turn takes the first that applies: a posted action, reopening a closed listener, serving
  // the connection, accepting a new host.
  while (!stop_.load()) {
    if (handleAction()) continue;
    if (listener_ < 0) {
      // The listener is gone after a Vanish or a restart; opening is retried every kPollMs until
      // the port is free.
      if (!listenAgain()) pause_unless(stop_, kPollMs);
      continue;
    }
    if (connection_ >= 0) {
      serve();
      continue;
    }
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, kPollMs) <= 0) continue;
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) continue;
    const int on = 1;
    // Turns off Nagle's delay so how bytes are split into segments is left to writeHost and the
    // Segmenting mode.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    connection_ = fd;
    connections_.fetch_add(1);
    connected_.store(true);
  }
}

bool TcpModule::handleAction() {
  int vanishMs = 0;
  {
    std::lock_guard<std::mutex> lock(actionLock_);
    if (action_ == Action::None) return false;
    // Runs under actionLock_; only Reset closes with SO_LINGER 0, Close and Vanish close in order.
    dropConnection(action_ == Action::Reset);
    if (action_ == Action::Vanish) {
      // With the listener closed, run reopens it through listenAgain once the pause below has
      // passed.
      if (listener_ >= 0) close(listener_);
      listener_ = -1;
      vanishMs = vanishMs_;
    }
    action_ = Action::None;
  }
  // The waiting caller is woken before the vanish pause, so Vanish returns while the port is still
  // refusing connections.
  actionDone_.notify_all();
  if (vanishMs > 0) pause_unless(stop_, vanishMs);
  return true;
}

bool TcpModule::listenAgain() {
  uint16_t bound = 0;
  listener_ = open_listener(listenAddress_, port_, &bound);
  return listener_ >= 0;
}

void TcpModule::serve() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    // Core output is moved out under lock_, since other threads reach the core through With.
    const auto output = core_.TakeOutput();
    unsent_.insert(unsent_.end(), output.begin(), output.end());
    for (auto& [ms, packet] : core_.TakeLateOutput())
      late_.emplace_back(Clock::now() + std::chrono::milliseconds(ms), std::move(packet));
  }
  // Delayed packets whose time has come join unsent_ in list order; the rest wait for a later
  // turn.
  for (auto it = late_.begin(); it != late_.end();) {
    if (Clock::now() < it->first) {
      ++it;
      continue;
    }
    unsent_.insert(unsent_.end(), it->second.begin(), it->second.end());
    it = late_.erase(it);
  }
  // Checked after this turn's output has been collected, so the reply that triggered the restart
  // is flushed by restart().
  if (restart_) {
    restart();
    return;
  }
  bool due = !unsent_.empty();
  if (due && segmenting_.load() == Segmenting::Coalesced) {
    // The window opens with the first byte waiting; whatever comes within it goes out together.
    if (!coalescing_) {
      coalescing_ = true;
      coalescingSince_ = Clock::now();
    }
    // For example, bytes waiting at 0 ms and 15 ms both go out in one write once 20 ms have passed
    // since the first.
    due = Clock::now() - coalescingSince_ >= kCoalesceWindow;
  }
  const bool stopped = stopReading_.load();
  // Published only here, just before the poll, so ReadingStopped turns true once the thread really
  // waits without POLLIN.
  readingStopped_.store(stopped);
  // With no events requested, poll still reports POLLERR and POLLHUP, so a closing host is noticed
  // even while reading is stopped.
  pollfd p{connection_, short(stopped ? 0 : POLLIN), 0};
  if (due) p.events |= POLLOUT;
  if (poll(&p, 1, kPollMs) <= 0) return;
  if ((p.revents & (POLLERR | POLLHUP)) != 0) {
    // A host that closes with a reset may have sent its last packets just before: they are still
    // the host's, and are taken before the connection goes.
    for (short events = p.revents; (events & POLLIN) != 0 && readHost();) {
      pollfd more{connection_, POLLIN, 0};
      events = poll(&more, 1, 0) > 0 ? more.revents : 0;
    }
    dropConnection(false);
    return;
  }
  if ((p.revents & POLLIN) != 0 && !readHost()) return;
  // The window closes only when everything went out; a partial write leaves it open and already
  // past due, so the rest is sent at the next POLLOUT.
  if ((p.revents & POLLOUT) != 0 && writeHost() && unsent_.empty()) coalescing_ = false;
}

bool TcpModule::readHost() {
  uint8_t buffer[4096];
  const ssize_t n = recv(connection_, buffer, sizeof buffer, 0);
  // No data yet is not a failure; recv returning 0 means the host closed in order.
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
  if (n <= 0) {
    dropConnection(false);
    return false;
  }
  std::lock_guard<std::mutex> lock(lock_);
  core_.Receive(buffer, static_cast<size_t>(n));
  // Only recorded here; the next serve collects the core's last output and then calls restart().
  if (auto restart = core_.TakeLinkRestart()) {
    restart_ = restart;
    core_.GoDown();
  }
  return true;
}

// The module goes the way a restarting one does: what it answered last (a LOAD reply) still
// reaches the host, then the connection closes and the port refuses connections for a while.
void TcpModule::restart() {
  // Copied out before restart_ is cleared, which also keeps serve from calling this again.
  const int away = restart_->awayMs;
  const bool reset = restart_->reset;
  restart_.reset();
  restarts_.fetch_add(1);
  // At most 100 polls of up to kPollMs each, about a second, to get the last output to the host.
  for (int tries = 0; tries < 100 && !unsent_.empty() && connection_ >= 0; ++tries) {
    pollfd p{connection_, POLLOUT, 0};
    if (poll(&p, 1, kPollMs) > 0 && !writeHost()) break;
  }
  // The port closes first, so a host that sees the connection end cannot reach the old listener.
  if (listener_ >= 0) close(listener_);
  listener_ = -1;
  dropConnection(reset);
  // After the pause run finds listener_ below 0 and reopens the same port.
  pause_unless(stop_, away);
}

bool TcpModule::writeHost() {
  size_t sent = 0;
  const bool oneByte = segmenting_.load() == Segmenting::OneByte;
  while (sent < unsent_.size()) {
    // In OneByte mode every send carries one byte and is followed by a 1 ms pause, so 10 bytes
    // take at least 10 ms.
    const size_t chunk = oneByte ? 1 : unsent_.size() - sent;
    const ssize_t n = send(connection_, unsent_.data() + sent, chunk, MSG_NOSIGNAL);
    if (n < 0) {
      // A full socket buffer stops the loop; what was sent is erased below and the rest waits for
      // the next POLLOUT.
      if (errno == EAGAIN || errno == EINTR) break;
      dropConnection(false);
      return false;
    }
    sent += static_cast<size_t>(n);
    if (oneByte) usleep(kOneBytePauseUs);
  }
  // Returns false only when the connection was dropped on a send error.
  unsent_.erase(unsent_.begin(), unsent_.begin() + static_cast<std::ptrdiff_t>(sent));
  return true;
}

void TcpModule::dropConnection(bool reset) {
  if (connection_ < 0) return;
  if (reset) {
    // Linger on with a zero timeout makes close abort the connection with a reset.
    const linger abort{1, 0};
    setsockopt(connection_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }
  close(connection_);
  connection_ = -1;
  connected_.store(false);
  // Per-connection state is cleared so nothing queued for one host reaches the next.
  unsent_.clear();
  late_.clear();
  coalescing_ = false;
  std::lock_guard<std::mutex> lock(lock_);
  // Takes lock_ last; callers must not hold it already, since std::mutex is not recursive.
  core_.ResetLink();
}

}  // namespace modulesim
