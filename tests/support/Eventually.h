#pragma once
// Waits for a condition that another thread or process brings about. The limit only matters
// when the condition never comes: it is generous, so a loaded or sanitized run is not
// mistaken for a fault.
#include <chrono>
#include <thread>

// The one limit of every wait in the tests; a helper that waits on its own uses it too.
inline constexpr std::chrono::milliseconds kEventuallyLimit{10000};

template <typename F>
bool Eventually(F condition, std::chrono::milliseconds limit = kEventuallyLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return condition();
}
