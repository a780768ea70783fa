#include "support/LoopbackServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace {

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Linger on with zero seconds makes close discard unsent data and send RST instead of FIN, so the
// peer sees a connection reset.
void reset_close(int fd) {
  const linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

}  // namespace

LoopbackServer::LoopbackServer(Mode mode, int receiveBuffer) : mode_(mode), receiveBuffer_(receiveBuffer) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Set on the listener before listen, so that accepted connections inherit the receive buffer
  // size.
  if (receiveBuffer_ > 0) setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer_, sizeof receiveBuffer_);
  // Port 0 lets the kernel pick a free port; getsockname below reads back which one.
  sockaddr_in a = loopback(0);
  if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener_, 8) != 0)
    throw std::runtime_error("listen");
  socklen_t len = sizeof a;
  getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { run(); });
}

LoopbackServer::~LoopbackServer() {
  stop_ = true;
  thread_.join();
  for (int fd : open_) close(fd);
  close(listener_);
}

std::string LoopbackServer::Received() const {
  std::lock_guard<std::mutex> hold(lock_);
  return received_;
}

void LoopbackServer::ResetConnections() {
  // Done by the server thread, which owns the descriptors; wait (bounded) until it has.
  resetRequested_ = true;
  // Checks every 2 ms for at most 500 turns, about one second; the thread clears the flag after
  // closing the descriptors.
  for (int i = 0; i < 500 && resetRequested_; ++i) usleep(2000);
}

bool LoopbackServer::Send(const std::string& bytes) {
  std::lock_guard<std::mutex> hold(lock_);
  bool whole = !open_.empty();
  for (int fd : open_)
    whole = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size()) && whole;
  return whole;
}

void LoopbackServer::run() {
  while (!stop_) {
    if (resetRequested_) {
      std::lock_guard<std::mutex> hold(lock_);
      for (int fd : open_) reset_close(fd);
      open_.clear();
      resetRequested_ = false;
    }
    std::vector<pollfd> fds{{listener_, POLLIN, 0}};
    {
      std::lock_guard<std::mutex> hold(lock_);
      // Stall connections are never polled, so whatever their peers write stays unread.
      if (mode_ == Mode::Echo || mode_ == Mode::Record)
        for (int fd : open_) fds.push_back({fd, POLLIN, 0});
    }
    if (poll(fds.data(), fds.size(), 20) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        switch (mode_) {
          case Mode::CloseAtOnce: close(fd); break;
          case Mode::Reset: reset_close(fd); break;
          default: {
            std::lock_guard<std::mutex> hold(lock_);
            open_.push_back(fd);
          }
        }
        ++accepted_;
      }
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buffer[65536];
      const ssize_t n = recv(fds[i].fd, buffer, sizeof buffer, 0);
      std::lock_guard<std::mutex> hold(lock_);
      // Zero is an orderly close by the peer and negative an error; either way the descriptor
      // leaves open_ and is closed.
      if (n <= 0) {
        std::erase(open_, fds[i].fd);
        close(fds[i].fd);
        continue;
      }
      if (mode_ == Mode::Echo) {
        if (send(fds[i].fd, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) < 0) continue;
      } else {
        received_.append(buffer, static_cast<size_t>(n));
      }
    }
  }
}

// Binds port 0 to learn a port the kernel found free, then closes the socket so that nothing
// listens there.
uint16_t UnusedLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(0);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

UnansweredListener::UnansweredListener() {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  // A backlog of 0 holds one connection that nobody accepts; the queue is then full.
  if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener_, 0) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(listener_);
    throw std::runtime_error("listen");
  }
  port_ = ntohs(a.sin_port);
  filler_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // A non-blocking connect returns at once; writability plus SO_ERROR 0 below show the handshake
  // finished, leaving this connection in the queue.
  connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  pollfd p{filler_, POLLOUT, 0};
  int error = -1;
  socklen_t size = sizeof error;
  if (poll(&p, 1, 5000) != 1 || getsockopt(filler_, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
    close(filler_);
    close(listener_);
    throw std::runtime_error("cannot fill the accept queue");
  }
}

UnansweredListener::~UnansweredListener() {
  close(filler_);
  close(listener_);
}
