#pragma once
// A simulated i.MX boot ROM on a serial line: a pseudo-terminal whose slave end the host opens
// as its port. Commands arrive as 16 bytes, data behind a write-file command as it is; each
// answer goes out as the security-mode word and then the payload. One thread does all
// terminal work; the destructor stops and joins it.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/SdpRom.h"
#include "sim/PseudoTerminal.h"

namespace imxsim {

// How the line between the host and the ROM behaves.
struct SerialLineOptions {
  // 0: the host's bytes reach the ROM as fast as it writes them. Otherwise the ROM takes them
  // no faster than a line at this many bit/s carries them, 10 bits a byte, as a real UART does;
  // what the host wrote waits in the terminal meanwhile.
  uint32_t bitsPerSecond = 0;
  // The ROM stops taking bytes once it has taken this many (a far end that stops reading): the
  // terminal fills and the host's writes find no room.
  size_t stopReadingAfter = SIZE_MAX;
};

class ImxPtyRom {
 public:
  // Throws std::runtime_error when no pseudo-terminal can be had.
  explicit ImxPtyRom(const SdpRomOptions& options, const SerialLineOptions& line = {});
  ~ImxPtyRom();
  ImxPtyRom(const ImxPtyRom&) = delete;
  ImxPtyRom& operator=(const ImxPtyRom&) = delete;

  const std::string& Path() const { return pty_.Path(); }
  // The speed the host last set on its end, 0 for one this ROM does not know.
  uint32_t HostSpeed() const { return pty_.HostSpeed(); }
  // The speed the host's end was set to when the ROM last took bytes from it (0 before any):
  // what the host talked at, even once it has put its terminal's own settings back.
  uint32_t SpeedOfLastBytes() const { return speedOfLastBytes_.load(); }

  template <class F>
  auto With(F f) {
    std::lock_guard<std::mutex> lock(lock_);
    return f(rom_);
  }
  // Raw bytes onto the line, as if left over from earlier.
  void InjectBytes(const std::vector<uint8_t>& bytes);
  // Bytes of answers or injections not yet handed to the terminal; once 0, the host can read
  // them all.
  size_t PendingOutput() const;
  // Every byte the host sent.
  std::vector<uint8_t> Received() const;

 private:
  void run();
  // How many of the host's bytes the line has carried by now, at most `wanted`; 0 while the
  // next byte is still on its way. The line's state belongs to the thread.
  size_t lineAllowance(size_t wanted);
  void lineTook(size_t taken);

  const SerialLineOptions line_;
  std::chrono::steady_clock::time_point lineAt_;  // the line has carried the host's bytes up to here
  bool lineIdle_ = true;
  size_t taken_ = 0;  // bytes taken from the host
  simpty::PseudoTerminal pty_{"i.MX serial ROM"};

  mutable std::mutex lock_;  // guards rom_, wire_ and received_
  SdpRom rom_;
  std::vector<uint8_t> wire_;
  std::vector<uint8_t> received_;

  std::atomic<uint32_t> speedOfLastBytes_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace imxsim
