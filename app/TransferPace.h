#pragma once
// How fast a transfer moves and how long it has left, from the bytes it has moved so far: what a
// progress line adds once there is enough to go on ("48.2 KB/s, 0:14 left").
#include <cstdint>
#include <string>

class TransferPace {
 public:
  // Bytes moved of the total, at nowMs on any clock that does not go back. A new total, or a
  // transfer that starts again from 0, starts the estimate afresh.
  void Sample(uint64_t done, uint64_t total, uint64_t nowMs);
  // Empty until the transfer has run for a second with bytes moved.
  std::string Text() const;

  // The texts the line is made of: "850 B/s", "48.2 KB/s", "1.4 MB/s"; "0:14", "1:02:03".
  static std::string Rate(double bytesPerSecond);
  static std::string Duration(uint64_t seconds);

 private:
  static constexpr uint64_t kSettleMs = 1000;
  uint64_t total_ = 0;
  uint64_t done_ = 0;
  uint64_t startMs_ = 0;
  uint64_t startDone_ = 0;
  uint64_t nowMs_ = 0;
  bool started_ = false;
};
