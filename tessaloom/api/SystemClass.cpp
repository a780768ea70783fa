/*
 * Implements the SystemClass reads and writes that need more than one EntityClass call. Signed
 * readings are taken as raw 32-bit values. The input-power behaviour is a list of 32-bit words
 * packed four bytes each into option 31. The name is raw bytes in option 32.
 */
#include "tessaloom/api/SystemClass.h"

#include <vector>

namespace Marlovex {
namespace Tessaloom {

aErr SystemClass::getMaximumTemperature(int32_t* value) { return getSigned(23, value); }
aErr SystemClass::getUnregulatedVoltage(int32_t* value) { return getSigned(25, value); }
aErr SystemClass::getUnregulatedCurrent(int32_t* value) { return getSigned(26, value); }
aErr SystemClass::getTemperature(int32_t* value) { return getSigned(27, value); }
aErr SystemClass::getMinimumTemperature(int32_t* value) { return getSigned(28, value); }

aErr SystemClass::getSigned(uint8_t option, int32_t* value) {
  if (value == nullptr) return aErrParam;
  uint32_t raw = 0;
  const aErr err = getUEI32(option, &raw);
  // A stale reading still carries a value, so it is passed on together with aErrStreamStale; other
  // errors leave *value alone.
  if (err == aErrNone || err == aErrStreamStale) *value = static_cast<int32_t>(raw);
  return err;
}

aErr SystemClass::setInputPowerBehaviorConfig(const uint32_t* words, size_t count) {
  if (count > 0 && words == nullptr) return aErrParam;
  // Each word becomes four bytes; a count of 0 sends an empty value.
  std::vector<uint8_t> bytes(count * 4);
  for (size_t i = 0; i < count; ++i) aUEI_StoreInt(bytes.data() + 4 * i, words[i]);
  return setUEIBytes(31, bytes.data(), bytes.size());
}

aErr SystemClass::getInputPowerBehaviorConfig(uint32_t* words, size_t capacity, size_t* count) {
  if (words == nullptr || count == nullptr || capacity == 0) return aErrParam;
  *count = 0;
  std::vector<uint8_t> bytes(capacity * 4);
  size_t received = 0;
  aErr err = getUEIBytes(31, bytes.data(), bytes.size(), &received);
  if (err != aErrNone) return err;
  err = getUEIBytesCheck(&received, 4);
  if (err != aErrNone) return err;
  // After the check, the loop takes received as a number of four-byte words.
  for (size_t i = 0; i < received; ++i) words[i] = aUEI_RetrieveInt(bytes.data() + 4 * i);
  *count = received;
  return aErrNone;
}

aErr SystemClass::setName(const char* name, size_t length) {
  if (length > 0 && name == nullptr) return aErrParam;
  return setUEIBytes(32, reinterpret_cast<const uint8_t*>(name), length);
}

aErr SystemClass::getName(uint8_t* buffer, size_t capacity, size_t* length) {
  return getUEIBytes(32, buffer, capacity, length);
}

}  // namespace Tessaloom
}  // namespace Marlovex
