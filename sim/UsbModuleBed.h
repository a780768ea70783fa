#pragma once
// Simulated modules on an emulated USB bus, for a host that reaches them through the USB
// library or the kernel driver's node. Everything lives in a umockdev testbed, so the process
// must run under umockdev-wrapper: the host then enumerates these modules instead of the
// machine's devices and finds the kernel nodes under the usual /dev path, while nothing is
// written outside the testbed. The destructor takes it all down; a host's USB library context
// must be gone by then.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sim/KernelNodeModule.h"
#include "sim/ModuleCore.h"
#include "sim/UsbDescriptors.h"
#include "sim/UsbModuleDevice.h"

typedef struct _UMockdevTestbed UMockdevTestbed;

namespace modulesim {

class UsbModuleBed {
 public:
  // Throws std::runtime_error when there is no testbed (not under umockdev-wrapper).
  UsbModuleBed();
  ~UsbModuleBed();
  UsbModuleBed(const UsbModuleBed&) = delete;
  UsbModuleBed& operator=(const UsbModuleBed&) = delete;

  // A module on the bus, announced to live hosts; answers its index.
  size_t AddModule(const ModuleIdentity& identity, const UsbDeviceOptions& options = {});
  // A module made ready on the bus but not yet announced (hosts that list devices from their
  // events do not see it), so that several can be set up and then appear together.
  size_t AddModuleUnannounced(const ModuleIdentity& identity, const UsbDeviceOptions& options = {});
  // Announces modules added unannounced, one event right after the other.
  void Announce(const std::vector<size_t>& modules);
  // Leaves the bus: transfers in flight end with ENODEV and hosts get the "remove" event.
  void Remove(size_t module);
  // Leaves the bus the way a module that restarts does while a host may still have it open: it
  // fails every request and hosts get the "remove" event, but its node stays in the emulation
  // (an emulated node taken away under a host's request would leave that request unanswered for
  // good). Return brings it back elsewhere on the bus.
  void Unplug(size_t module);
  // Comes back under a new device number, with its own serial number or the one given,
  // and hosts get the "add" event.
  void Return(size_t module, std::optional<uint32_t> serial = {});
  bool OnBus(size_t module) const;

  // A module behind the kernel driver's node MODULE_KERNEL_NODE_PREFIX "%08X" (its serial);
  // answers its index, which With takes too.
  size_t AddKernelNode(const ModuleIdentity& identity);
  std::string KernelNodePath(size_t module) const;

  // Runs f(ModuleCore&) under the module's lock.
  template <class F>
  auto With(size_t module, F f) {
    Slot& slot = at(module);
    return slot.usb ? slot.usb->With(f) : slot.node->With(f);
  }

  // Runs f(UMockdevTestbed*, root directory) under the bed's lock, for devices of other kinds
  // that share the emulated bus.
  template <class F>
  auto WithTestbed(F f) {
    std::lock_guard<std::mutex> lock(lock_);
    return f(testbed_, root_);
  }

  // Faults, all on USB modules.
  // Each of the next `transfers` IN (OUT) transfers halts the endpoint: it fails with EPIPE,
  // and so does every later transfer on that endpoint until the host clears the halt.
  void StallIn(size_t module, int transfers);
  void StallOut(size_t module, int transfers);
  // The next `count` bulk transfers, either direction, fail with EIO.
  void FailTransfers(size_t module, int count);
  // The next `transfers` OUT transfers end after `keep` bytes with EIO (see
  // UsbModuleDevice::CutOutTransfers).
  void CutOutTransfers(size_t module, int transfers, size_t keep);
  // Claiming the interface fails with EBUSY, as when another process holds it.
  void SetInterfaceBusy(size_t module, bool busy);
  // Once the next IN transfer is in flight the module leaves the bus: the transfer ends with
  // ENODEV and hosts get the "remove" event.
  void RemoveDuringNextTransfer(size_t module);

  // A module whose loader or new firmware starts (the upgrade options ask it to leave) leaves
  // the bus once the host has read what it answered, stays away for the time asked, and comes
  // back under the serial number the restart names. Off by default.
  void FollowRestarts(size_t module);

  // Observations, on USB modules.
  // The length of every bulk OUT transfer the module took in, in order (failed ones are not).
  std::vector<size_t> OutTransferSizes(size_t module) const;
  size_t ClearHalts(size_t module) const;
  // Successful claims of the interface.
  size_t Claims(size_t module) const;
  // Opens of the module's device node, over all its appearances.
  size_t Opens(size_t module) const;

 private:
  struct Restart {
    size_t module;
    LinkRestart what;
  };
  struct Slot {
    std::unique_ptr<UsbModuleDevice> usb;
    std::unique_ptr<KernelNodeModule> node;
    UsbBusPlace place;
    bool onBus = false;
    bool unplugged = false;  // off the bus with its old node left in the emulation
    std::string nodePath;
  };

  Slot& at(size_t module) const;
  UsbModuleDevice& usb(size_t module) const;
  void enterBusLocked(Slot& slot, uint32_t serial, bool announce = true);
  void leaveBusLocked(Slot& slot);
  void unplugLocked(Slot& slot);
  void settle() const;
  void runJanitor();
  void carryOut(const Restart& restart);

  UMockdevTestbed* testbed_ = nullptr;
  std::string root_;

  mutable std::mutex lock_;  // guards the testbed, slots_ and nextAddress_
  std::vector<std::unique_ptr<Slot>> slots_;
  unsigned nextAddress_ = 2;
  unsigned nextRestartPort_ = 100;  // where modules that restarted come back

  // Modules that left the bus on umockdev's thread are taken out of the testbed here, off
  // that thread.
  mutable std::mutex janitorLock_;
  std::condition_variable janitorWake_;
  mutable std::condition_variable janitorIdle_;
  std::deque<size_t> departures_;
  std::deque<Restart> restarts_;
  bool janitorBusy_ = false;
  bool stop_ = false;
  std::thread janitor_;
};

}  // namespace modulesim
