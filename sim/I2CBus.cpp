/*
 * Answers class 8 payloads of a simulated I2C bus and keeps what they leave behind: the pull-up
 * switch, the last transfer's speed, every even address written to and the bytes last written to
 * each. The parity of the address byte chooses the path: even means a write and odd means a read
 * of the device at the even address below it. Handle passes back a reply payload, or nullopt when
 * the payload's length fits no command.
 */
#include "sim/I2CBus.h"

#include <algorithm>

#include "tessaloom/common/aError.h"

namespace modulesim {
namespace {

// Every failure status is this bit ORed with an aErr code; zero means success.
constexpr uint8_t kFailed = 0x80;

uint8_t failure(aErr code) { return uint8_t(kFailed | code); }

}  // namespace

// Addresses never written to give an empty vector.
std::vector<uint8_t> I2CBus::Data(uint8_t busAddress) const {
  const auto it = data_.find(busAddress);
  return it == data_.end() ? std::vector<uint8_t>{} : it->second;
}

std::optional<Payload> I2CBus::Handle(const uint8_t* payload, size_t length,
                                      const std::function<bool(uint8_t)>& present) {
  if (length < 4 || payload[0] != kI2CClass) return std::nullopt;
  const uint8_t index = payload[1];
  const uint8_t address = payload[2];
  // The module has one bus, index 0.
  const uint8_t busStatus = index == 0 ? 0 : failure(aErrIndexRange);

  if (address == kPullupAddress) {
    if (length != 4) return std::nullopt;
    if (busStatus == 0) pullup_ = payload[3] != 0;
    return Payload{kI2CClass, index, address, payload[3], busStatus};
  }
  if (length < 5) return std::nullopt;
  const uint8_t count = payload[3];
  const uint8_t speed = payload[4];
  auto status = [&]() -> uint8_t {
    if (busStatus != 0) return busStatus;
    if (speed > kMaxSpeed) return failure(aErrParam);
    if (count > kMaxTransfer) return failure(aErrSize);
    if (!present(uint8_t(address & 0xFE))) return failure(aErrNotFound);
    return 0;
  };

  if (address % 2 == 0) {
    // The length has to match count only while count is within kMaxTransfer. A larger count still
    // gets a reply, which carries the aErrSize status from status(), and the address is still
    // recorded.
    if (length != size_t{5} + count && count <= kMaxTransfer) return std::nullopt;
    writes_.push_back(address);
    const uint8_t result = status();
    if (result == 0) {
      speed_ = speed;
      data_[address].assign(payload + 5, payload + length);
    }
    return Payload{kI2CClass, index, address, 0, result};
  }
  // kPullupAddress is odd, but it is caught above, so it never reaches this read path.
  if (length != 5) return std::nullopt;
  const uint8_t result = status();
  if (result != 0) return Payload{kI2CClass, index, address, 0, result};
  speed_ = speed;
  Payload reply{kI2CClass, index, address, count, 0};
  // A read at 0x51 returns what was written to 0x50. If 2 bytes are stored and count is 4, the
  // reply gives those 2 bytes then 0, 0. If 6 are stored, only the first 4 are returned.
  std::vector<uint8_t> stored = Data(uint8_t(address - 1));
  stored.resize(std::max<size_t>(stored.size(), count), 0);
  reply.insert(reply.end(), stored.begin(), stored.begin() + count);
  return reply;
}

}  // namespace modulesim
