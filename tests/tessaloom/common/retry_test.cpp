// The one retry policy, on a clock the test holds: tries, waits, refreshes, deadline, stops.
#include "tessaloom/common/aRetry.h"

#include <gtest/gtest.h>

#include <vector>

#include "tessaloom/unix/aClock.h"

namespace {

// A clock that moves only when something sleeps on it.
uint64_t g_now = 0;
// Every sleep is recorded and moves g_now by exactly its length, so waits and deadlines are
// counted in exact milliseconds.
std::vector<uint64_t> g_sleeps;
uint64_t fake_now() { return g_now; }
void fake_sleep(uint64_t ms) {
  g_sleeps.push_back(ms);
  g_now += ms;
}
const aClock kFake{fake_now, fake_sleep};

struct Retry : testing::Test {
  void SetUp() override {
    // Each test starts at 1000 ms with no waits recorded and the fake clock installed; TearDown
    // uninstalls it.
    g_now = 1000;
    g_sleeps.clear();
    aClock_Set(&kFake);
  }
  void TearDown() override { aClock_Set(nullptr); }
};

}  // namespace

TEST_F(Retry, TriesUntilOneSucceedsWaitingBetweenThemAndRefreshingEveryThird) {
  aRetryPolicy policy;
  policy.tries = 15;
  policy.waitMs = 1000;
  policy.refreshEvery = 3;
  std::vector<int> tries, refreshes;
  aRetrySteps steps;
  steps.attempt = [&](int n) {
    tries.push_back(n);
    // Try 7 succeeds, so tries run from 1 to 7, refresh is called with 3 and 6, and six waits fall
    // between the seven tries.
    return n == 7 ? aErrNone : aErrNotFound;
  };
  steps.refresh = [&](int n) { refreshes.push_back(n); };
  EXPECT_EQ(aRetry_Run(policy, steps), aErrNone);
  EXPECT_EQ(tries, (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(refreshes, (std::vector<int>{3, 6}));
  EXPECT_EQ(g_sleeps, std::vector<uint64_t>(6, 1000)) << "a wait between two tries, none after the last";
}

TEST_F(Retry, TheTriesOrTheDeadlineEndItWithTheLastTrysCode) {
  struct Case {
    int tries;
    uint64_t deadlineMs;
    int made;  // tries made
  };
  // No try starts once the deadline has passed, and no wait is made for a try that would.
  const Case cases[] = {{5, 0, 5}, {0, 3500, 4}, {10, 2000, 2}, {10, 2001, 3}, {2, 60000, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.tries << " tries, deadline " << c.deadlineMs);
    g_sleeps.clear();
    aRetryPolicy policy;
    policy.tries = c.tries;
    policy.waitMs = 1000;
    policy.deadlineMs = c.deadlineMs;
    int made = 0;
    aRetrySteps steps;
    steps.attempt = [&](int) { return ++made == 1 ? aErrTimeout : aErrBusy; };
    EXPECT_EQ(aRetry_Run(policy, steps), aErrBusy);
    EXPECT_EQ(made, c.made);
    EXPECT_EQ(g_sleeps.size(), size_t(c.made - 1));
  }
}

TEST_F(Retry, AStoppedWaitOrACancelEndsItAtOnce) {
  aRetryPolicy policy;
  policy.tries = 10;
  policy.waitMs = 1000;
  int made = 0;
  aRetrySteps steps;
  steps.attempt = [&](int) {
    ++made;
    return aErrNotFound;
  };
  // A wait that returns false ends the run right after the first try, with that try's code.
  steps.wait = [](uint64_t) { return false; };
  EXPECT_EQ(aRetry_Run(policy, steps), aErrNotFound);
  EXPECT_EQ(made, 1);

  made = 0;
  steps.wait = nullptr;
  // Cancelled turns true after the second try, and the run then returns aErrCancel rather than the
  // try's code.
  steps.cancelled = [&] { return made == 2; };
  EXPECT_EQ(aRetry_Run(policy, steps), aErrCancel);
  EXPECT_EQ(made, 2);
}
