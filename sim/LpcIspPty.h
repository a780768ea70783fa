#pragma once
// The simulated LPC ISP boot ROM on a pseudo-terminal: the host opens the slave's path as its
// serial port. One thread does all terminal work, paces slow answers and keeps up a chatter
// when told to; the destructor stops and joins it.
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "sim/LpcIspCore.h"
#include "sim/PseudoTerminal.h"

namespace lpcsim {

class LpcIspPty {
 public:
  // Throws std::runtime_error when no pseudo-terminal can be had.
  explicit LpcIspPty(const Options& options = {});
  ~LpcIspPty();
  LpcIspPty(const LpcIspPty&) = delete;
  LpcIspPty& operator=(const LpcIspPty&) = delete;

  const std::string& Path() const { return pty_.Path(); }
  // The rate the host last set on its end (38400 until it sets one), 0 for a rate not known.
  uint32_t HostSpeed() const { return pty_.HostSpeed(); }

  // Runs f(LpcIspCore&) under the stand-in's lock.
  template <class F>
  auto With(F f) {
    std::lock_guard<std::mutex> lock(lock_);
    return f(core_);
  }
  // True once nothing is left to send (chatter aside), waiting at most ms.
  bool WaitSent(int ms) const;
  // True once every byte the host has written is taken in by the core, waiting at most ms.
  bool WaitHeard(int ms) const;

 private:
  void run();
  void readHost();
  void writeHost();

  simpty::PseudoTerminal pty_{"LPC ISP ROM"};

  mutable std::mutex lock_;  // guards core_ and queue_
  LpcIspCore core_;
  std::deque<Output> queue_;
  int64_t nextByteMs_ = 0;  // when the next byte of a slow answer is due
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace lpcsim
