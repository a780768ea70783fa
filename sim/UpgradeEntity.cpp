/*
 * Simulates the upgrade entity's side of the protocol. Handle checks the class byte and each
 * sub-command's length, counts the request against the fault list, then lets answer dispatch to
 * the per-sub-command logic, and finally reshapes or withholds the replies that request produced.
 * The sub-commands share state: the phase, the prepared flag, the target address and the gathered
 * piece. DATA packets and completed UEI transfers append to the piece, SUM reports its byte sum,
 * and WRITE commits it to the simulated flash. LOAD and REBOOT switch phase and drop the piece,
 * and wholeness of a loader or image is judged from per-segment byte counts and a per-byte written
 * map.
 */
#include "sim/UpgradeEntity.h"

#include <algorithm>
#include <utility>

#include "tessaloom/common/aUEI.h"

namespace modulesim {
namespace {

// Option 10 is offered as a bytes option of the configured capacity only when ueiData is set;
// otherwise the entity has an empty option table.
UeiEntity make_uei(const UpgradeOptions& options) {
  std::vector<UeiOption> table;
  if (options.ueiData) {
    UeiOption o;
    o.code = upgrade::kDataUei;
    o.set = UeiKind::Bytes;
    o.capacity = options.ueiDataCapacity;
    o.setting = false;
    table.push_back(o);
  }
  return UeiEntity(kUpgradeClass, 0, std::move(table));
}

// The sum wraps modulo 2^32 as unsigned arithmetic, so for example bytes {0xFF, 0x01} give 0x100.
uint32_t byte_sum(const std::vector<uint8_t>& bytes) {
  uint32_t sum = 0;
  for (const uint8_t b : bytes) sum += b;
  return sum;
}

// True when [address, address+length) lies inside [start, start+size), computed in 64 bits so an
// address near 0xFFFFFFFF cannot wrap. With start 0 and size 0x100000, address 0xFFF00 with length
// 0x100 fits, and length 0x101 does not.
bool within(uint32_t address, uint64_t length, uint32_t start, uint32_t size) {
  return address >= start && uint64_t{address} - start + length <= size;
}

}  // namespace

UpgradeEntity::UpgradeEntity(const UpgradeOptions& options) : options_(options), uei_(make_uei(options)) {}

// The UEI entity is rebuilt only when its own options changed, and ueiSeen_ is reset because the
// new entity's history starts from zero; an old index would skip its first changes.
void UpgradeEntity::SetOptions(const UpgradeOptions& options) {
  const bool ueiChanged = options.ueiData != options_.ueiData || options.ueiDataCapacity != options_.ueiDataCapacity;
  options_ = options;
  if (ueiChanged) {
    uei_ = make_uei(options_);
    ueiSeen_ = 0;
  }
}

// Consumes one unit of a fault countdown; at zero it reports false and leaves the count untouched,
// so it never underflows.
bool UpgradeEntity::take(size_t& count) {
  if (count == 0) return false;
  --count;
  return true;
}

void UpgradeEntity::MiscountData(size_t count) { miscountData_ = count; }
void UpgradeEntity::InflateSum(size_t count) { inflateSum_ = count; }
void UpgradeEntity::FailPrepare(size_t count) { failPrepare_ = count; }
void UpgradeEntity::FailWrite(size_t count) { failWrite_ = count; }
void UpgradeEntity::SetShortInitReply(bool on) { shortInit_ = on; }
void UpgradeEntity::AddFault(const UpgradeFault& fault) { faults_.push_back(fault); }

std::vector<std::pair<int, Payload>> UpgradeEntity::TakeLateReplies() { return std::exchange(late_, {}); }

// Every well-formed request of a sub-command is counted here, including one a fault then loses, so
// ordinals are 1-based arrival numbers; when several faults name the same ordinal, only the first
// added applies.
std::optional<FaultAction> UpgradeEntity::fault(uint8_t subCommand, int* ms) {
  const size_t ordinal = ++requests_[subCommand];
  for (const UpgradeFault& f : faults_) {
    if (f.subCommand != subCommand || f.ordinal != ordinal) continue;
    *ms = f.ms;
    return f.action;
  }
  return std::nullopt;
}

Payload UpgradeEntity::status(uint8_t code, const std::vector<uint8_t>& extra) const {
  Payload reply;
  reply.reserve(3 + extra.size());
  reply.push_back(kUpgradeClass);
  reply.push_back(upgrade::kStatus);
  reply.push_back(code);
  for (const uint8_t b : extra) reply.push_back(b);
  return reply;
}

bool UpgradeEntity::Handle(const uint8_t* p, size_t length, std::vector<Payload>& replies, Event& event) {
  event = Event::None;
  // Foreign or malformed payloads return before fault() runs, so they do not advance any ordinal.
  if (length < 2 || p[0] != kUpgradeClass || !wellFormed(p[1], length)) return false;
  const uint8_t sub = p[1];
  int ms = 0;
  const std::optional<FaultAction> injected = fault(sub, &ms);
  const size_t before = replies.size();
  // Lose returns before the sub-command is logged, so SubCommands does not show the request.
  if (injected == FaultAction::Lose) return true;
  if (injected == FaultAction::Vanish) {
    // The piece being gathered is lost with the link; the loader itself keeps running.
    subCommands_.push_back(sub);
    prepared_ = false;
    piece_.clear();
    vanishMs_ = ms;
    event = Event::Vanished;
    return true;
  }
  // These actions work by adding one to the matching countdown knob, which answer then consumes
  // for this very request; on any other sub-command they change nothing here.
  if (injected == FaultAction::Miscount && sub == upgrade::kData) ++miscountData_;
  if (injected == FaultAction::BadSum && sub == upgrade::kSum) ++inflateSum_;
  if (injected == FaultAction::Status && sub == upgrade::kPrepare) ++failPrepare_;
  if (injected == FaultAction::Status && sub == upgrade::kWrite) ++failWrite_;
  answer(p, length, replies, event);
  if (!injected) return true;
  // Only the replies this request added, from index before onward, are altered.
  for (size_t i = before; i < replies.size(); ++i) {
    Payload& reply = replies[i];
    if (*injected == FaultAction::Short && !reply.empty()) reply.pop_back();
    // reply[2] is the status code byte of the class, kStatus, code layout.
    if (*injected == FaultAction::Status && sub == upgrade::kSum && reply.size() > 2) reply[2] = upgrade::kStatusInjected;
    if (*injected == FaultAction::Late) late_.emplace_back(ms, std::move(reply));
  }
  // Drop and Late remove this request's replies, but the state changes answer made stay in place.
  if (*injected == FaultAction::Drop || *injected == FaultAction::Late)
    replies.erase(replies.begin() + std::ptrdiff_t(before), replies.end());
  return true;
}

// Lengths include the class and sub-command bytes: DATA carries 1 to 26 bytes, PREPARE a flags
// byte and a 4-byte address, and WRITE a 2-byte count.
bool UpgradeEntity::wellFormed(uint8_t sub, size_t length) {
  switch (sub) {
    case upgrade::kData:
      return length >= 3 && length - 2 <= upgrade::kMaxDataChunk;
    case upgrade::kPrepare:
      return length == 7;
    case upgrade::kWrite:
      return length == 4;
    case upgrade::kInit:
    case upgrade::kLoad:
    case upgrade::kSum:
    case upgrade::kReboot:
      return length == 2;
    default:
      return false;
  }
}

void UpgradeEntity::answer(const uint8_t* p, size_t length, std::vector<Payload>& replies, Event& event) {
  const uint8_t sub = p[1];
  switch (sub) {
    case upgrade::kInit: {
      subCommands_.push_back(sub);
      Payload reply{kUpgradeClass, upgrade::kInit};
      AppendBigEndian(reply, options_.loadBase, 4);
      if (shortInit_) reply.pop_back();
      replies.push_back(std::move(reply));
      return;
    }
    case upgrade::kData: {
      const size_t carried = length - 2;
      subCommands_.push_back(sub);
      dataChunks_.push_back(carried);
      // A module that miscounts has not kept the chunk either, so the host's resend is whole.
      if (take(miscountData_)) {
        // wellFormed guarantees at least one carried byte, so carried - 1 cannot wrap; a 26-byte
        // chunk is acknowledged as 25.
        replies.push_back({kUpgradeClass, upgrade::kData, uint8_t(carried - 1)});
        return;
      }
      data(p + 2, carried);
      replies.push_back({kUpgradeClass, upgrade::kData, uint8_t(carried)});
      return;
    }
    case upgrade::kLoad: {
      subCommands_.push_back(sub);
      // The application starts no loader it did not get whole; it says nothing either.
      if (phase_ == Phase::Application && !wholeLoader()) {
        ++refusedLoads_;
        return;
      }
      // Coming from the application clears the written map, so image wholeness counts only bytes
      // written since this loader started; a LOAD while already in the loader keeps it.
      if (phase_ == Phase::Application) {
        writtenSinceLoad_.clear();
        bytesWrittenSinceLoad_ = 0;
      }
      phase_ = Phase::Loader;
      prepared_ = false;
      piece_.clear();
      if (options_.loadAnswer == LoadAnswer::Immediately) replies.push_back({kUpgradeClass, upgrade::kLoad});
      // With LoadAnswer::Never, no reply is pushed and none is held.
      holdingLoadReply_ = options_.loadAnswer == LoadAnswer::AfterReturning;
      // Cleared so a held reply waits for a drop that happens after this LOAD.
      linkDropped_ = false;
      event = Event::LoaderStarted;
      return;
    }
    case upgrade::kPrepare: {
      subCommands_.push_back(sub);
      // Set only once, at the first PREPARE taken in the loader phase; later loads do not restart
      // the timing.
      if (phase_ == Phase::Loader && firmwareStart_ == std::chrono::steady_clock::time_point{})
        firmwareStart_ = std::chrono::steady_clock::now();
      prepare(p, length, replies);
      return;
    }
    case upgrade::kSum: {
      subCommands_.push_back(sub);
      ++sums_;
      // The sum covers whatever piece_ holds, regardless of phase or of whether a PREPARE
      // succeeded.
      uint32_t sum = byte_sum(piece_);
      if (take(inflateSum_)) ++sum;
      Payload reply = status(upgrade::kStatusOk);
      AppendBigEndian(reply, sum, 4);
      replies.push_back(std::move(reply));
      return;
    }
    case upgrade::kWrite: {
      subCommands_.push_back(sub);
      ++writes_;
      replies.push_back(write(p, length));
      return;
    }
    case upgrade::kReboot: {
      subCommands_.push_back(sub);
      ++reboots_;
      // The new firmware boots only from the loader phase, with bootOldBuild off and a whole
      // image; a REBOOT from the application always reports false.
      bootedNew_ = phase_ == Phase::Loader && !options_.bootOldBuild && wholeImage();
      phase_ = Phase::Application;
      prepared_ = false;
      piece_.clear();
      holdingLoadReply_ = false;
      event = Event::Rebooted;
      return;
    }
    default:
      return;
  }
}

void UpgradeEntity::prepare(const uint8_t* p, size_t, std::vector<Payload>& replies) {
  const uint8_t flags = p[2];
  const uint32_t address = ReadBigEndian(p + 3, 4);
  // The piece is discarded before any check, so even a refused PREPARE leaves nothing gathered.
  piece_.clear();
  prepared_ = false;
  Payload blockSize;
  // The reply carries the block size as two big-endian bytes, so 256 gives 5F 07 00 01 00.
  AppendBigEndian(blockSize, options_.blockSize, 2);
  if (take(failPrepare_)) {
    replies.push_back(status(upgrade::kStatusInjected, blockSize));
    return;
  }
  // The application takes loader segments into the loader's memory; the loader takes firmware
  // into flash.
  const bool firmware = within(address, 1, options_.flashStart, options_.flashSize);
  const bool loader = within(address, 1, options_.loadBase, options_.loaderCapacity);
  const bool fits = phase_ == Phase::Application ? loader || (options_.applicationTakesFirmware && firmware) : firmware;
  if (!fits) {
    replies.push_back(status(upgrade::kStatusBadAddress, blockSize));
    return;
  }
  address_ = address;
  prepared_ = true;
  loaderSegmentOpen_ = phase_ == Phase::Application && loader;
  if (loaderSegmentOpen_) {
    loaderSegments_.push_back({address, flags, {}});
    // Resetting the count to zero replaces an earlier send of the same segment, and a segment left
    // empty makes wholeLoader fail.
    loaderBytes_[address] = 0;
  }
  replies.push_back(status(upgrade::kStatusOk, blockSize));
}

void UpgradeEntity::data(const uint8_t* bytes, size_t length) {
  piece_.insert(piece_.end(), bytes, bytes + length);
  // DATA always lands in piece_, but it is mirrored into a loader segment only after a successful
  // application-phase PREPARE of loader memory.
  if (phase_ == Phase::Application && prepared_ && loaderSegmentOpen_ && !loaderSegments_.empty()) {
    auto& segment = loaderSegments_.back();
    segment.bytes.insert(segment.bytes.end(), bytes, bytes + length);
    loaderBytes_[segment.address] = segment.bytes.size();
  }
}

Payload UpgradeEntity::write(const uint8_t* p, size_t) {
  const size_t count = ReadBigEndian(p + 2, 2);
  // The order of checks decides the status. An injected failure comes first and keeps the piece,
  // and in the application NoLoader wins even when the count is wrong.
  if (take(failWrite_)) return status(upgrade::kStatusInjected);
  // This path accepts and discards the piece; nothing reaches flash_ or the written log.
  if (phase_ != Phase::Loader && options_.applicationTakesFirmware && prepared_ && count == piece_.size()) {
    piece_.clear();
    return status(upgrade::kStatusOk);
  }
  if (phase_ != Phase::Loader) return status(upgrade::kStatusNoLoader);
  if (count != piece_.size()) return status(upgrade::kStatusWrongCount);
  if (!prepared_ || piece_.size() > options_.blockSize ||
      !within(address_, piece_.size(), options_.flashStart, options_.flashSize))
    return status(upgrade::kStatusTooLarge);
  const size_t offset = address_ - options_.flashStart;
  // Flash grows filled with 0xFF, as erased flash would read. With flashStart 0, a 256-byte piece
  // at 0x200 makes flash_ at least 0x300 bytes long.
  if (flash_.size() < offset + piece_.size()) flash_.resize(offset + piece_.size(), 0xFF);
  std::copy(piece_.begin(), piece_.end(), flash_.begin() + std::ptrdiff_t(offset));
  if (writtenSinceLoad_.size() < offset + piece_.size()) writtenSinceLoad_.resize(offset + piece_.size(), false);
  // Each byte is counted once however often it is rewritten, so the total is of distinct bytes.
  for (size_t i = offset; i < offset + piece_.size(); ++i) {
    if (!writtenSinceLoad_[i]) ++bytesWrittenSinceLoad_;
    writtenSinceLoad_[i] = true;
  }
  written_.push_back({address_, piece_});
  firmwareEnd_ = std::chrono::steady_clock::now();
  // The address advances and prepared_ stays set, so further DATA and WRITE without a new PREPARE
  // continue contiguously.
  address_ += uint32_t(piece_.size());
  piece_.clear();
  return status(upgrade::kStatusOk);
}

// Unlike LOAD, this needs no whole loader and leaves the held-reply and link flags alone.
void UpgradeEntity::RunLoader() {
  phase_ = Phase::Loader;
  prepared_ = false;
  piece_.clear();
  writtenSinceLoad_.clear();
  bytesWrittenSinceLoad_ = 0;
}

// Every segment must have carried bytes, and when loaderBytes is set the total must match exactly.
// Segments of 0x800 and 0x400 bytes with loaderBytes 0xC00 are whole.
bool UpgradeEntity::wholeLoader() const {
  if (loaderBytes_.empty()) return false;
  size_t total = 0;
  for (const auto& [address, bytes] : loaderBytes_) {
    if (bytes == 0) return false;
    total += bytes;
  }
  return options_.loaderBytes == 0 || total == options_.loaderBytes;
}

// Nothing gathered and left unwritten, and every byte of the image written at least once.
bool UpgradeEntity::wholeImage() const {
  if (bytesWrittenSinceLoad_ == 0 || !piece_.empty()) return false;
  return options_.imageBytes == 0 || bytesWrittenSinceLoad_ == options_.imageBytes;
}

// ueiSeen_ makes each history entry processed once, so repeated calls do not feed the same
// transfer twice.
void UpgradeEntity::AbsorbUeiData() {
  const auto& changes = uei_.History();
  for (; ueiSeen_ < changes.size(); ++ueiSeen_) {
    if (changes[ueiSeen_].option != upgrade::kDataUei) continue;
    const auto& bytes = uei_.Bytes(upgrade::kDataUei);
    subCommands_.push_back(upgrade::kDataUei);
    dataChunks_.push_back(bytes.size());
    data(bytes.data(), bytes.size());
  }
}

// Answers only after LinkDropped since the LOAD that held it, and only once.
std::optional<Payload> UpgradeEntity::TakeHeldReply() {
  if (!holdingLoadReply_ || !linkDropped_) return std::nullopt;
  holdingLoadReply_ = false;
  return Payload{kUpgradeClass, upgrade::kLoad};
}

void UpgradeEntity::LinkDropped() { linkDropped_ = true; }

// Bytes below flashStart or beyond the highest written byte read as 0xFF; the 64-bit address keeps
// address + i from wrapping.
std::vector<uint8_t> UpgradeEntity::Flash(uint32_t address, size_t length) const {
  std::vector<uint8_t> bytes(length, 0xFF);
  for (size_t i = 0; i < length; ++i) {
    const uint64_t at = uint64_t{address} + i;
    if (at < options_.flashStart) continue;
    const uint64_t offset = at - options_.flashStart;
    if (offset < flash_.size()) bytes[i] = flash_[offset];
  }
  return bytes;
}

// Gives 0 when no WRITE followed the loader's first PREPARE.
double UpgradeEntity::FirmwareSeconds() const {
  if (firmwareEnd_ <= firmwareStart_) return 0;
  return std::chrono::duration<double>(firmwareEnd_ - firmwareStart_).count();
}

}  // namespace modulesim
