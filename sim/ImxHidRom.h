#pragma once
// A simulated i.MX boot ROM on USB HID, as a hidraw node in the umockdev testbed of a
// UsbModuleBed: hidapi finds it by vendor 0x1FC9 and product 0x0130, writes commands and data
// as output reports 1 and 2 and reads each answer as input report 3 (5 bytes) and input report
// 4 (65 bytes). umockdev calls in on its own thread; everything is guarded by one lock.
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "sim/SdpRom.h"
#include "sim/UsbModuleBed.h"

typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;

namespace imxsim {

constexpr uint16_t kImxVendorId = 0x1FC9;
constexpr uint16_t kImxProductId = 0x0130;
constexpr size_t kStatusReportSize = 65;
constexpr size_t kSecurityReportSize = 5;
constexpr uint8_t kCommandReport = 1;
constexpr uint8_t kDataReport = 2;
constexpr size_t kMaxDataReport = 1024;  // data bytes in one report 2

class ImxHidRom {
 public:
  // Puts the node into the bed's testbed.
  ImxHidRom(modulesim::UsbModuleBed& bed, const SdpRomOptions& options);
  ~ImxHidRom();
  ImxHidRom(const ImxHidRom&) = delete;
  ImxHidRom& operator=(const ImxHidRom&) = delete;

  static constexpr const char* kNode = "/dev/hidraw0";

  // Runs f(SdpRom&) under the lock.
  template <class F>
  auto With(F f) {
    std::lock_guard<std::mutex> lock(lock_);
    return f(rom_);
  }
  // Queues an input report as if left over from earlier.
  void InjectReport(const std::vector<uint8_t>& report);
  // Every output report the host wrote, whole, in order.
  std::vector<std::vector<uint8_t>> Written() const;
  // Output reports of another number, or of a length their number does not take (report 1:
  // 17 bytes; report 2: 2 to 1025), refused with a failed write. Malformed commands inside
  // well-formed reports are the ROM's to count.
  size_t MalformedReports() const;

 private:
  static int onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self);
  static int onRead(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self);
  static int onWrite(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self);
  void ioctl(UMockdevIoctlClient* client);
  void read(UMockdevIoctlClient* client);
  void write(UMockdevIoctlClient* client);
  void queueRepliesLocked();
  void signalLocked();

  UMockdevIoctlBase* handler_ = nullptr;
  int master_ = -1;  // the testbed's pseudo-terminal behind the node: only its readiness is used
  int slave_ = -1;

  mutable std::mutex lock_;
  SdpRom rom_;
  std::deque<std::vector<uint8_t>> input_;
  std::vector<std::vector<uint8_t>> written_;
  size_t malformedReports_ = 0;
};

}  // namespace imxsim
