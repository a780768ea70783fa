/*
 * Reads and writes one entity of a module, named by a command byte and an index, by exchanging UEI
 * records over the module's Link. init sets the module, command and index, and must come before
 * any call that reaches the link; until a module is set, those calls return aErrResource. Reads
 * first ask the link for a streamed value, and only when none exists do they send a get request
 * and wait for the matching reply. Writes send a set request and then check the set reply. The
 * typed accessors all go through get, typedGet and typedSet, and the store calls go through a
 * second instance aimed at the entity store command.
 */
#include "tessaloom/api/EntityClass.h"

#include <algorithm>
#include <cstdint>

#include "tessaloom/api/UEIFilters.h"

namespace Marlovex {
namespace Tessaloom {

namespace {

// The entity store's command; store requests go to its index 0.
constexpr uint8_t kEntityStore = 92;
constexpr uint8_t kSaveToStore = 0, kResetToFactory = 1, kLoadFromStore = 2;
// How long to wait for each packet of a bytes reply, in milliseconds.
constexpr uint64_t kBytesWaitMs = 1000;

// A reply whose index carries the error bit holds its code in byteVal. A zero code becomes
// aErrUnknown, so an error reply never reads as success.
aErr errorCode(const uei& record) {
  return (record.index & ueiINDEX_ERROR) != 0
             ? (record.value.byteVal == aErrNone ? aErrUnknown : static_cast<aErr>(record.value.byteVal))
             : aErrNone;
}

}  // namespace

struct EntityClass::impl {
  EntityClass* owner = nullptr;
  Module* module = nullptr;
  uint8_t command = 0;
  uint8_t index = 0;
};

EntityClass::EntityClass() : m_impl(new impl) { m_impl->owner = this; }

EntityClass::~EntityClass() { delete m_impl; }

// May be called again to point this instance at another module or entity.
void EntityClass::init(Module* module, uint8_t command, uint8_t index) {
  m_impl->module = module;
  m_impl->command = command;
  m_impl->index = index;
}

uint8_t EntityClass::getIndex() const { return m_impl->index; }

Module* EntityClass::module() const { return m_impl->module; }

// Null while no module is set, which makes every caller below return aErrResource.
Link* EntityClass::link() const { return m_impl->module != nullptr ? m_impl->module->getLink() : nullptr; }

// Sends a raw packet to this module's address; command is the packet's own command, not the
// entity's.
aErr EntityClass::sendPacket(uint8_t command, uint8_t length, const uint8_t* bytes) {
  if (link() == nullptr) return aErrResource;
  return link()->sendPacket(m_impl->module->getModuleAddress(), command, length, bytes);
}

aErr EntityClass::receivePacket(const uint8_t* prefix, uint8_t* length, uint8_t* bytes, size_t capacity) {
  if (link() == nullptr) return aErrResource;
  return link()->receivePacketFrom(m_impl->module->getModuleAddress(), prefix, length, bytes, capacity);
}

// For callers that have no use for the streamed flag.
aErr EntityClass::getUEI(uint8_t option, uei* record) {
  bool streamed = false;
  return get(option, record, &streamed);
}

aErr EntityClass::get(uint8_t option, uei* record, bool* streamed) {
  *streamed = false;
  if (record == nullptr) return aErrParam;
  Link* l = link();
  if (l == nullptr) return aErrResource;
  const uint8_t address = m_impl->module->getModuleAddress();
  // A byte-typed record carries the subindex in byteVal; records of any other type use subindex 0.
  const uint8_t subindex = record->valueType == UEI_BYTE ? record->value.byteVal : 0;
  uint32_t value = 0;
  const aErr stream = l->getStreamValue(address, m_impl->command, option, m_impl->index, subindex, &value);
  // Any answer other than aErrNotFound, aErrStreamStale included, counts as a stream answer: the
  // value is stored and that code is returned without asking the module.
  if (stream != aErrNotFound) {
    record->value.intVal = value;
    *streamed = true;
    return stream;
  }
  // The request is a copy, so the caller's record is not changed by the GET flag on option or the
  // REQUEST flag on index.
  uei request = *record;
  request.module = address;
  request.command = m_impl->command;
  request.option = static_cast<uint8_t>(option | ueiOPTION_GET);
  request.index = static_cast<uint8_t>(m_impl->index | ueiINDEX_REQUEST);
  aErr err = l->sendUEI(request);
  if (err != aErrNone) return err;
  // The record is reset to the plain option and index so receiveUEI can match the reply against
  // it.
  record->module = address;
  record->command = m_impl->command;
  record->option = option;
  record->index = m_impl->index;
  // The reply decides the type; a reply of no known layout leaves this mark. A bytes record
  // keeps its type until then, since its length decides how long to wait.
  if (record->valueType != UEI_BYTES) record->valueType = kUEIUndecoded;
  err = l->receiveUEI(address, m_impl->command, option, m_impl->index, record);
  if (err != aErrNone) return err;
  // A received reply can still be an error reply; errorCode reads its code.
  return errorCode(*record);
}

aErr EntityClass::typedSet(uint8_t option, bool withSubindex, uint8_t subindex, uei* record) {
  Link* l = link();
  if (l == nullptr) return aErrResource;
  const uint8_t address = m_impl->module->getModuleAddress();
  // The flags are set on the caller's record itself, so after the call its option and index hold
  // the SET and REQUEST bits.
  record->module = address;
  record->command = m_impl->command;
  record->option = static_cast<uint8_t>(option | ueiOPTION_SET);
  record->index = static_cast<uint8_t>(m_impl->index | ueiINDEX_REQUEST);
  aErr err = withSubindex ? l->sendUEI(*record, subindex) : l->sendUEI(*record);
  if (err != aErrNone) return err;
  // The reply is matched on the option with the REPLY_SET flag and on the plain index.
  uei reply = *record;
  reply.option = static_cast<uint8_t>(option | ueiREPLY_SET);
  reply.index = m_impl->index;
  err = l->receiveUEI(address, m_impl->command, reply.option, m_impl->index, &reply);
  if (err != aErrNone) return err;
  return errorCode(reply);
}

aErr EntityClass::setUEI(uint8_t option, uei* record) {
  if (record == nullptr) return aErrParam;
  return typedSet(option, false, 0, record);
}

aErr EntityClass::setUEI(uint8_t option, uint8_t subindex, uei* record) {
  if (record == nullptr) return aErrParam;
  return typedSet(option, true, subindex, record);
}

// A set that carries no value.
aErr EntityClass::callUEI(uint8_t option) {
  uei record{};
  record.valueType = UEI_VOID;
  return typedSet(option, false, 0, &record);
}

// A value of another size than asked for is refused whole: nothing is stored.
aErr EntityClass::typedGet(uint8_t option, bool withSubindex, uint8_t subindex, ueiType type, uint32_t* value) {
  uei record{};
  // Carries the subindex the same way as get does: the record is UEI_BYTE, with the subindex in
  // byteVal, only when a subindex is wanted.
  record.valueType = withSubindex ? UEI_BYTE : UEI_VOID;
  record.value.byteVal = subindex;
  bool streamed = false;
  const aErr err = get(option, &record, &streamed);
  // A stale stream value is still delivered, with aErrStreamStale as the status.
  if (err != aErrNone && err != aErrStreamStale) return err;
  // Streamed values skip the type check and arrive as 32 bits; the narrower getters cut them down.
  if (streamed) {
    *value = record.value.intVal;
    return err;
  }
  // For example, getUEI16 answered by a byte-typed reply returns aErrSize and leaves value
  // unchanged.
  if (record.valueType != type) return aErrSize;
  *value = type == UEI_BYTE ? record.value.byteVal : type == UEI_SHORT ? record.value.shortVal : record.value.intVal;
  return err;
}

aErr EntityClass::getUEI8(uint8_t option, uint8_t* value) {
  if (value == nullptr) return aErrParam;
  uint32_t v = 0;
  const aErr err = typedGet(option, false, 0, UEI_BYTE, &v);
  // The 32-bit result is narrowed, so a streamed 0x1234 is stored as 0x34. The value is also
  // written on aErrStreamStale.
  if (err == aErrNone || err == aErrStreamStale) *value = static_cast<uint8_t>(v);
  return err;
}

aErr EntityClass::getUEI16(uint8_t option, uint16_t* value) {
  if (value == nullptr) return aErrParam;
  uint32_t v = 0;
  const aErr err = typedGet(option, false, 0, UEI_SHORT, &v);
  // Narrowed to 16 bits, so a streamed 0x12345 is stored as 0x2345.
  if (err == aErrNone || err == aErrStreamStale) *value = static_cast<uint16_t>(v);
  return err;
}

aErr EntityClass::getUEI32(uint8_t option, uint32_t* value) {
  if (value == nullptr) return aErrParam;
  // Needs no narrowing: typedGet writes value only on success or with a stale stream value.
  return typedGet(option, false, 0, UEI_INT, value);
}

aErr EntityClass::getUEI8(uint8_t option, uint8_t subindex, uint8_t* value) {
  if (value == nullptr) return aErrParam;
  uint32_t v = 0;
  const aErr err = typedGet(option, true, subindex, UEI_BYTE, &v);
  if (err == aErrNone || err == aErrStreamStale) *value = static_cast<uint8_t>(v);
  return err;
}

aErr EntityClass::getUEI16(uint8_t option, uint8_t subindex, uint16_t* value) {
  if (value == nullptr) return aErrParam;
  uint32_t v = 0;
  const aErr err = typedGet(option, true, subindex, UEI_SHORT, &v);
  if (err == aErrNone || err == aErrStreamStale) *value = static_cast<uint16_t>(v);
  return err;
}

aErr EntityClass::getUEI32(uint8_t option, uint8_t subindex, uint32_t* value) {
  if (value == nullptr) return aErrParam;
  return typedGet(option, true, subindex, UEI_INT, value);
}

aErr EntityClass::setUEI8(uint8_t option, uint8_t value) {
  uei r{};
  r.valueType = UEI_BYTE;
  r.value.byteVal = value;
  return typedSet(option, false, 0, &r);
}

aErr EntityClass::setUEI16(uint8_t option, uint16_t value) {
  uei r{};
  r.valueType = UEI_SHORT;
  r.value.shortVal = value;
  return typedSet(option, false, 0, &r);
}

aErr EntityClass::setUEI32(uint8_t option, uint32_t value) {
  uei r{};
  r.valueType = UEI_INT;
  r.value.intVal = value;
  return typedSet(option, false, 0, &r);
}

aErr EntityClass::setUEI8(uint8_t option, uint8_t subindex, uint8_t value) {
  uei r{};
  r.valueType = UEI_BYTE;
  r.value.byteVal = value;
  return typedSet(option, true, subindex, &r);
}

aErr EntityClass::setUEI16(uint8_t option, uint8_t subindex, uint16_t value) {
  uei r{};
  r.valueType = UEI_SHORT;
  r.value.shortVal = value;
  return typedSet(option, true, subindex, &r);
}

aErr EntityClass::setUEI32(uint8_t option, uint8_t subindex, uint32_t value) {
  uei r{};
  r.valueType = UEI_INT;
  r.value.intVal = value;
  return typedSet(option, true, subindex, &r);
}

aErr EntityClass::setUEIBytes(uint8_t option, const uint8_t* bytes, size_t length) {
  // An empty payload may have a null pointer; a non-empty payload may not.
  if (length > 0 && bytes == nullptr) return aErrParam;
  // The record's length field is 32 bits, so a longer input is refused rather than cut.
  if (length > UINT32_MAX) return aErrSize;
  uei r{};
  r.valueType = UEI_BYTES;
  r.value.bytes.buffer = const_cast<uint8_t*>(bytes);  // only read while sending
  r.value.bytes.length = static_cast<uint32_t>(length);
  return typedSet(option, false, 0, &r);
}

aErr EntityClass::getUEIBytes(uint8_t option, uint8_t* buffer, size_t bufferLength, size_t* received) {
  if (buffer == nullptr || received == nullptr || bufferLength == 0) return aErrParam;
  *received = 0;
  Link* l = link();
  if (l == nullptr) return aErrResource;
  const uint8_t address = m_impl->module->getModuleAddress();
  uei request{};
  request.module = address;
  request.command = m_impl->command;
  request.option = static_cast<uint8_t>(option | ueiOPTION_GET);
  request.index = static_cast<uint8_t>(m_impl->index | ueiINDEX_REQUEST);
  // The request carries no value; the reply arrives as a run of numbered packets.
  request.valueType = UEI_VOID;
  aErr err = l->sendUEI(request);
  if (err != aErrNone) return err;
  UEIBytesReply reply;
  reply.module = address;
  reply.command = m_impl->command;
  reply.option = option;
  reply.index = m_impl->index;
  reply.buffer = buffer;
  // Clamped so that the capacity fits the 32-bit field.
  reply.capacity = static_cast<uint32_t>(std::min<size_t>(bufferLength, UINT32_MAX));
  uint32_t before = 0;
  for (;;) {
    // Each packet is awaited for up to kBytesWaitMs, so the total wait grows with the number of
    // packets.
    err = l->awaitReply(sUEIBytesFilter, &reply, kBytesWaitMs);
    *received = reply.received;
    if (err != aErrNone) return err;
    // Mapped as errorCode maps codes: an error reply with code 0 becomes aErrUnknown.
    if (reply.error) return reply.code == aErrNone ? aErrUnknown : static_cast<aErr>(reply.code);
    if (!reply.more) return aErrNone;
    // Every packet that promises more must bring something, or a module could keep this going.
    if (reply.received == before) return aErrPacket;
    before = reply.received;
    // The next packet must carry the following sequence number, which wraps within
    // ueiBYTES_SEQUENCE_MASK.
    reply.expected = static_cast<uint8_t>((reply.expected + 1) & ueiBYTES_SEQUENCE_MASK);
  }
}

// Turns a byte count into a count of units: 12 bytes with unit 4 give 3. 10 bytes with unit 4
// return aErrMemory and leave count unchanged, as do a null count and a unit of 0.
aErr EntityClass::getUEIBytesCheck(size_t* count, size_t unit) {
  if (count == nullptr || unit == 0 || *count % unit != 0) return aErrMemory;
  *count /= unit;
  return aErrNone;
}

// Sends nothing. It waits for a record from this module that matches the plain option and index,
// lets that reply decide its type, and returns aErrSize unless the reply decodes as a 32-bit
// value.
aErr EntityClass::awaitUEI32Val(uint8_t option, uint32_t* value, uint32_t) {
  if (value == nullptr) return aErrParam;
  Link* l = link();
  if (l == nullptr) return aErrResource;
  uei record{};
  record.module = m_impl->module->getModuleAddress();
  record.command = m_impl->command;
  record.option = option;
  record.index = m_impl->index;
  record.valueType = kUEIUndecoded;
  aErr err = l->receiveUEI(record.module, record.command, option, record.index, &record);
  if (err != aErrNone) return err;
  err = errorCode(record);
  if (err != aErrNone) return err;
  if (record.valueType != UEI_INT) return aErrSize;
  *value = record.value.intVal;
  return aErrNone;
}

aErr EntityClass::drainUEI(uint8_t option) {
  Link* l = link();
  if (l == nullptr) return aErrResource;
  // Discards packets already queued for this entity and option.
  return l->dropMatchingUEIPackets(m_impl->module->getModuleAddress(), m_impl->command, option, m_impl->index);
}

aErr EntityClass::setStreamEnabled(bool enabled) {
  Link* l = link();
  if (l == nullptr) return aErrResource;
  // STREAM_WILDCARD in place of the option applies the change to every option of this entity.
  return l->enableStream(m_impl->module->getModuleAddress(), m_impl->command, STREAM_WILDCARD, m_impl->index, enabled);
}

aErr EntityClass::registerOptionCallback(uint8_t option, bool enable, aStreamCallback callback, void* reference) {
  Link* l = link();
  if (l == nullptr) return aErrResource;
  return l->registerStreamCallback(m_impl->module->getModuleAddress(), m_impl->command, option, m_impl->index, enable,
                                   callback, reference);
}

aErr EntityClass::getStreamStatus(StreamStatusEntry* entries, size_t capacity, size_t* count) {
  Link* l = link();
  if (l == nullptr) return aErrResource;
  // Wildcards stand in for the fields this entity does not fix, so entries for all its options are
  // listed.
  return l->getStreamStatus(m_impl->module->getModuleAddress(), m_impl->command, STREAM_WILDCARD, m_impl->index,
                            STREAM_WILDCARD, entries, capacity, count);
}

// A second instance on the same module addresses the store command. The value packs this entity's
// command into the high byte and its index into the low byte, so command 18 and index 3 give
// 0x1203 (4611).
aErr EntityClass::storeCommand(uint8_t option) {
  Link* l = link();
  // Checked first, so a missing link fails before the store instance is built.
  if (l == nullptr) return aErrResource;
  EntityClass store;
  store.init(m_impl->module, kEntityStore, 0);
  return store.setUEI32(option, static_cast<uint32_t>((uint32_t{m_impl->command} << 8) + m_impl->index));
}

aErr EntityClass::saveEntityToStore() { return storeCommand(kSaveToStore); }
aErr EntityClass::loadEntityFromStore() { return storeCommand(kLoadFromStore); }
aErr EntityClass::resetEntityToFactoryDefaults() { return storeCommand(kResetToFactory); }

}  // namespace Tessaloom
}  // namespace Marlovex
