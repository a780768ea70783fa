#pragma once
// Module queries (command 73): the build number, whether an entity option is offered, and how
// many entities of a class the module has.
#include <cstdint>
#include <optional>
#include <vector>

#include "sim/UeiEntity.h"

namespace modulesim {

constexpr uint8_t kModuleQueryCommand = 73;

// One entity of the module as the queries describe it; uei is null for an entity that does not
// speak UEI (the I2C bus).
struct EntityEntry {
  uint8_t command;
  uint8_t index;
  uint8_t group;
  const UeiEntity* uei;
};

struct QueryAnswers {
  uint32_t build = 0;
  bool shortBuild = false;  // fault: the build reply loses its last byte
  std::vector<EntityEntry> entities;
};

// The reply to one command 73 payload, nullopt for a query of no known shape.
std::optional<Payload> AnswerModuleQuery(const uint8_t* payload, size_t length, const QueryAnswers& answers);

}  // namespace modulesim
