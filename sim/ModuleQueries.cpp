/*
 * Answers module queries (command 73) from a QueryAnswers snapshot. AnswerModuleQuery checks the
 * payload length that each query byte requires, echoes the request and appends the answer; the
 * helpers search answers.entities by class. An unknown query byte or a length that does not fit
 * gives nullopt, leaving the response to the caller.
 */
#include "sim/ModuleQueries.h"

#include <algorithm>

#include "tessaloom/common/aError.h"
#include "tessaloom/common/aUEI.h"

namespace modulesim {
namespace {

constexpr uint8_t kBuild = 0xFF;
constexpr uint8_t kHasUei = 1;
constexpr uint8_t kClassQuantity = 4;
constexpr uint8_t kSubClassQuantity = 5;
constexpr uint8_t kEntityGroup = 6;

// 0 when the module offers the option in the directions the flags name (none: either).
uint8_t uei_support(const QueryAnswers& answers, uint8_t command, uint8_t option, uint8_t index, uint8_t flags) {
  // The index is compared after masking with ueiINDEX_MASK, and entries with a null uei never
  // match, so the I2C bus gets aErrInvalidEntity here even though class counts include it.
  const auto entity = std::find_if(answers.entities.begin(), answers.entities.end(), [&](const EntityEntry& e) {
    return e.command == command && e.index == (index & ueiINDEX_MASK) && e.uei != nullptr;
  });
  if (entity == answers.entities.end()) return aErrInvalidEntity;
  const UeiOption* o = entity->uei->Find(option & ueiOPTION_MASK);
  if (o == nullptr) return aErrInvalidOption;
  // An option whose get kind is Void counts as not readable; flags of 0 check only that the option
  // exists.
  const bool readable = o->get != UeiKind::None && o->get != UeiKind::Void;
  const bool writable = o->set != UeiKind::None;
  if ((flags & ueiOPTION_GET) != 0 && !readable) return aErrPermission;
  if ((flags & ueiOPTION_SET) != 0 && !writable) return aErrPermission;
  return aErrNone;
}

uint8_t class_count(const QueryAnswers& answers, uint8_t command) {
  return uint8_t(std::count_if(answers.entities.begin(), answers.entities.end(),
                               [&](const EntityEntry& e) { return e.command == command; }));
}

uint8_t class_group(const QueryAnswers& answers, uint8_t command) {
  // The first entry of the class gives the group; a class with no entity reports 0.
  for (const EntityEntry& e : answers.entities)
    if (e.command == command) return e.group;
  return 0;
}

}  // namespace

std::optional<Payload> AnswerModuleQuery(const uint8_t* p, size_t length, const QueryAnswers& answers) {
  if (length < 2 || p[0] != kModuleQueryCommand) return std::nullopt;
  const Payload request(p, p + length);
  switch (p[1]) {
    case kBuild: {
      if (length != 2) return std::nullopt;
      Payload reply = request;
      // E.g. build 1300 appends 00 00 05 14, making a 6-byte reply; the short-build fault drops
      // the final 14.
      AppendBigEndian(reply, answers.build, 4);
      if (answers.shortBuild) reply.pop_back();
      return reply;
    }
    case kHasUei: {
      if (length != 6) return std::nullopt;
      // The reply keeps command, query, class, option and index, and puts the result code where
      // the flags byte was.
      Payload reply(p, p + 5);
      reply.push_back(uei_support(answers, p[2], p[3], p[4], p[5]));
      return reply;
    }
    case kClassQuantity: {
      if (length != 3) return std::nullopt;
      Payload reply = request;
      reply.push_back(class_count(answers, p[2]));
      return reply;
    }
    // Every entity of this module sits in subclass 0.
    case kSubClassQuantity: {
      if (length != 4) return std::nullopt;
      Payload reply = request;
      reply.push_back(p[3] == 0 ? class_count(answers, p[2]) : 0);
      return reply;
    }
    case kEntityGroup: {
      if (length != 4) return std::nullopt;
      Payload reply = request;
      reply.push_back(p[3] == 0 ? class_group(answers, p[2]) : 0);
      return reply;
    }
    default:
      return std::nullopt;
  }
}

}  // namespace modulesim
