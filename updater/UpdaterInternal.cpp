#include "updater/UpdaterInternal.h"

#include <chrono>
#include <cstdlib>
#include <future>
#include <system_error>
#include <thread>

#include "updater/UpdateServerRequest.h"

namespace {

constexpr std::chrono::milliseconds kSpinnerStep{100};

}  // namespace

uint64_t _retry_wait_ms(uint64_t ms) {
  static const double scale = [] {
    const char* text = std::getenv("TESSALOOM_TEST_TIME_SCALE");
    if (text == nullptr) return 1.0;
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    return end != text && *end == '\0' && value >= 0.01 && value <= 1.0 ? value : 1.0;
  }();
  return static_cast<uint64_t>(static_cast<double>(ms) * scale);
}

bool _ping_server(UpdaterDisplayInterface& display, const std::string& url) {
  if (UpdateServerRequest::ping(url.c_str())) return true;
  display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Server request failed for %s", url.c_str());
  return false;
}

bool _run_with_spinner(UpdaterDisplayInterface& display, const char* label, const std::function<bool()>& work) {
  std::promise<bool> slot;
  std::future<bool> result = slot.get_future();
  std::thread worker;
  try {
    worker = std::thread([&slot, &work] {
      bool ok = false;
      try {
        ok = work();
      } catch (...) {
        ok = false;
      }
      slot.set_value(ok);
    });
  } catch (const std::system_error&) {
    slot.set_value(false);  // no thread to be had: the work fails like any other failure
  }
  display.update_spinner(true, label);
  while (result.wait_for(kSpinnerStep) != std::future_status::ready) display.update_spinner(true, label);
  display.update_spinner(false, label);
  const bool ok = result.get();
  if (worker.joinable()) worker.join();
  return ok;
}
