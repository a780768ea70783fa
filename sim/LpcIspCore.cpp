// The simulated ISP boot ROM's line discipline: the autobaud handshake, command lines with
// their echo, the data phases of "W" and "R", and the faults that shape an answer.
#include "sim/LpcIspCore.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace lpcsim {
namespace {

// Bytes beyond this many in one line are dropped and set overlong_, and the whole line is then
// answered as an invalid command.
constexpr size_t kMaxLine = 1024;
// A "W" or "R" block has at most 20 uuencoded lines before its checksum line, so a full block is
// 20 × 45 = 900 bytes.
constexpr uint32_t kLinesPerBlock = 20;
constexpr uint32_t kBytesPerLine = 45;
// The pause a dribble fault puts before each byte when the fault gives no value.
constexpr int kDefaultDribbleMs = 150;
// Noise that holds no line end, so it can only be taken for the start of a reply.
const char kNoise[] = "\xFE\x13#~*\x7F";

// Zero maps to a backtick rather than a space, and values 1 to 63 map to '!' through '_', so an
// encoded line never holds a space.
char uu_char(uint32_t value) { return value == 0 ? '`' : static_cast<char>(value + 32); }

// The line is a length character followed by four characters for each three bytes, with a short
// last group padded with zero bits. For example, 45 bytes give 'M' and then 60 characters.
std::string uuencode(const uint8_t* data, uint32_t count) {
  std::string text(1, uu_char(count));
  for (uint32_t i = 0; i < count; i += 3) {
    const uint32_t group = (uint32_t{data[i]} << 16) | (i + 1 < count ? uint32_t{data[i + 1]} << 8 : 0) |
                           (i + 2 < count ? uint32_t{data[i + 2]} : 0);
    for (int shift = 18; shift >= 0; shift -= 6) text += uu_char((group >> shift) & 0x3F);
  }
  return text;
}

// The bytes a line carries, or false when it is not a well-formed uuencoded line.
bool uudecode(const std::string& text, Bytes* out) {
  // Any character from 0x20 to 0x60 is accepted; the mask makes the backtick and the space both
  // decode to 0.
  auto value = [](char c, uint32_t* v) {
    const auto u = static_cast<uint8_t>(c);
    if (u < 0x20 || u > 0x60) return false;
    *v = (u - 0x20u) & 0x3Fu;
    return true;
  };
  uint32_t count = 0;
  // A count of zero or more than 45 is not a data line.
  if (text.empty() || !value(text[0], &count) || count == 0 || count > kBytesPerLine) return false;
  const size_t groups = (count + 2) / 3;
  // The length must match exactly, so trailing characters also make the line invalid; a count of
  // 45 needs 1 + 4 × 15 = 61 characters.
  if (text.size() != 1 + 4 * groups) return false;
  Bytes bytes;
  for (size_t g = 0; g < groups; ++g) {
    uint32_t group = 0;
    for (size_t k = 0; k < 4; ++k) {
      uint32_t v = 0;
      if (!value(text[1 + 4 * g + k], &v)) return false;
      group = (group << 6) | v;
    }
    for (int shift = 16; shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>(group >> shift));
  }
  // The last group always yields three bytes; for a count of 4 there are 6 decoded bytes, cut back
  // to 4.
  bytes.resize(count);
  *out = bytes;
  return true;
}

bool decimal(const std::string& text, uint32_t* value) {
  // Digits only, with no sign or spaces. At most 10 digits cannot overflow the 64-bit sum, and the
  // check below rejects anything above UINT32_MAX, such as "4294967296".
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > UINT32_MAX) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

// Suffixes are cut from the right: first everything after '@', then after '*', then after ':'.
// "W=resend:2*3@1" gives skip 1, times 3 and value 2, while "W=code*2:5" throws because "2:5" is
// not a number. The key itself is not checked.
std::pair<std::string, Fault> ParseFault(const std::string& text) {
  static const std::map<std::string, FaultKind> kinds = {
      {"code", FaultKind::Code},           {"resend", FaultKind::Resend},
      {"silence", FaultKind::Silence},     {"bad-echo", FaultKind::BadEcho},
      {"partial-echo", FaultKind::PartialEcho}, {"noise", FaultKind::Noise},
      {"cr-only", FaultKind::CrOnly},      {"chatter", FaultKind::Chatter},
      {"dribble", FaultKind::Dribble},     {"missing-lines", FaultKind::MissingLines},
      {"non-numeric", FaultKind::NonNumeric},
  };
  const size_t eq = text.find('=');
  if (eq == std::string::npos || eq == 0) throw std::invalid_argument("fault needs KEY=KIND: " + text);
  const std::string key = text.substr(0, eq);
  std::string rest = text.substr(eq + 1);
  Fault fault;
  if (const size_t at = rest.find('@'); at != std::string::npos) {
    if (!decimal(rest.substr(at + 1), &fault.skip)) throw std::invalid_argument("bad skip in " + text);
    rest.resize(at);
  }
  if (const size_t star = rest.find('*'); star != std::string::npos) {
    // A count of zero is refused because faultFor counts times down and removes the fault only
    // when it reaches zero.
    if (!decimal(rest.substr(star + 1), &fault.times) || fault.times == 0)
      throw std::invalid_argument("bad count in " + text);
    rest.resize(star);
  }
  if (const size_t colon = rest.find(':'); colon != std::string::npos) {
    if (!decimal(rest.substr(colon + 1), &fault.value)) throw std::invalid_argument("bad value in " + text);
    rest.resize(colon);
  }
  const auto kind = kinds.find(rest);
  if (kind == kinds.end()) throw std::invalid_argument("unknown fault kind in " + text);
  fault.kind = kind->second;
  return {key, fault};
}

// The flash starts erased, filled with 0xFF, and has one programmed flag per 256-byte page, 2048
// in all.
LpcIspCore::LpcIspCore(const Options& options)
    : options_(options),
      flash_(kFlashSize, 0xFF),
      ram_(kRamSize, 0),
      ahbRam_(kAhbRamSize, 0),
      programmed_(kFlashSize / kPageSize, false) {}

// The flash, the page flags, the faults, the counters, the heard bytes and the crystal and
// transfer values all survive a reset.
void LpcIspCore::Reset() {
  phase_ = Phase::Autobaud;
  echo_ = true;
  unlocked_ = false;
  for (bool& p : prepared_) p = false;
  std::fill(ram_.begin(), ram_.end(), 0);
  std::fill(ahbRam_.begin(), ahbRam_.end(), 0);
  pending_.clear();
  overlong_ = false;
  syncBaud_ = 0;
  chattering_ = false;
  block_.clear();
  blockLines_ = 0;
  blockBad_ = false;
  resendsDue_ = 0;
}

// Faults added under one key queue in order; only the front one is consulted.
void LpcIspCore::AddFault(const std::string& key, const Fault& fault) { faults_[key].push_back(fault); }

// Each line with a matching key uses up either one skip or one strike. With skip 1 and times 2,
// the first line passes and the next two are struck. The fault is copied out because it may be
// popped.
bool LpcIspCore::faultFor(const std::string& key, Fault* fault) {
  auto found = faults_.find(key);
  if (found == faults_.end() || found->second.empty()) return false;
  Fault& f = found->second.front();
  if (f.skip > 0) {
    --f.skip;
    return false;
  }
  *fault = f;
  if (--f.times == 0) found->second.pop_front();
  return true;
}

size_t LpcIspCore::Seen(char command) const {
  const auto found = seen_.find(command);
  return found == seen_.end() ? 0 : found->second;
}

// The swap hands over all queued output and leaves the core's queue empty.
std::deque<Output> LpcIspCore::TakeOutput() {
  std::deque<Output> out;
  out.swap(output_);
  return out;
}

void LpcIspCore::Receive(const uint8_t* data, size_t length, uint32_t hostBaud) {
  hostBaud_ = hostBaud;
  if (hostBaud != 0) hostBauds_.insert(hostBaud);
  // The inner min keeps the subtraction from going below zero once heard_ is full; every byte is
  // still processed below.
  heard_.append(reinterpret_cast<const char*>(data), std::min(length, kHeardLimit - std::min(kHeardLimit, heard_.size())));
  for (size_t i = 0; i < length; ++i) takeByte(data[i]);
}

void LpcIspCore::takeByte(uint8_t byte) {
  // Once running, the boot loader hears nothing more.
  if (phase_ == Phase::Running) return;
  // Once the rate is fixed by the autobaud, bytes sent at another rate arrive as noise.
  if (phase_ != Phase::Autobaud && syncBaud_ != 0 && hostBaud_ != 0 && hostBaud_ != syncBaud_) {
    // These bytes are counted, but they are neither echoed nor added to the line.
    ++garbled_;
    return;
  }
  // A '?' as the first byte of a line in SyncLine restarts the handshake, so a host repeating the
  // question is answered again. While in Autobaud, every other byte is dropped.
  if (phase_ == Phase::Autobaud || (phase_ == Phase::SyncLine && pending_.empty() && byte == '?')) {
    if (byte != '?') return;
    syncBaud_ = hostBaud_;
    Fault fault;
    const bool faulty = faultFor("?", &fault);
    // Silence leaves the phase at Autobaud, so the next '?' tries again and meets the next fault,
    // if any.
    if (faulty && fault.kind == FaultKind::Silence) return;
    phase_ = Phase::SyncLine;
    pending_.clear();
    if (faulty && fault.kind == FaultKind::Chatter) {
      chattering_ = true;
      return;
    }
    deliver(Reply{"", faulty && fault.kind == FaultKind::Code ? std::to_string(fault.value) + "\r\n" : "Synchronized\r\n"},
            faulty ? &fault : nullptr);
    return;
  }
  // Once the line is over its limit, bytes are dropped, but a line feed still ends the line.
  if (pending_.size() < kMaxLine)
    pending_ += static_cast<char>(byte);
  else
    overlong_ = true;
  if (echo_ && options_.echoEachCharacter) output_.push_back(Output{std::string(1, static_cast<char>(byte)), 0});
  if (byte != '\n') return;
  std::string raw;
  raw.swap(pending_);
  // Both overlong lines and bare line feeds become "?\r\n", which line() dispatches as a command
  // beginning with '?'.
  if (overlong_) {
    overlong_ = false;
    raw = "?\r\n";  // too long for the boot loader's buffer: an invalid command
  } else if (raw.size() < 2 || raw[raw.size() - 2] != '\r') {
    // Lines end in carriage return and line feed; a bare line feed ends nothing valid.
    ++bareLineFeeds_;
    raw = "?\r\n";
  }
  line(raw);
}

void LpcIspCore::line(const std::string& raw) {
  // The line feed and then one carriage return are stripped for parsing, while raw is kept for the
  // echo.
  std::string text = raw.substr(0, raw.size() - 1);
  if (!text.empty() && text.back() == '\r') text.pop_back();
  switch (phase_) {
    case Phase::SyncLine:
    case Phase::Crystal:
      syncLine(text, raw);
      return;
    case Phase::WriteData: {
      Reply reply{lineEcho(raw), ""};
      writeData(text, &reply);
      deliver(reply, nullptr);
      return;
    }
    case Phase::ReadData: {
      Reply reply{lineEcho(raw), ""};
      readData(text, &reply);
      // A line that is neither "OK" nor "RESEND" has switched the phase to Command and falls
      // through to be handled as a command; the reply built here is dropped.
      if (phase_ == Phase::Command && text != "OK") break;  // not an answer to the block: a command
      deliver(reply, nullptr);
      return;
    }
    default:
      break;
  }
  // The line is counted before the fault lookup, so silenced lines are counted too; an empty line
  // counts under '\0'.
  ++seen_[text.empty() ? '\0' : text[0]];
  Fault fault;
  // Only one-character keys can match here, so "sync" and "crystal" faults never strike command
  // lines.
  const bool faulty = faultFor(text.substr(0, 1), &fault);
  if (faulty && fault.kind == FaultKind::Silence) return;
  Reply reply{lineEcho(raw), ""};
  if (faulty && fault.kind == FaultKind::Code) {
    reply.answer = std::to_string(fault.value) + "\r\n";
  } else if (faulty && fault.kind == FaultKind::Chatter) {
    chattering_ = true;
  } else {
    // active_ points at a local variable, which is valid only while command() runs.
    active_ = faulty ? &fault : nullptr;
    command(text, &reply);
    active_ = nullptr;
  }
  deliver(reply, faulty ? &fault : nullptr);
}

void LpcIspCore::syncLine(const std::string& text, const std::string& raw) {
  // A wrong line sends the phase back to Autobaud without any reply, yet the sync or crystal fault
  // is still used up.
  const bool crystal = phase_ == Phase::Crystal;
  Fault fault;
  const bool faulty = faultFor(crystal ? "crystal" : "sync", &fault);
  if (faulty && fault.kind == FaultKind::Silence) return;
  Reply reply{lineEcho(raw), "OK\r\n"};
  uint32_t khz = 0;
  if (!crystal && text == "Synchronized") {
    phase_ = Phase::Crystal;
  } else if (crystal && decimal(text, &khz) && khz > 0) {
    crystalKHz_ = khz;
    phase_ = Phase::Command;
  } else {
    phase_ = Phase::Autobaud;  // not the handshake: start again from the question mark
    return;
  }
  // A code fault answers with the echo and the code and then restarts the handshake even though
  // the line was valid.
  if (faulty && fault.kind == FaultKind::Code) {
    reply.answer = std::to_string(fault.value) + "\r\n";
    phase_ = Phase::Autobaud;
  } else if (faulty && fault.kind == FaultKind::Chatter) {
    reply.answer.clear();
    chattering_ = true;
  }
  deliver(reply, faulty ? &fault : nullptr);
}

std::string LpcIspCore::lineEcho(const std::string& raw) const {
  return echo_ && !options_.echoEachCharacter ? raw : std::string();
}

// The echo and the answer go out as one Output with one per-byte gap, and nothing is queued when
// both are empty.
void LpcIspCore::deliver(Reply reply, const Fault* fault) {
  int gap = 0;
  if (fault != nullptr) {
    switch (fault->kind) {
      case FaultKind::BadEcho:
        // Swapping between '#' and '$' guarantees that the first byte differs from what was sent.
        if (!reply.echo.empty()) reply.echo[0] = reply.echo[0] == '#' ? '$' : '#';
        break;
      case FaultKind::PartialEcho:
        reply.echo.resize(reply.echo.size() / 2);
        break;
      case FaultKind::Noise:
        reply.answer = kNoise + reply.answer;
        break;
      case FaultKind::CrOnly:
        // Each LF following a CR is erased, and the search restarts from the beginning of the
        // string.
        for (size_t at; (at = reply.answer.find("\r\n")) != std::string::npos;) reply.answer.erase(at + 1, 1);
        break;
      case FaultKind::Dribble:
        gap = fault->value == 0 ? kDefaultDribbleMs : static_cast<int>(fault->value);
        break;
      default:
        break;
    }
  }
  std::string bytes = reply.echo + reply.answer;
  if (!bytes.empty()) output_.push_back(Output{std::move(bytes), gap});
}

void LpcIspCore::writeData(const std::string& text, Reply* reply) {
  // The checksum is due after 20 lines or once the block covers the rest of the count. For a count
  // of 100, the lines hold 45, 45 and 10 bytes, and the fourth line is the sum.
  const bool checksumDue = blockLines_ == kLinesPerBlock || dataDone_ + block_.size() >= dataCount_;
  if (!checksumDue) {
    Bytes bytes;
    if (!uudecode(text, &bytes)) {
      blockBad_ = true;
      // Keep counting as the line claims, so the sum is still expected where the host sends it.
      const uint32_t claimed = text.empty() ? kBytesPerLine : ((static_cast<uint8_t>(text[0]) - 0x20u) & 0x3Fu);
      bytes.assign(claimed == 0 ? kBytesPerLine : claimed, 0);
    }
    // A line that goes past the count is cut to the bytes still owed, and the block is marked bad.
    if (dataDone_ + block_.size() + bytes.size() > dataCount_) {
      blockBad_ = true;
      bytes.resize(dataCount_ - dataDone_ - block_.size());
    }
    block_.insert(block_.end(), bytes.begin(), bytes.end());
    ++blockLines_;
    return;
  }
  uint32_t expected = 0;
  uint32_t sum = 0;
  for (const uint8_t b : block_) sum += b;
  // The sum is the plain total of the block's bytes. A bad block, or a pending resend fault, is
  // answered RESEND, and only a good block consumes a pending resend.
  const bool good = !blockBad_ && decimal(text, &expected) && expected == sum;
  if (good && resendsDue_ == 0) {
    // When the address maps to no memory, the bytes are discarded, but the transfer still advances
    // and answers OK.
    uint8_t* target = memory(dataAddress_ + dataDone_, static_cast<uint32_t>(block_.size()));
    if (target != nullptr) std::copy(block_.begin(), block_.end(), target);
    dataDone_ += static_cast<uint32_t>(block_.size());
    reply->answer = "OK\r\n";
  } else {
    if (good) --resendsDue_;
    ++resends_;
    reply->answer = "RESEND\r\n";
  }
  block_.clear();
  blockLines_ = 0;
  blockBad_ = false;
  if (dataDone_ >= dataCount_) phase_ = Phase::Command;
}

void LpcIspCore::sendReadBlock(Reply* reply) {
  // Each block starts at the first byte the host has not yet acknowledged, and readBlock_ records
  // its size so that "RESEND" repeats the same block and "OK" moves past it.
  const uint8_t* source = readable(dataAddress_ + dataDone_, dataCount_ - dataDone_);
  uint32_t sum = 0;
  readBlock_ = 0;
  for (uint32_t lines = 0; lines < kLinesPerBlock && dataDone_ + readBlock_ < dataCount_; ++lines) {
    const uint32_t n = std::min(kBytesPerLine, dataCount_ - dataDone_ - readBlock_);
    reply->answer += uuencode(source + readBlock_, n) + "\r\n";
    for (uint32_t i = 0; i < n; ++i) sum += source[readBlock_ + i];
    readBlock_ += n;
  }
  reply->answer += std::to_string(sum) + "\r\n";
}

void LpcIspCore::readData(const std::string& text, Reply* reply) {
  if (text == "OK") {
    dataDone_ += readBlock_;
    if (dataDone_ >= dataCount_)
      phase_ = Phase::Command;
    else
      sendReadBlock(reply);
  } else if (text == "RESEND") {
    ++resends_;
    sendReadBlock(reply);
  } else {
    phase_ = Phase::Command;
  }
}

std::string LpcIspCore::Summary() const {
  char text[320];
  // snprintf cuts the summary to fit the 320-byte buffer.
  std::snprintf(text, sizeof text,
                "lpc: synchronised=%d echo=%d unlocked=%d running=%d sync-baud=%u garbled=%zu erases=%zu copies=%zu "
                "resends=%zu overprogrammed=%zu bare-line-feeds=%zu",
                Synchronised() ? 1 : 0, echo_ ? 1 : 0, unlocked_ ? 1 : 0, Running() ? 1 : 0, syncBaud_, garbled_,
                erases_, copies_, resends_, overprogrammed_, bareLineFeeds_);
  return text;
}

}  // namespace lpcsim
