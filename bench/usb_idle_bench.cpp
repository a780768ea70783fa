// What an open, idle USB link costs: CPU-seconds per second of the whole process with a link
// open to a simulated module on an emulated bus, against the same process with the modules in
// place and no link, measured in the same run; the difference is the link's cost. Once over
// the USB library and once over the kernel driver's node. Run it under umockdev-wrapper.
//
// The USB library's figure measures the emulation more than the link: the emulated usbfs
// descriptor is a socket, always writable, so the library's wait for a pending IN transfer
// (a poll for POLLOUT, which a real usbfs descriptor reports only once a transfer completed)
// returns at once and becomes a loop of reap requests to the emulator for as long as the
// transfer waits. The link itself asks for one IN transfer a second while idle. The node's
// figure is the link's own: its reads wait in the kernel.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>

#include "sim/UsbModuleBed.h"
#include "tessaloom/common/aLink.h"
#include "tessaloom/unix/aUSB.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kSerial = 0x40F5849A;
constexpr uint32_t kNodeSerial = 0x2181F0EE;

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double ms_since(Clock::time_point from) {
  return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

// CPU-seconds per second over a few quiet seconds.
double idle_cost() {
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double cpu = cpu_seconds();
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  return (cpu_seconds() - cpu) / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  try {
    modulesim::UsbModuleBed bed;
    modulesim::ModuleIdentity identity;
    identity.serial = kSerial;
    identity.address = 4;
    bed.AddModule(identity);
    identity.serial = kNodeSerial;
    bed.AddKernelNode(identity);
    const double none = idle_cost();
    double cost[2] = {}, start[2] = {}, stop[2] = {};
    const uint32_t serials[2] = {kSerial, kNodeSerial};
    for (int i = 0; i < 2; ++i) {
      const auto opening = Clock::now();
      aLinkId id = aLink_CreateUSB(serials[i]);
      start[i] = ms_since(opening);
      if (id == 0) {
        std::printf("idle open USB link: no link to the simulated module %08X\n", unsigned(serials[i]));
        return 1;
      }
      cost[i] = idle_cost() - none;
      const auto closing = Clock::now();
      aLink_Destroy(&id);
      stop[i] = ms_since(closing);
    }
    Tessaloom_libusb_exit();
    std::printf("idle open USB link, CPU-seconds per second: kernel driver's node %.4f (target <= 0.001); "
                "USB library under the emulated bus %.4f (the emulator's polling, see the benchmark's notes); "
                "no link %.4f\n",
                cost[1], cost[0], none);
    // A USB link syncs when it is made: its start here runs from the open to the handshake's
    // end, which holds the first magic packet; its stop from the release to the close.
    std::printf("USB link start (open to in step) and stop (release to closed), ms: kernel driver's node %.1f and "
                "%.1f; USB library under the emulated bus %.1f and %.1f (target <= 50 each)\n",
                start[1], stop[1], start[0], stop[0]);
  } catch (const std::exception& e) {
    std::printf("idle open USB link: %s\n", e.what());
    return 1;
  }
  return 0;
}
