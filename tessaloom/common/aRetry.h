#pragma once
// The one way this code base tries something again: finding a module that restarts, connecting
// once more, opening a stream again. Tries run until one succeeds, the tries are spent or the
// deadline has passed; between two tries it waits on the retry clock (aClock), and before every
// n-th try it may refresh what the tries rely on (a fresh USB enumeration, say).
#include <cstdint>
#include <functional>

#include "tessaloom/common/aError.h"

struct aRetryPolicy {
  int tries = 1;            // at most this many tries; 0: as many as the deadline allows
  uint64_t waitMs = 0;      // between two tries
  uint64_t deadlineMs = 0;  // no try starts once this long has passed since the first; 0: none
  int refreshEvery = 0;     // the refresh runs before try n when n is a multiple of this; 0: never
};

struct aRetrySteps {
  // One try, numbered from 1: aErrNone ends the retries.
  std::function<aErr(int attempt)> attempt;
  std::function<void(int attempt)> refresh;  // optional
  // Waits between two tries; false stops the retries (a run being aborted). Optional: the retry
  // clock's sleep otherwise.
  std::function<bool(uint64_t ms)> wait;
  // Checked before every try; true stops the retries with aErrCancel. Optional.
  std::function<bool()> cancelled;
};

// The code of the last try (aErrNone when one succeeded, aErrCancel when stopped before a try).
aErr aRetry_Run(const aRetryPolicy& policy, const aRetrySteps& steps);
