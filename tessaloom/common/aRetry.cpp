/*
 * aRetry_Run makes numbered tries until one succeeds, the tries run out, a wait is refused,
 * cancellation is asked for or the deadline would be passed.
 */
#include "tessaloom/common/aRetry.h"

#include "tessaloom/unix/aClock.h"

aErr aRetry_Run(const aRetryPolicy& policy, const aRetrySteps& steps) {
  if (!steps.attempt) return aErrParam;
  const uint64_t started = aClock_Now();
  // Whether a try that waited `ahead` more would start too late.
  const auto overdue = [&](uint64_t ahead) {
    return policy.deadlineMs > 0 && aClock_Now() - started + ahead >= policy.deadlineMs;
  };
  aErr err = aErrCancel;
  for (int attempt = 1; policy.tries <= 0 || attempt <= policy.tries; ++attempt) {
    if (steps.cancelled && steps.cancelled()) return aErrCancel;
    if (steps.refresh && policy.refreshEvery > 0 && attempt % policy.refreshEvery == 0) steps.refresh(attempt);
    err = steps.attempt(attempt);
    // With a deadline of 100 ms and a wait of 30, a try failing at 75 ms stops here: 75 + 30
    // passes 100, so no wait is spent.
    if (err == aErrNone || (policy.tries > 0 && attempt == policy.tries) || overdue(policy.waitMs)) return err;
    if (policy.waitMs > 0) {
      if (!steps.wait) {
        aClock_Sleep(policy.waitMs);
      } else if (!steps.wait(policy.waitMs)) {
        return err;
      }
    }
    if (overdue(0)) return err;
  }
  return err;
}
