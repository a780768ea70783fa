// What reading a bench of USB modules costs against reading one: the discovery that -D -t USB
// runs (enumerate, then open each module, read its build, version and name, close), timed in
// the same process with one simulated module on the emulated bus and then with four. Run it
// under umockdev-wrapper. Only the emulated bus is touched: no network discovery runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "ui/UpdaterDisplayInterface.h"
#include "sim/UsbModuleBed.h"
#include "tessaloom/common/aDefs.h"
#include "tessaloom/common/aDiscovery.h"
#include "updater/Updater.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 7;

class QuietDisplay : public UpdaterDisplayInterface {
 public:
  void display_progress(bool) override {}
  void update_progress(double, const char*) override {}
  void update_spinner(bool, const char*) override {}
  void info_message(const char*) override {}
  void error_message(const char* text) override { std::fprintf(stderr, "%s\n", text); }
};

bool count_module(const linkSpec*, bool* success, void* count) {
  ++*static_cast<size_t*>(count);
  *success = true;
  return true;
}

double median(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// The median time of listing the modules on the bus alone (what discovery does before it opens
// any), in ms; negative when it did not list them all.
double median_listing_ms(size_t expected) {
  std::vector<double> times;
  for (int round = 0; round < kRounds; ++round) {
    size_t count = 0;
    const auto start = Clock::now();
    aDiscovery_EnumerateModules(USB, count_module, &count, 0);
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (count != expected) return -1;
  }
  return median(times);
}

// The median time of a discovery, in ms; negative when it did not read every module.
double median_discovery_ms(Updater& updater, size_t expected) {
  std::vector<double> times;
  for (int round = 0; round < kRounds; ++round) {
    const auto start = Clock::now();
    const std::vector<DeviceInfo> found = updater.Discover_Devices(USB);
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    const size_t read = static_cast<size_t>(
        std::count_if(found.begin(), found.end(), [](const DeviceInfo& d) { return d.error == aErrNone; }));
    if (found.size() != expected || read != expected) return -1;
  }
  return median(times);
}

}  // namespace

int main() {
  try {
    char storeTemplate[] = "/tmp/usb-discovery-bench-XXXXXX";
    if (mkdtemp(storeTemplate) == nullptr) return 1;
    const std::string store = storeTemplate;
    QuietDisplay display;
    Updater updater("http://127.0.0.1:9/", store.c_str(), display);
    modulesim::UsbModuleBed bed;
    modulesim::ModuleIdentity identity;
    identity.serial = 0x40F58490;
    identity.address = 4;
    bed.AddModule(identity);
    const double one = median_discovery_ms(updater, 1);
    const double listOne = median_listing_ms(1);
    for (uint32_t i = 1; i < 4; ++i) {
      identity.serial = 0x40F58490 + i;
      bed.AddModule(identity);
    }
    const double four = median_discovery_ms(updater, 4);
    const double listFour = median_listing_ms(4);
    std::system(("rm -rf '" + store + "'").c_str());
    if (one <= 0 || four <= 0 || listOne <= 0 || listFour <= 0) {
      std::printf("USB discovery: not every simulated module was read\n");
      return 1;
    }
    std::printf("USB discovery (-D -t USB), median ms: four modules %.1f, one module %.1f, ratio %.2f (target <= 1.5)\n",
                four, one, four / one);
    std::printf("  of which listing the bus before any module is opened: four %.1f, one %.1f\n", listFour, listOne);
  } catch (const std::exception& e) {
    std::printf("USB discovery: %s\n", e.what());
    return 1;
  }
  return 0;
}
