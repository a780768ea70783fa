/*
 * Simulates a boot ROM's serial download protocol. Receive splits incoming bytes into 16-byte
 * commands and data phases; Command checks and dispatches status, register read, file write and
 * jump. Data and finishWrite collect a write's bytes and commit them to the sparse ram_ map when
 * the target lies in a configured RAM window. Replies are queued through answer, where the
 * configured fault can silence them, mark them cut or put a stale copy in front; TakeReplies and
 * TakeJump hand them out and clear them. After a jump, running_ makes the ROM ignore all input
 * until Reset.
 */
#include "sim/SdpRom.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

namespace imxsim {
namespace {

uint32_t big_endian(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

void append_little_endian(std::vector<uint8_t>& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(value >> (8 * i)));
}

}  // namespace

SdpFault ParseSdpFault(const char* name) {
  const std::string n = name;
  if (n == "none") return SdpFault::None;
  if (n == "silent") return SdpFault::Silent;
  if (n == "answer-during-data") return SdpFault::AnswerDuringData;
  if (n == "bad-final-status") return SdpFault::BadFinalStatus;
  if (n == "short-reply") return SdpFault::ShortReply;
  if (n == "stale-reply") return SdpFault::StaleReply;
  if (n == "chatter") return SdpFault::Chatter;
  throw std::invalid_argument("unknown fault: " + n);
}

SdpRom::SdpRom(const SdpRomOptions& options) : options_(options) {}

// Ends a jump and clears RAM, status and any half-received command or data, but keeps writes_, the
// recorded commands, the counters and any queued replies.
void SdpRom::Reset() {
  ram_.clear();
  status_ = sdp::kStatusIdle;
  running_ = false;
  jump_.reset();
  dataLeft_ = 0;
  dataBytes_.clear();
  pendingCommand_.clear();
  last_.reset();
}

std::optional<uint32_t> SdpRom::TakeJump() { return std::exchange(jump_, std::nullopt); }

std::vector<SdpReply> SdpRom::TakeReplies() { return std::exchange(replies_, {}); }

bool SdpRom::wellFormed(const uint8_t* c) {
  if (c[0] != c[1]) return false;
  const uint8_t format = c[6];
  switch (c[0]) {
    // An access width: 8, 16 or 32 bits.
    case sdp::kReadRegister:
      if (format != 0x08 && format != 0x10 && format != sdp::kFormat32) return false;
      break;
    // Bytes go to RAM as they come: clients send the 32-bit width or nothing.
    case sdp::kWriteFile:
      if (format != 0 && format != sdp::kFormat32) return false;
      break;
    case sdp::kErrorStatus:
    case sdp::kJumpAddress:
      if (format != 0) return false;
      break;
    default:
      return false;
  }
  for (size_t i = 11; i < sdp::kCommandSize; ++i)
    if (c[i] != 0) return false;
  return true;
}

bool SdpRom::inRam(uint32_t address, uint64_t length) const {
  // The sum is computed in 64 bits so a range near the top of the address space cannot wrap; e.g.
  // a window at 0x1000 of 0x100 bytes refuses 0x20 bytes at 0x10F0, because 0xF0 + 0x20 exceeds
  // 0x100.
  for (const MemoryWindow& w : options_.ram)
    if (address >= w.start && uint64_t{address} - w.start + length <= w.size) return true;
  return false;
}

bool SdpRom::loaded(uint32_t address) const {
  // A jump needs its target inside the bytes of an earlier completed write, not just inside a RAM
  // window.
  for (const Write& w : writes_)
    if (address >= w.address && uint64_t{address} - w.address < w.bytes.size()) return true;
  return false;
}

uint32_t SdpRom::readWord(uint32_t address) const {
  // A configured register answers only at its exact address; otherwise the word is built
  // little-endian from RAM bytes, and unwritten bytes read as 0.
  if (const auto r = options_.registers.find(address); r != options_.registers.end()) return r->second;
  uint32_t value = 0;
  for (uint32_t i = 0; i < 4; ++i) {
    const auto b = ram_.find(address + i);
    if (b != ram_.end()) value |= uint32_t(b->second) << (8 * i);
  }
  return value;
}

std::vector<uint8_t> SdpRom::Memory(uint32_t address, size_t length) const {
  std::vector<uint8_t> out(length, 0);
  for (size_t i = 0; i < length; ++i) {
    const auto b = ram_.find(uint32_t(address + i));
    if (b != ram_.end()) out[i] = b->second;
  }
  return out;
}

void SdpRom::answer(std::vector<uint8_t> payload) {
  if (options_.fault == SdpFault::Silent) return;
  SdpReply reply;
  reply.payload = std::move(payload);
  // ShortReply only marks the reply; last_ keeps that mark, so a stale repeat of it is cut as
  // well.
  reply.cut = options_.fault == SdpFault::ShortReply;
  if (options_.fault == SdpFault::StaleReply) {
    // The first answer has nothing before it to repeat: an idle status stands in.
    SdpReply stale = last_.value_or(SdpReply{sdp::kSecurityOpen, {0, 0, 0, 0}, false});
    replies_.push_back(stale);
  }
  last_ = reply;
  replies_.push_back(std::move(reply));
}

void SdpRom::answerStatus(uint32_t status) {
  std::vector<uint8_t> payload;
  append_little_endian(payload, status);
  answer(std::move(payload));
}

void SdpRom::Command(const uint8_t* c) {
  if (running_) return;
  SdpCommand command{c[0], big_endian(c + 2), c[6], big_endian(c + 7)};
  // Every command received before a jump is recorded, malformed ones included.
  commands_.push_back(command);
  // Both type bytes carry the command, the format byte is the one each command takes, and the
  // data word and reserved byte (11 to 15) are zero. Sixteen bytes that are no command here
  // get no answer and change nothing: the next sixteen are the next command.
  if (!wellFormed(c)) {
    ++malformed_;
    return;
  }
  switch (command.type) {
    case sdp::kErrorStatus:
      answerStatus(status_);
      return;
    case sdp::kReadRegister: {
      if (command.count == 0 || command.count > sdp::kMaxReadCount) {
        // The refusal stays in status_, so a following error-status command reports it.
        status_ = sdp::kStatusRefused;
        answerStatus(status_);
        return;
      }
      std::vector<uint8_t> payload;
      for (uint32_t at = 0; at < command.count; at += 4) append_little_endian(payload, readWord(command.address + at));
      // Whole words are read and then trimmed: a count of 6 reads two words and keeps the second
      // word's two low bytes.
      payload.resize(command.count);
      answer(std::move(payload));
      return;
    }
    case sdp::kWriteFile:
      dataAddress_ = command.address;
      dataLeft_ = command.count;
      // Acceptance is decided up front, yet a refused write still takes its count of data bytes so
      // they are not read as commands; a count of 0 finishes at once.
      dataAccepted_ = inRam(command.address, command.count);
      dataAnswered_ = false;
      dataBytes_.clear();
      if (dataLeft_ == 0) finishWrite();
      return;
    case sdp::kJumpAddress:
      if (!loaded(command.address)) {
        status_ = sdp::kStatusRefused;
        answerStatus(status_);
        return;
      }
      answer({});
      // From here on, every Command, Data and Receive call returns at once until Reset.
      running_ = true;
      jump_ = command.address;
      return;
    default:
      return;
  }
}

void SdpRom::Data(const uint8_t* bytes, size_t length) {
  if (running_) return;
  if (dataLeft_ == 0) {
    dropped_ += length;
    return;
  }
  // Only the first data chunk of each write triggers this; dataAnswered_ then keeps finishWrite
  // from answering a second time.
  if (options_.fault == SdpFault::AnswerDuringData && !dataAnswered_) {
    // The chip gives up on the transfer at once and says so; the rest of the data is taken
    // and thrown away.
    dataAnswered_ = true;
    dataAccepted_ = false;
    status_ = sdp::kStatusRefused;
    answerStatus(status_);
  }
  const size_t take = std::min<size_t>(length, dataLeft_);
  dataBytes_.insert(dataBytes_.end(), bytes, bytes + take);
  // Bytes beyond the write's count are counted as dropped; Receive never passes more than the
  // count, so only direct Data calls reach this.
  dropped_ += length - take;
  dataLeft_ -= uint32_t(take);
  if (dataLeft_ == 0) finishWrite();
}

void SdpRom::finishWrite() {
  if (dataAnswered_) return;
  if (!dataAccepted_) {
    status_ = sdp::kStatusRefused;
    answerStatus(status_);
    return;
  }
  for (size_t i = 0; i < dataBytes_.size(); ++i) ram_[uint32_t(dataAddress_ + i)] = dataBytes_[i];
  writes_.push_back({dataAddress_, std::move(dataBytes_)});
  dataBytes_.clear();
  // The data stays in RAM and in writes_ even when BadFinalStatus reports failure.
  status_ = options_.fault == SdpFault::BadFinalStatus ? sdp::kStatusFailed : sdp::kStatusComplete;
  answerStatus(status_);
}

void SdpRom::Receive(const uint8_t* bytes, size_t length) {
  size_t i = 0;
  while (i < length) {
    if (running_) return;
    // An open data phase takes bytes ahead of command assembly: a 10-byte write followed in the
    // same buffer by a command gives 10 bytes to Data and the next 16 to the command.
    if (dataLeft_ > 0) {
      const size_t take = std::min<size_t>(length - i, dataLeft_);
      Data(bytes + i, take);
      i += take;
      continue;
    }
    pendingCommand_.push_back(bytes[i++]);
    if (pendingCommand_.size() == sdp::kCommandSize) {
      // A serial command has no report number in front: type bytes first.
      uint8_t command[sdp::kCommandSize];
      std::memcpy(command, pendingCommand_.data(), sdp::kCommandSize);
      pendingCommand_.clear();
      Command(command);
    }
  }
}

}  // namespace imxsim
