#pragma once
// The serial download protocol over USB HID: commands and data as output reports 1 and 2, the
// security-mode word as input report 3 and the status as input report 4.
#include <cstdint>
#include <vector>

#include "recovery/SDPLoader_Interface.h"

typedef struct hid_device_ hid_device;

class HID_SDPLoader : public SDPLoader_Interface {
 public:
  static constexpr uint16_t IMX_VENDOR_ID = 0x1FC9;
  static constexpr uint16_t IMX_PRODUCT_ID = 0x0130;
  static constexpr size_t MAX_REPORT_SIZE = 65;
  static constexpr size_t SECURITY_REPORT_SIZE = 5;
  // Report 3 and a whole report 4.
  static constexpr size_t REPLY_SIZE = SECURITY_REPORT_SIZE + MAX_REPORT_SIZE;
  // A device that keeps sending reports is not read beyond this many in one call.
  static constexpr int MAX_REPORTS_PER_READ = 16;

  HID_SDPLoader(uint16_t vendorId, uint16_t productId);
  ~HID_SDPLoader() override;
  HID_SDPLoader(const HID_SDPLoader&) = delete;
  HID_SDPLoader& operator=(const HID_SDPLoader&) = delete;

  bool init() override;
  int64_t writeData(const std::vector<uint8_t>& packet) override;
  int64_t readData(std::vector<uint8_t>& reply, int timeoutMs) override;
  bool getDataFromBuffer(const std::vector<uint8_t>& reply, uint32_t index, uint32_t& value) const override;
  int64_t wireLength(const std::vector<uint8_t>& packet) const override;

  // The same as getDataFromBuffer, for callers without a device.
  static bool StatusWord(const std::vector<uint8_t>& reply, uint32_t index, uint32_t& value);

 private:
  hid_device* handle = nullptr;
  uint16_t vendorId;
  uint16_t productId;
  bool initialised = false;
};
