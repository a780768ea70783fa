/*
 * Carries the serial download protocol over USB HID, built on hidapi. init() opens the device once
 * and leaves it open for later calls. writeData() sends one output report. readData() gathers
 * input reports into one reply, trimming report 3 so that report 4 follows at a fixed offset.
 * StatusWord() reads a little-endian word out of such a reply.
 */
#include "recovery/HID_SDPLoader.h"

#include <hidapi.h>

#include <algorithm>
#include <chrono>

#include "ui/Log.h"

namespace {

using Clock = std::chrono::steady_clock;

// However slowly reports trickle in, one read ends this long after its time-out would.
constexpr auto kReadGrace = std::chrono::milliseconds(50);

}  // namespace

HID_SDPLoader::HID_SDPLoader(uint16_t vendor, uint16_t product) : vendorId(vendor), productId(product) {}

// The handle is closed before hid_exit(), and hid_exit() runs only if hid_init() succeeded.
HID_SDPLoader::~HID_SDPLoader() {
  if (handle != nullptr) hid_close(handle);
  if (initialised) hid_exit();
}

// Repeated calls reuse the open handle. After a failed open, a retry opens again without calling
// hid_init() a second time.
bool HID_SDPLoader::init() {
  if (handle != nullptr) return true;
  if (!initialised) {
    if (hid_init() != 0) return false;
    initialised = true;
  }
  handle = hid_open(vendorId, productId, nullptr);
  Log::log(DEBUG_iMXSerial, "handle: %p\n", static_cast<void*>(handle));
  return handle != nullptr;
}

int64_t HID_SDPLoader::writeData(const std::vector<uint8_t>& packet) {
  // Returns -1 when there is no device or nothing to send; otherwise it returns hid_write's count
  // or error.
  if (handle == nullptr || packet.empty()) return -1;
  return hid_write(handle, packet.data(), packet.size());
}

// Reads until a read times out or fails, or until 16 reports. With timeoutMs 100 the deadline is
// 250 ms away, and each read waits at most 100 ms.
int64_t HID_SDPLoader::readData(std::vector<uint8_t>& reply, int timeoutMs) {
  if (handle == nullptr) return 0;
  if (timeoutMs < 0) timeoutMs = 0;
  // Each report may take the whole time-out; all of them together take at most twice that.
  const Clock::time_point deadline = Clock::now() + 2 * std::chrono::milliseconds(timeoutMs) + kReadGrace;
  int64_t appended = 0;
  uint8_t report[MAX_REPORT_SIZE];
  for (int reports = 0; reports < MAX_REPORTS_PER_READ; ++reports) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    const int wait = int(std::min<long long>(timeoutMs, left));
    const int n = hid_read_timeout(handle, report, sizeof report, wait);
    if (n <= 0) break;
    size_t keep = size_t(n);
    // Report 3 is cut to 5 bytes, so report 4's id is always at index 5.
    if (report[0] == 3 && keep > SECURITY_REPORT_SIZE) keep = SECURITY_REPORT_SIZE;
    reply.insert(reply.end(), report, report + keep);
    appended += int64_t(keep);
  }
  return appended;
}

// The word is ORed into value, so callers start from 0. With index 0, bytes 6 to 9 are read, low
// byte first.
bool HID_SDPLoader::StatusWord(const std::vector<uint8_t>& reply, uint32_t index, uint32_t& value) {
  // One answer exactly: report 3 with its word, then a whole report 4.
  if (reply.size() != REPLY_SIZE || index > 15) return false;
  if (reply[0] != 3 || reply[SECURITY_REPORT_SIZE] != 4) return false;
  const size_t at = index + SECURITY_REPORT_SIZE + 1;
  value |= uint32_t(reply[at]) | uint32_t(reply[at + 1]) << 8 | uint32_t(reply[at + 2]) << 16 |
           uint32_t(reply[at + 3]) << 24;
  return true;
}

bool HID_SDPLoader::getDataFromBuffer(const std::vector<uint8_t>& reply, uint32_t index, uint32_t& value) const {
  return StatusWord(reply, index, value);
}

int64_t HID_SDPLoader::wireLength(const std::vector<uint8_t>& packet) const { return int64_t(packet.size()); }
