// The simulated ISP boot ROM's commands and memory: what each command checks, in which order,
// and what it does to the RAM, the flash and the boot loader's state.
#include <algorithm>
#include <cstdio>
#include <sstream>

#include "sim/LpcIspCore.h"

namespace lpcsim {
namespace {

enum Code : uint32_t {
  CMD_SUCCESS = 0,
  INVALID_COMMAND = 1,
  SRC_ADDR_ERROR = 2,
  DST_ADDR_ERROR = 3,
  SRC_ADDR_NOT_MAPPED = 4,
  DST_ADDR_NOT_MAPPED = 5,
  COUNT_ERROR = 6,
  INVALID_SECTOR = 7,
  SECTOR_NOT_PREPARED = 9,
  COMPARE_ERROR = 10,
  PARAM_ERROR = 12,
  ADDR_ERROR = 13,
  ADDR_NOT_MAPPED = 14,
  CMD_LOCKED = 15,
  INVALID_CODE = 16,
  INVALID_BAUD_RATE = 17,
  INVALID_STOP_BIT = 18,
};

std::string code(uint32_t value) { return std::to_string(value) + "\r\n"; }

// The arguments after the command letter, all decimal; false for any other text or count.
bool arguments(const std::vector<std::string>& words, size_t wanted, std::vector<uint32_t>* values) {
  if (words.size() != wanted + 1) return false;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w.empty() || w.size() > 10 || w.find_first_not_of("0123456789") != std::string::npos) return false;
    const unsigned long long v = std::stoull(w);
    if (v > UINT32_MAX) return false;
    values->push_back(static_cast<uint32_t>(v));
  }
  return true;
}

uint32_t sector_of(uint32_t address) { return address < 0x10000 ? address / 0x1000 : 16 + (address - 0x10000) / 0x8000; }

}  // namespace

uint8_t* LpcIspCore::memory(uint32_t address, uint32_t count) {
  const uint64_t end = uint64_t{address} + count;
  if (address >= kRamStart && end <= uint64_t{kRamStart} + kRamSize) return ram_.data() + (address - kRamStart);
  if (address >= kAhbRamStart && end <= uint64_t{kAhbRamStart} + kAhbRamSize)
    return ahbRam_.data() + (address - kAhbRamStart);
  return nullptr;
}

const uint8_t* LpcIspCore::readable(uint32_t address, uint32_t count) const {
  if (uint64_t{address} + count <= kFlashSize) return flash_.data() + address;
  return const_cast<LpcIspCore*>(this)->memory(address, count);
}

std::string LpcIspCore::numbers(const std::vector<uint32_t>& values, const Fault* fault) const {
  std::string out;
  size_t shown = values.size();
  if (fault != nullptr && fault->kind == FaultKind::MissingLines && fault->value < shown) shown = fault->value;
  for (size_t i = 0; i < shown; ++i) {
    const bool garbled = fault != nullptr && fault->kind == FaultKind::NonNumeric &&
                         i + 1 == (fault->value == 0 ? 1 : fault->value);
    // A prefix of digits that a lenient reader would take for the number.
    out += garbled ? std::string("1A2B3C\r\n") : std::to_string(values[i]) + "\r\n";
  }
  return out;
}

uint32_t LpcIspCore::copy(uint32_t flash, uint32_t ram, uint32_t count) {
  if (!unlocked_) return CMD_LOCKED;
  if (flash % kPageSize != 0) return DST_ADDR_ERROR;
  if (ram % 4 != 0) return SRC_ADDR_ERROR;
  if (count != 256 && count != 512 && count != 1024 && count != 4096) return COUNT_ERROR;
  if (uint64_t{flash} + count > kFlashSize) return DST_ADDR_NOT_MAPPED;
  const uint8_t* source = memory(ram, count);
  if (source == nullptr) return SRC_ADDR_NOT_MAPPED;
  for (uint32_t s = sector_of(flash); s <= sector_of(flash + count - 1); ++s)
    if (!prepared_[s]) return SECTOR_NOT_PREPARED;
  for (uint32_t page = flash / kPageSize; page < (flash + count) / kPageSize; ++page) {
    if (programmed_[page]) ++overprogrammed_;
    programmed_[page] = true;
  }
  // Programming only clears bits.
  for (uint32_t i = 0; i < count; ++i) flash_[flash + i] &= source[i];
  for (bool& p : prepared_) p = false;
  ++copies_;
  copyAddresses_.push_back(flash);
  return CMD_SUCCESS;
}

void LpcIspCore::command(const std::string& text, Reply* reply) {
  std::vector<std::string> words;
  std::istringstream split(text);
  for (std::string w; split >> w;) words.push_back(w);
  const std::string name = words.empty() ? "" : words[0];
  std::vector<uint32_t> a;
  std::string& answer = reply->answer;

  if (name == "U") {
    if (!arguments(words, 1, &a)) return void(answer = code(PARAM_ERROR));
    if (a[0] != kUnlockCode) return void(answer = code(INVALID_CODE));
    unlocked_ = true;
  } else if (name == "A") {
    if (!arguments(words, 1, &a) || a[0] > 1) return void(answer = code(PARAM_ERROR));
    echo_ = a[0] == 1;  // the command's own line was echoed with the old setting
  } else if (name == "B") {
    if (!arguments(words, 2, &a)) return void(answer = code(PARAM_ERROR));
    static const uint32_t rates[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
    if (std::find(std::begin(rates), std::end(rates), a[0]) == std::end(rates))
      return void(answer = code(INVALID_BAUD_RATE));
    if (a[1] != 1 && a[1] != 2) return void(answer = code(INVALID_STOP_BIT));
    requestedBaud_ = a[0];
  } else if (name == "J") {
    if (words.size() != 1) return void(answer = code(PARAM_ERROR));
    return void(answer = code(CMD_SUCCESS) + numbers({options_.partId}, active_));
  } else if (name == "K") {
    if (words.size() != 1) return void(answer = code(PARAM_ERROR));
    return void(answer = code(CMD_SUCCESS) + numbers({options_.bootMajor, options_.bootMinor}, active_));
  } else if (name == "N") {
    if (words.size() != 1) return void(answer = code(PARAM_ERROR));
    const auto& s = options_.serial;
    return void(answer = code(CMD_SUCCESS) + numbers({s[0], s[1], s[2], s[3]}, active_));
  } else if (name == "P" || name == "E") {
    if (!arguments(words, 2, &a)) return void(answer = code(PARAM_ERROR));
    if (a[0] > a[1] || a[1] >= kSectorCount) return void(answer = code(INVALID_SECTOR));
    if (name == "P") {
      for (uint32_t s = a[0]; s <= a[1]; ++s) prepared_[s] = true;
    } else {
      if (!unlocked_) return void(answer = code(CMD_LOCKED));
      for (uint32_t s = a[0]; s <= a[1]; ++s)
        if (!prepared_[s]) return void(answer = code(SECTOR_NOT_PREPARED));
      const uint32_t start = a[0] < 16 ? a[0] * 0x1000 : 0x10000 + (a[0] - 16) * 0x8000;
      const uint32_t end = a[1] < 16 ? (a[1] + 1) * 0x1000 : 0x10000 + (a[1] - 15) * 0x8000;
      std::fill(flash_.begin() + start, flash_.begin() + end, 0xFF);
      std::fill(programmed_.begin() + start / kPageSize, programmed_.begin() + end / kPageSize, false);
      for (bool& p : prepared_) p = false;
      ++erases_;
    }
  } else if (name == "W" || name == "R") {
    if (!arguments(words, 2, &a)) return void(answer = code(PARAM_ERROR));
    if (a[0] % 4 != 0) return void(answer = code(ADDR_ERROR));
    if (a[1] == 0 || a[1] % 4 != 0) return void(answer = code(COUNT_ERROR));
    const bool mapped = name == "W" ? memory(a[0], a[1]) != nullptr && !(a[0] >= kRamStart && a[0] < kIspRamEnd)
                                    : readable(a[0], a[1]) != nullptr;
    if (!mapped) return void(answer = code(ADDR_NOT_MAPPED));
    dataAddress_ = a[0];
    dataCount_ = a[1];
    dataDone_ = 0;
    block_.clear();
    blockLines_ = 0;
    blockBad_ = false;
    answer = code(CMD_SUCCESS);
    if (name == "W") {
      resendsDue_ = active_ != nullptr && active_->kind == FaultKind::Resend ? active_->value : 0;
      phase_ = Phase::WriteData;
    } else {
      phase_ = Phase::ReadData;
      sendReadBlock(reply);
    }
    return;
  } else if (name == "C") {
    if (!arguments(words, 3, &a)) return void(answer = code(PARAM_ERROR));
    return void(answer = code(copy(a[0], a[1], a[2])));
  } else if (name == "G") {
    if (words.size() != 3 || (words[2] != "T" && words[2] != "A")) return void(answer = code(PARAM_ERROR));
    words.pop_back();
    if (!arguments(words, 1, &a)) return void(answer = code(PARAM_ERROR));
    if (!unlocked_) return void(answer = code(CMD_LOCKED));
    goAddress_ = a[0];
    phase_ = Phase::Running;
  } else if (name == "M") {
    if (!arguments(words, 3, &a)) return void(answer = code(PARAM_ERROR));
    if (a[2] == 0 || a[2] % 4 != 0) return void(answer = code(COUNT_ERROR));
    const uint8_t* x = readable(a[0], a[2]);
    const uint8_t* y = readable(a[1], a[2]);
    if (x == nullptr || y == nullptr) return void(answer = code(ADDR_NOT_MAPPED));
    for (uint32_t i = 0; i < a[2]; ++i)
      if (x[i] != y[i]) return void(answer = code(COMPARE_ERROR) + std::to_string(i) + "\r\n");
  } else {
    return void(answer = code(INVALID_COMMAND));
  }
  answer = code(CMD_SUCCESS);
}

}  // namespace lpcsim
