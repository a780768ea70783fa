#pragma once
// A simulated module that carries raw packets over TCP (on 127.0.0.1 unless told), one host connection at a
// time; when the host goes away it waits for the next. One thread does all socket work; the
// destructor stops and joins it.
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "sim/ModuleCore.h"

namespace modulesim {

class TcpModule {
 public:
  enum class Segmenting {
    Normal,     // output goes out as soon as it exists
    OneByte,    // one byte per send, with a short pause after each
    Coalesced,  // output gathered for a while and sent in one write
  };

  // port 0 picks a free one; listenAddress is an IPv4 address in network order (127.0.0.1 by
  // default). Throws std::runtime_error when it cannot listen.
  explicit TcpModule(const ModuleIdentity& identity = {}, uint16_t port = 0,
                     uint32_t listenAddress = htonl(INADDR_LOOPBACK));
  ~TcpModule();
  TcpModule(const TcpModule&) = delete;
  TcpModule& operator=(const TcpModule&) = delete;

  uint16_t Port() const { return port_; }

  // Unguarded; use With while the module runs.
  ModuleCore& Core() { return core_; }
  // Runs f(ModuleCore&) under the module's lock.
  template <class F>
  auto With(F f) {
    std::lock_guard<std::mutex> lock(lock_);
    return f(core_);
  }

  size_t Connections() const { return connections_.load(); }
  // Times the module dropped the host and left its port because its loader or new firmware
  // was starting (see ModuleCore::TakeLinkRestart).
  size_t Restarts() const { return restarts_.load(); }
  bool Connected() const { return connected_.load(); }

  // Faults. The connection calls return once the socket work is done.
  void SetSegmenting(Segmenting mode) { segmenting_.store(mode); }
  void StopReading(bool on) { stopReading_.store(on); }
  // True once the connection's thread waits without reading: from then on nothing the host
  // sends is taken until StopReading(false).
  bool ReadingStopped() const { return readingStopped_.load(); }
  void ResetConnection();  // close with SO_LINGER 0
  void CloseConnection();  // orderly close
  // Closes the connection and the listener, refuses connections for ms milliseconds, then
  // listens on the same port again.
  void Vanish(int ms);

 private:
  enum class Action { None, Reset, Close, Vanish };

  void run();
  void perform(Action action, int vanishMs = 0);
  bool handleAction();
  void serve();
  bool readHost();
  bool writeHost();
  void dropConnection(bool reset);
  bool listenAgain();
  void restart();

  uint32_t listenAddress_;
  uint16_t port_ = 0;
  int listener_ = -1;
  int connection_ = -1;

  std::mutex lock_;  // guards core_
  ModuleCore core_;
  // I/O thread only.
  std::vector<uint8_t> unsent_;
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::vector<uint8_t>>> late_;
  std::optional<LinkRestart> restart_;
  bool coalescing_ = false;
  std::chrono::steady_clock::time_point coalescingSince_;

  std::mutex actionLock_;
  std::condition_variable actionDone_;
  Action action_ = Action::None;
  int vanishMs_ = 0;

  std::atomic<Segmenting> segmenting_{Segmenting::Normal};
  std::atomic<bool> stopReading_{false};
  std::atomic<bool> readingStopped_{false};
  std::atomic<size_t> connections_{0};
  std::atomic<size_t> restarts_{0};
  std::atomic<bool> connected_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace modulesim
