/*
 * Answers store-slot requests of a simulated module. Handle checks the sub-command and the length,
 * then bySlot serves requests that name a store and slot (capacity, size, opening) and byHandle
 * serves those that name a handle (read, write, close). slots_ holds the contents and open_ the
 * live handles; written bytes collect in the handle and replace the slot only on close.
 */
#include "sim/StoreSlots.h"

#include <algorithm>
#include <stdexcept>

#include "tessaloom/common/aError.h"

namespace modulesim {
namespace {

constexpr uint8_t kCapacity = 1, kSize = 2, kOpenRead = 3, kOpenWrite = 4, kRead = 6, kWrite = 7, kClose = 8;
// ORed into the sub-command byte of an error reply; a failed size request (2) answers 0x82.
constexpr uint8_t kError = 0x80;

}  // namespace

StoreSlots::StoreSlots() {
  for (uint8_t slot = 0; slot < 4; ++slot) AddSlot(0, slot, 1024);
  AddSlot(1, 0, 8192);
}

void StoreSlots::AddSlot(uint8_t store, uint8_t slot, uint16_t capacity, std::vector<uint8_t> contents) {
  // The check comes before the replacement, so a refused AddSlot leaves the old slot. A handle
  // already open on a replaced slot then works on the new one.
  if (contents.size() > capacity) throw std::invalid_argument("store slot contents beyond its capacity");
  slots_[{store, slot}] = Slot{capacity, std::move(contents)};
}

const std::vector<uint8_t>& StoreSlots::Contents(uint8_t store, uint8_t slot) const {
  return slots_.at({store, slot}).bytes;
}

std::optional<Payload> StoreSlots::Handle(const uint8_t* p, size_t length) {
  // Fewer than 3 bytes, or another command, gets no reply at all.
  if (length < 3 || p[0] != kStoreSlotCommand) return std::nullopt;
  switch (p[1]) {
    case kCapacity:
    case kSize:
    case kOpenRead:
    case kOpenWrite:
      if (length != 4) return std::nullopt;
      return bySlot(p);
    case kRead:
    case kClose:
      if (length != 3) return std::nullopt;
      return byHandle(p, length);
    case kWrite:
      // Write has no length check here; byHandle judges its 1 to 25 data bytes.
      return byHandle(p, length);
    default:
      return std::nullopt;
  }
}

Payload StoreSlots::bySlot(const uint8_t* p) {
  const uint8_t sub = p[1];
  const auto key = std::make_pair(p[2], p[3]);
  Payload reply{kStoreSlotCommand, sub, p[2], p[3]};
  const auto fail = [&](uint8_t code) {
    reply[1] = uint8_t(sub | kError);
    reply.push_back(code);
    return reply;
  };
  const auto found = slots_.find(key);
  if (found == slots_.end()) return fail(aErrIndexRange);
  if (sub == kCapacity || sub == kSize) {
    AppendBigEndian(reply, sub == kCapacity ? found->second.capacity : uint32_t(found->second.bytes.size()), 2);
    return reply;
  }
  // An open slot cannot be opened again, not even for reading, until its handle is closed.
  if (std::any_of(open_.begin(), open_.end(), [&](const auto& o) { return o.second.slot == key; }))
    return fail(aErrBusy);
  if (open_.size() >= kMaxOpen) return fail(aErrResource);
  while (nextHandle_ == 0 || open_.count(nextHandle_) != 0) ++nextHandle_;
  const uint8_t handle = nextHandle_++;
  open_[handle] = Open{key, sub == kOpenWrite, false, 0, {}};
  reply.push_back(handle);
  return reply;
}

Payload StoreSlots::byHandle(const uint8_t* p, size_t length) {
  const uint8_t sub = p[1];
  const uint8_t handle = p[2];
  Payload reply{kStoreSlotCommand, sub, handle};
  const auto fail = [&](uint8_t code) {
    reply[1] = uint8_t(sub | kError);
    reply.push_back(code);
    return reply;
  };
  const auto found = open_.find(handle);
  if (found == open_.end()) return fail(aErrParam);
  Open& open = found->second;
  Slot& slot = slots_.at(open.slot);
  if (sub == kClose) {
    // Closing a write handle that wrote nothing empties the slot; after any failed write the old
    // contents stay, even if later writes succeeded.
    if (open.writing && !open.failed) slot.bytes = std::move(open.written);
    open_.erase(found);
    reply.push_back(0);
    return reply;
  }
  if (sub == kRead) {
    if (open.writing) return fail(aErrMode);
    // Clamped because AddSlot may have shortened the slot; reading at the end returns no data
    // bytes.
    const size_t at = std::min(open.position, slot.bytes.size());
    const size_t n = std::min(kChunk, slot.bytes.size() - at);
    for (size_t i = at; i < at + n; ++i) reply.push_back(slot.bytes[i]);
    open.position = at + n;
    return reply;
  }
  // Write.
  const size_t n = length - 3;
  if (!open.writing) return fail(aErrMode);
  // For example, with capacity 1024 and 1010 bytes written, 20 more make 1030 and fail with
  // aErrOverrun; the handle is then marked failed.
  const uint8_t code = n == 0 || n > kChunk                          ? uint8_t(aErrSize)
                       : open.written.size() + n > slot.capacity ? uint8_t(aErrOverrun)
                                                                 : uint8_t(aErrNone);
  if (code != aErrNone) {
    open.failed = true;
    return fail(code);
  }
  uint8_t sum = 0;
  // The byte sum wraps modulo 256: 0x80 and 0x90 give 0x10.
  for (size_t i = 0; i < n; ++i) sum = uint8_t(sum + p[3 + i]);
  open.written.insert(open.written.end(), p + 3, p + length);
  reply.push_back(sum);
  return reply;
}

}  // namespace modulesim
