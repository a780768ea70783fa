// What updating a bench of modules at once costs against updating one: the wall time of
// `updater -U` on four simulated network modules together (-d with their four serial numbers)
// against the same update of one module alone, from the same stored build, in the same run; and
// the peak memory of the four-module run. Each module leaves the network while its loader starts
// and its new firmware boots, as a real one does, and comes back running the new build, which the
// updater checks. The modules are found by network discovery, so this runs only inside a network
// namespace with 10.199.0.2 on an interface of its own (.ci/run makes one).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/BenchChild.h"

namespace {

using bench::Child;
using Clock = std::chrono::steady_clock;

constexpr const char* kSerials[] = {"40F5849A", "2181F0EE", "11223344", "0BADF00D"};
constexpr size_t kFirmwareBytes = 256 * 1024;

std::vector<std::string> module_args(const char* serial) {
  return {MODULE_SIM_BINARY, "--tcp",          "--discovery",    "10.199.0.2", "--serial",     serial,
          "--model",         "5",              "--block-size",   "4096",       "--flash",      "0,100000",
          "--features",      "80000000",       "--leave-on-load", "20",        "--leave-on-reboot", "600",
          "--reboot-build",  "1400",           "--reboot-version", "2.12.2"};
}

// The build, stored for each module as the store keeps it (a -G would have put it there).
bool store_build(const std::string& dir) {
  const std::string payload = dir + "/firmware.bin";
  FILE* out = std::fopen(payload.c_str(), "wb");
  if (out == nullptr) return false;
  uint32_t x = 0x12345678;
  for (size_t i = 0; i < kFirmwareBytes; ++i) {
    x = x * 1103515245 + 12345;
    std::fputc(int((x >> 16) & 0xFF), out);
  }
  std::fclose(out);
  const std::string description = dir + "/build.txt";
  out = std::fopen(description.c_str(), "w");
  if (out == nullptr) return false;
  std::fprintf(out, "info 1400 2.12.2 00000000 Shuttle\nloader 0x10000000 code:300:1\nfirmware 0x00000000 file:%s\n"
               "offsets 0x00000100 0x00000200\n", payload.c_str());
  std::fclose(out);
  const std::string file = dir + "/1400.bird";
  Child writer = bench::start({BIRDWRITER_BINARY, "-o", file, description}, false);
  if (bench::finish(writer, 60) != 0) return false;
  for (const char* serial : kSerials) {
    const std::string folder = dir + "/updater/" + serial;
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    std::filesystem::copy_file(file, folder + "/1400.bird", std::filesystem::copy_options::overwrite_existing, error);
    if (error) return false;
  }
  return true;
}

struct Run {
  double seconds = -1;
  long peakKb = 0;
};

// Updates the first `count` modules in one run of the updater; negative seconds when it failed.
Run update(const std::string& dir, size_t count) {
  std::vector<Child> modules;
  bool ready = true;
  for (size_t i = 0; i < count; ++i) {
    modules.push_back(bench::start(module_args(kSerials[i]), true));
    ready = bench::first_line(modules.back()).rfind("port ", 0) == 0 && ready;
  }
  std::string list;
  for (size_t i = 0; i < count; ++i) list += (i == 0 ? "" : ",") + std::string(kSerials[i]);
  Run run;
  if (ready) {
    const auto started = Clock::now();
    Child updater = bench::start({UPDATER_BINARY, "-i", dir, "-U", "-d", list, "-b", "1400"}, true);
    const int status = bench::finish(updater, 600, &run.peakKb);
    if (status == 0) run.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  }
  for (Child& module : modules) bench::finish(module, 10);
  return run;
}

}  // namespace

int main() {
  char scratch[] = "/tmp/fleet-bench-XXXXXX";
  if (mkdtemp(scratch) == nullptr) return 1;
  const std::string dir = scratch;
  int result = 0;
  if (!store_build(dir)) {
    std::printf("fleet update: the build could not be made\n");
    result = 1;
  } else {
    const Run one = update(dir, 1);
    const Run four = update(dir, 4);
    if (one.seconds <= 0 || four.seconds <= 0) {
      std::printf("fleet update: an update failed (one module %.2f s, four modules %.2f s)\n", one.seconds,
                  four.seconds);
      result = 1;
    } else {
      std::printf("fleet update (-U on 4 network modules at once against 1 alone, %zu KiB build): %.2f s against "
                  "%.2f s, ratio %.2f (target <= 1.5); peak memory of the 4-module run %.1f MiB (1 module: %.1f MiB)\n",
                  kFirmwareBytes / 1024, four.seconds, one.seconds, four.seconds / one.seconds,
                  double(four.peakKb) / 1024, double(one.peakKb) / 1024);
    }
  }
  std::error_code error;
  std::filesystem::remove_all(dir, error);
  return result;
}
