/*
 * Binds an entity handle to a Module with init, then addresses that entity's numbered options as
 * UEI records, in 8-, 16- and 32-bit and byte-string forms, each with or without a subindex.
 * Subclasses such as I2CClass build their own command packets on sendPacket and receivePacket, and
 * use getIndex to fill in the entity's index byte. Copying is deleted, so no two handles come to
 * share one impl through a copy.
 */
#pragma once
// Host-side handle of one entity (class and index) on one Module: reads (get), writes (set) and
// invocations (call) of its numbered options through UEI messages, and its streamed values.
#include <cstddef>
#include <cstdint>

#include "tessaloom/api/Link.h"
#include "tessaloom/api/Module.h"

namespace Marlovex {
namespace Tessaloom {

class EntityClass {
 public:
  EntityClass();
  virtual ~EntityClass();
  EntityClass(const EntityClass&) = delete;
  EntityClass& operator=(const EntityClass&) = delete;

  // I2CClass passes its class number as `command`, so this value is the entity's class, paired
  // with `index` to address one entity on the module.
  void init(Module* module, uint8_t command, uint8_t index);
  uint8_t getIndex() const;

  // I2CClass::transfer hands the request's first byte here as `command` and the remaining bytes as
  // the payload.
  aErr sendPacket(uint8_t command, uint8_t length, const uint8_t* bytes);
  // *length: prefix length on entry, payload length on return; `capacity` bounds the copy.
  aErr receivePacket(const uint8_t* prefix, uint8_t* length, uint8_t* bytes, size_t capacity);

  aErr getUEI(uint8_t option, uei* record);
  aErr setUEI(uint8_t option, uei* record);
  aErr setUEI(uint8_t option, uint8_t subindex, uei* record);
  aErr callUEI(uint8_t option);

  aErr getUEI8(uint8_t option, uint8_t* value);
  aErr getUEI16(uint8_t option, uint16_t* value);
  aErr getUEI32(uint8_t option, uint32_t* value);
  aErr getUEI8(uint8_t option, uint8_t subindex, uint8_t* value);
  aErr getUEI16(uint8_t option, uint8_t subindex, uint16_t* value);
  aErr getUEI32(uint8_t option, uint8_t subindex, uint32_t* value);
  aErr setUEI8(uint8_t option, uint8_t value);
  aErr setUEI16(uint8_t option, uint16_t value);
  aErr setUEI32(uint8_t option, uint32_t value);
  aErr setUEI8(uint8_t option, uint8_t subindex, uint8_t value);
  aErr setUEI16(uint8_t option, uint8_t subindex, uint16_t value);
  aErr setUEI32(uint8_t option, uint8_t subindex, uint32_t value);
  aErr setUEIBytes(uint8_t option, const uint8_t* bytes, size_t length);
  aErr getUEIBytes(uint8_t option, uint8_t* buffer, size_t bufferLength, size_t* received);
  static aErr getUEIBytesCheck(size_t* count, size_t unit);

  aErr awaitUEI32Val(uint8_t option, uint32_t* value, uint32_t milliseconds);
  aErr drainUEI(uint8_t option);

  aErr setStreamEnabled(bool enabled);
  aErr registerOptionCallback(uint8_t option, bool enable, aStreamCallback callback, void* reference);
  aErr getStreamStatus(StreamStatusEntry* entries, size_t capacity, size_t* count);

  aErr saveEntityToStore();
  aErr loadEntityFromStore();
  aErr resetEntityToFactoryDefaults();

  // Left incomplete here; m_impl points to it, which keeps the private state out of this header.
  struct impl;

 protected:
  Module* module() const;
  Link* link() const;

 private:
  aErr get(uint8_t option, uei* record, bool* streamed);
  aErr typedGet(uint8_t option, bool withSubindex, uint8_t subindex, ueiType type, uint32_t* value);
  aErr typedSet(uint8_t option, bool withSubindex, uint8_t subindex, uei* record);
  aErr storeCommand(uint8_t option);

  impl* m_impl;
};

}  // namespace Tessaloom
}  // namespace Marlovex
