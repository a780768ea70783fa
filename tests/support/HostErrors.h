#pragma once
// module_sim's count, printed at its exit, of what the host got wrong: malformed requests,
// framing errors, unhandled packets and wrong heartbeat answers.
#include <gtest/gtest.h>

#include <optional>
#include <string>

struct HostErrorCounts {
  size_t malformed = 0, framing = 0, unhandled = 0, wrongHeartbeats = 0;
};

// From module_sim's standard error; nothing when it has no such line.
std::optional<HostErrorCounts> ParseHostErrors(const std::string& summary);

// Succeeds when the summary has the line and every count on it is 0:
//   EXPECT_TRUE(NoHostErrors(summary));
testing::AssertionResult NoHostErrors(const std::string& summary);
