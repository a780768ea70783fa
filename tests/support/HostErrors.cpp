/*
 * Finds module_sim's host-error line in a summary, reads its four counts with sscanf, and turns
 * them into a gtest result that fails when the line is missing, does not match, or has any nonzero
 * count.
 */
#include "support/HostErrors.h"

#include <cstdio>

std::optional<HostErrorCounts> ParseHostErrors(const std::string& summary) {
  static const char kTag[] = "module_sim: host errors: ";
  const size_t at = summary.find(kTag);
  if (at == std::string::npos) return std::nullopt;
  HostErrorCounts c;
  // sizeof kTag - 1 steps past the tag without its terminating null.
  if (std::sscanf(summary.c_str() + at + sizeof kTag - 1,
                  "%zu malformed requests, %zu framing errors, %zu unhandled packets, %zu wrong heartbeat answers",
                  &c.malformed, &c.framing, &c.unhandled, &c.wrongHeartbeats) != 4)
    return std::nullopt;
  return c;
}

testing::AssertionResult NoHostErrors(const std::string& summary) {
  const auto counts = ParseHostErrors(summary);
  if (!counts) return testing::AssertionFailure() << "module_sim gave no count of host errors:\n" << summary;
  if (counts->malformed + counts->framing + counts->unhandled + counts->wrongHeartbeats != 0)
    return testing::AssertionFailure() << "the host sent module_sim what a module would not take:\n" << summary;
  return testing::AssertionSuccess();
}
