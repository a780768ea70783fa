#pragma once
// A simulated module on a serial line: a pseudo-terminal whose slave end the host opens as
// its port. Packets travel as COBS frames of address, length, payload and CRC-8, each
// followed by a zero byte. One thread does all terminal work; the destructor stops and joins.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sim/ModuleCore.h"
#include "sim/PseudoTerminal.h"

namespace modulesim {

class PtyModule {
 public:
  // Throws std::runtime_error when no pseudo-terminal can be had.
  explicit PtyModule(const ModuleIdentity& identity = {});
  ~PtyModule();
  PtyModule(const PtyModule&) = delete;
  PtyModule& operator=(const PtyModule&) = delete;

  // The slave's path, for the host to open.
  const std::string& Path() const { return pty_.Path(); }
  // The baud rate the host last set on its end (38400 until it sets one), or 0 when the
  // terminal reports a speed this module does not know.
  uint32_t HostSpeed() const { return pty_.HostSpeed(); }

  // Unguarded; use With while the module runs.
  ModuleCore& Core() { return core_; }
  // Runs f(ModuleCore&) under the module's lock.
  template <class F>
  auto With(F f) {
    std::lock_guard<std::mutex> lock(lock_);
    return f(core_);
  }

  // Frames from the host that were dropped: bad CRC, bad length, not COBS, too long.
  size_t BadFrames() const { return badFrames_.load(); }

  // Faults. Core output produced before the call goes out first.
  void InjectFrameBytes(const std::vector<uint8_t>& bytes);  // raw bytes onto the wire
  void CorruptNextFrameCrc();

 private:
  void run();
  void readHost();
  void takeFramesLocked();
  void frameLocked(std::vector<uint8_t> packet);
  void writeHost();

  simpty::PseudoTerminal pty_{"simulated module"};

  std::mutex lock_;  // guards core_, wire_, late_ and corruptNext_
  ModuleCore core_;
  std::vector<uint8_t> wire_;  // bytes not yet written to the terminal
  // Late output (see ModuleCore::TakeLateOutput): packets framed only once they are due.
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::vector<uint8_t>>> late_;
  bool corruptNext_ = false;

  std::vector<uint8_t> frame_;  // I/O thread only: encoded bytes of a frame still arriving
  bool frameOverflow_ = false;

  std::atomic<size_t> badFrames_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace modulesim
