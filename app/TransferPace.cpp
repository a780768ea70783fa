/*
 * Keeps the first and latest byte counts of a transfer and turns the bytes moved between them into
 * a rate and a time left, measured from the start sample rather than from recent samples. Sample
 * must come before Text has anything to show.
 */
#include "app/TransferPace.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>

void TransferPace::Sample(uint64_t done, uint64_t total, uint64_t nowMs) {
  // A first call, a changed total, or done falling back to 0 makes this sample the new start
  // point.
  if (!started_ || total != total_ || (done == 0 && done_ != 0)) {
    started_ = true;
    total_ = total;
    startMs_ = nowMs;
    startDone_ = done;
  }
  done_ = done;
  nowMs_ = nowMs;
}

std::string TransferPace::Text() const {
  if (!started_ || nowMs_ < startMs_ + kSettleMs || done_ <= startDone_) return "";
  const double rate = static_cast<double>(done_ - startDone_) * 1000.0 / static_cast<double>(nowMs_ - startMs_);
  // For example, 482000 bytes in 10000 ms gives a rate of 48200 B/s; 674800 bytes left then gives
  // 14 s, so the text reads "48.2 KB/s, 0:14 left".
  const uint64_t left = done_ >= total_ ? 0 : static_cast<uint64_t>(std::ceil(static_cast<double>(total_ - done_) / rate));
  return Rate(rate) + ", " + Duration(left) + " left";
}

std::string TransferPace::Rate(double bytesPerSecond) {
  char text[32];
  if (bytesPerSecond < 1000.0)
    std::snprintf(text, sizeof text, "%.0f B/s", bytesPerSecond);
  else if (bytesPerSecond < 1000.0 * 1000.0)
    std::snprintf(text, sizeof text, "%.1f KB/s", bytesPerSecond / 1000.0);
  else
    std::snprintf(text, sizeof text, "%.1f MB/s", bytesPerSecond / (1000.0 * 1000.0));
  return text;
}

std::string TransferPace::Duration(uint64_t seconds) {
  char text[32];
  // From one hour up the text gains an hours field, and minutes wrap at 60.
  if (seconds >= 3600)
    std::snprintf(text, sizeof text, "%" PRIu64 ":%02" PRIu64 ":%02" PRIu64, seconds / 3600, seconds / 60 % 60,
                  seconds % 60);
  else
    std::snprintf(text, sizeof text, "%" PRIu64 ":%02" PRIu64, seconds / 60, seconds % 60);
  return text;
}
