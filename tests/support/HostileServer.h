#pragma once
// An HTTP server on 127.0.0.1 that answers each request with exactly the bytes a test scripts:
// any status line (malformed too), any headers, any body, at any pace or not at all. It plays
// the broken and hostile update servers no HTTP library would let one write. Each connection
// gets one answer and is closed; the destructor stops everything within a fraction of a second.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class HostileServer {
 public:
  struct Answer {
    std::string head;  // status line and headers, with the empty line that ends them
    std::string body;
    int dripMs = 0;       // one byte of head and body every dripMs milliseconds
    bool silent = false;  // read the request, then say nothing until the client goes

    // A 200 answer with its length announced (or, without, ended by closing).
    static Answer Ok(std::string body, bool announced = true);
    // A head written out as given ("HTTP/1.1 404 Not Found"), then headers, then the body.
    static Answer Raw(const std::string& statusLine, const std::string& headers, std::string body);
  };
  // Called on the connection's thread with the request target ("/cgi/u?op=hi&rv=2&").
  using Script = std::function<Answer(const std::string& target)>;

  explicit HostileServer(Script script);
  ~HostileServer();
  HostileServer(const HostileServer&) = delete;
  HostileServer& operator=(const HostileServer&) = delete;

  uint16_t Port() const { return port_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/cgi/u"; }
  std::vector<std::string> Targets() const;

 private:
  void accept_loop();
  void serve(int fd);
  bool wait_readable(int fd, int ms) const;

  Script script_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex lock_;
  std::vector<std::string> targets_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};
