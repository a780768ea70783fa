/*
 * Runs the scripted server. The constructor binds a loopback listener on a port the system picks
 * and starts an accept thread, and each accepted connection gets its own thread. That thread reads
 * the request head, records the target under the lock, asks the script for an answer, then sends
 * it whole, one byte at a time, or not at all. Every wait polls in 50 ms steps and checks stop_
 * again; the destructor sets stop_, joins the acceptor and then each connection thread, and only
 * then closes the listener.
 */
#include "support/HostileServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "tessaloom/unix/aDescriptor.h"

namespace {

constexpr int kStepMs = 50;             // how often a wait looks whether the server stops
// Once a request head grows this long, reading stops and the script is asked with what has
// arrived.
constexpr size_t kLongestRequest = 16384;

// A client that takes nothing for this long is given up, so that no connection outlives a test.
constexpr int kStalls = 100;

bool send_all(int fd, const char* data, size_t length) {
  const aDescriptorWrite w =
      aDescriptor_WriteBounded(fd, reinterpret_cast<const uint8_t*>(data), length, kStalls, kStepMs, true);
  // Succeeds only when every byte went out.
  return w.written == length;
}

}  // namespace

HostileServer::Answer HostileServer::Answer::Ok(std::string body, bool announced) {
  Answer a;
  a.head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n";
  // Without Content-Length, the body ends where the connection closes after serve returns.
  if (announced) a.head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  a.head += "\r\n";
  a.body = std::move(body);
  return a;
}

HostileServer::Answer HostileServer::Answer::Raw(const std::string& statusLine, const std::string& headers,
                                                 std::string body) {
  Answer a;
  a.head = statusLine + "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n";
  a.body = std::move(body);
  return a;
}

HostileServer::HostileServer(Script script) : script_(std::move(script)) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  // The zero port in the address asks the system for a free one, and getsockname reads back which.
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener_, 16) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
    if (listener_ >= 0) close(listener_);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

HostileServer::~HostileServer() {
  // stop_ must be set before the joins, since every loop here waits on it.
  stop_ = true;
  acceptor_.join();
  // The acceptor is joined first, so nothing adds to connections_ while it is read here.
  for (std::thread& t : connections_) t.join();
  close(listener_);
}

std::vector<std::string> HostileServer::Targets() const {
  std::lock_guard<std::mutex> hold(lock_);
  return targets_;
}

bool HostileServer::wait_readable(int fd, int ms) const {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) > 0;
}

void HostileServer::accept_loop() {
  while (!stop_) {
    if (!wait_readable(listener_, kStepMs)) continue;
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    // Only this thread adds to the list, and the destructor joins it before reading it.
    connections_.emplace_back([this, fd] {
      serve(fd);
      close(fd);
    });
  }
}

void HostileServer::serve(int fd) {
  std::string request;
  char buffer[2048];
  while (!stop_ && request.find("\r\n\r\n") == std::string::npos && request.size() < kLongestRequest) {
    if (!wait_readable(fd, kStepMs)) continue;
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    // A return of 0 means the client closed and a negative one an error; either ends the
    // connection without an answer.
    if (n <= 0) return;
    request.append(buffer, static_cast<size_t>(n));
  }
  if (stop_) return;
  const size_t space = request.find(' ');
  // The target is the text between the first and second spaces: "GET /cgi/u?op=hi&rv=2& HTTP/1.1"
  // gives "/cgi/u?op=hi&rv=2&". With no space at all, it is empty.
  const std::string target =
      space == std::string::npos ? std::string() : request.substr(space + 1, request.find(' ', space + 1) - space - 1);
  {
    std::lock_guard<std::mutex> hold(lock_);
    targets_.push_back(target);
  }
  // The script runs outside the lock, on this connection's thread.
  const Answer answer = script_(target);
  if (answer.silent) {
    // Until the client gives up (its end closes) or the server stops.
    while (!stop_) {
      // Anything the client sends is thrown away; only its close, an error or a stop ends the
      // wait.
      if (wait_readable(fd, kStepMs) && recv(fd, buffer, sizeof buffer, 0) <= 0) return;
    }
    return;
  }
  const std::string whole = answer.head + answer.body;
  if (answer.dripMs <= 0) {
    send_all(fd, whole.data(), whole.size());
    return;
  }
  for (const char c : whole) {
    if (!send_all(fd, &c, 1)) return;
    // Sleeping in steps of at most 50 ms lets a stop cut a long drip short: a dripMs of 120 sleeps
    // 50, 50, then 20.
    for (int waited = 0; waited < answer.dripMs && !stop_; waited += kStepMs)
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(kStepMs, answer.dripMs - waited)));
    if (stop_) return;
  }
}
