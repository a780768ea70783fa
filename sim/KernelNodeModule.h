#pragma once
// A simulated module behind the optional kernel driver's node: raw packets (address, length,
// payload) on a pseudo-terminal whose slave is the node the host opens. The terminal is raw
// and a read with nothing to return comes back with 0 after a short wait, as the driver's
// read does. One thread does all terminal work; the destructor stops and joins it.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "sim/ModuleCore.h"

namespace modulesim {

class KernelNodeModule {
 public:
  // master is the pseudo-terminal's master, owned by the caller and open for this object's
  // lifetime; slavePath is opened once and held, so the master never reads EIO while no host
  // has the node open. Throws std::runtime_error when the terminal cannot be set up.
  KernelNodeModule(int master, const std::string& slavePath, const ModuleIdentity& identity);
  ~KernelNodeModule();
  KernelNodeModule(const KernelNodeModule&) = delete;
  KernelNodeModule& operator=(const KernelNodeModule&) = delete;

  template <class F>
  auto With(F f) {
    std::lock_guard<std::mutex> lock(lock_);
    return f(core_);
  }

 private:
  void run();

  int master_;
  int slave_ = -1;
  std::mutex lock_;  // guards core_
  ModuleCore core_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace modulesim
