#pragma once
// A simulated i.MX boot ROM on a serial line: a pseudo-terminal whose slave end the host opens
// as its port. Commands arrive as 16 bytes, data behind a write-file command as it is; each
// answer goes out as the security-mode word and then the payload. One thread does all
// terminal work; the destructor stops and joins it.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/SdpRom.h"

namespace imxsim {

class ImxPtyRom {
 public:
  // Throws std::runtime_error when no pseudo-terminal can be had.
  explicit ImxPtyRom(const SdpRomOptions& options);
  ~ImxPtyRom();
  ImxPtyRom(const ImxPtyRom&) = delete;
  ImxPtyRom& operator=(const ImxPtyRom&) = delete;

  const std::string& Path() const { return path_; }
  // The speed the host last set on its end, 0 for one this ROM does not know.
  uint32_t HostSpeed() const;

  template <class F>
  auto With(F f) {
    std::lock_guard<std::mutex> lock(lock_);
    return f(rom_);
  }
  // Raw bytes onto the line, as if left over from earlier.
  void InjectBytes(const std::vector<uint8_t>& bytes);
  // Every byte the host sent.
  std::vector<uint8_t> Received() const;

 private:
  void run();

  std::string path_;
  int master_ = -1;
  int slave_ = -1;  // held open so reads on the master do not fail while no host has the port

  mutable std::mutex lock_;  // guards rom_, wire_ and received_
  SdpRom rom_;
  std::vector<uint8_t> wire_;
  std::vector<uint8_t> received_;

  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace imxsim
