#include "sim/UsbModuleBed.h"

#include <unistd.h>
#include <umockdev.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <algorithm>

namespace modulesim {
namespace {

constexpr auto kSettleLimit = std::chrono::seconds(10);

std::string kernel_node_path(uint32_t serial) {
  char path[64];
  std::snprintf(path, sizeof path, MODULE_KERNEL_NODE_PREFIX "%08X", unsigned(serial));
  return path;
}

void add_record(UMockdevTestbed* testbed, const std::string& record) {
  GError* error = nullptr;
  if (umockdev_testbed_add_from_string(testbed, record.c_str(), &error)) return;
  const std::string message = error->message;
  g_error_free(error);
  throw std::runtime_error("usb bed: cannot add a device: " + message);
}

}  // namespace

UsbModuleBed::UsbModuleBed() {
  // Only a testbed that exists can tell whether the preload serves it.
  testbed_ = umockdev_testbed_new();
  if (!umockdev_in_mock_environment()) {
    g_object_unref(testbed_);
    throw std::runtime_error("usb bed: not running under umockdev-wrapper");
  }
  gchar* root = umockdev_testbed_get_root_dir(testbed_);
  root_ = root;
  g_free(root);
  janitor_ = std::thread([this] { runJanitor(); });
}

UsbModuleBed::~UsbModuleBed() {
  {
    std::lock_guard<std::mutex> lock(janitorLock_);
    stop_ = true;
  }
  janitorWake_.notify_all();
  janitor_.join();
  // Terminal threads first: the testbed owns their masters. The testbed next, so umockdev's
  // thread no longer calls into the devices.
  for (auto& slot : slots_) slot->node.reset();
  g_object_unref(testbed_);
  slots_.clear();
}

size_t UsbModuleBed::AddModule(const ModuleIdentity& identity, const UsbDeviceOptions& options) {
  const size_t module = AddModuleUnannounced(identity, options);
  Announce({module});
  return module;
}

size_t UsbModuleBed::AddModuleUnannounced(const ModuleIdentity& identity, const UsbDeviceOptions& options) {
  settle();
  std::lock_guard<std::mutex> lock(lock_);
  auto slot = std::make_unique<Slot>();
  UsbDeviceOptions device = options;
  if (!device.productId) device.productId = identity.model;
  slot->usb = std::make_unique<UsbModuleDevice>(identity, device);
  slot->place.port = unsigned(slots_.size() + 1);
  enterBusLocked(*slot, identity.serial, false);
  slots_.push_back(std::move(slot));
  return slots_.size() - 1;
}

void UsbModuleBed::Announce(const std::vector<size_t>& modules) {
  std::lock_guard<std::mutex> lock(lock_);
  for (const size_t module : modules) {
    if (module >= slots_.size()) throw std::out_of_range("usb bed: no module " + std::to_string(module));
    Slot& slot = *slots_[module];
    umockdev_testbed_uevent(testbed_, UsbSysPath(slot.place).c_str(), "add");
    slot.onBus = true;
  }
}

void UsbModuleBed::Remove(size_t module) {
  settle();
  usb(module);
  std::lock_guard<std::mutex> lock(lock_);
  Slot& slot = *slots_[module];
  if (!slot.onBus) throw std::logic_error("usb bed: module " + std::to_string(module) + " is not on the bus");
  slot.usb->Vanish();
  leaveBusLocked(slot);
}

void UsbModuleBed::Unplug(size_t module) {
  usb(module);
  std::lock_guard<std::mutex> lock(lock_);
  unplugLocked(*slots_[module]);
}

void UsbModuleBed::unplugLocked(Slot& slot) {
  if (!slot.onBus) return;
  slot.usb->Vanish();
  umockdev_testbed_uevent(testbed_, UsbSysPath(slot.place).c_str(), "remove");
  slot.onBus = false;
  slot.unplugged = true;
}

void UsbModuleBed::Return(size_t module, std::optional<uint32_t> serial) {
  settle();
  usb(module);
  std::lock_guard<std::mutex> lock(lock_);
  Slot& slot = *slots_[module];
  if (slot.onBus) throw std::logic_error("usb bed: module " + std::to_string(module) + " is on the bus");
  // An unplugged module's old node is still in the emulation: it comes back elsewhere.
  if (slot.unplugged) slot.place.port = nextRestartPort_++;
  slot.unplugged = false;
  enterBusLocked(slot, serial.value_or(slot.usb->Serial()));
}

bool UsbModuleBed::OnBus(size_t module) const {
  settle();
  at(module);
  std::lock_guard<std::mutex> lock(lock_);
  return slots_[module]->onBus;
}

size_t UsbModuleBed::AddKernelNode(const ModuleIdentity& identity) {
  std::lock_guard<std::mutex> lock(lock_);
  auto slot = std::make_unique<Slot>();
  slot->nodePath = kernel_node_path(identity.serial);
  const std::string name = slot->nodePath.substr(std::strlen("/dev/"));
  // A node with no contents becomes a pseudo-terminal; the testbed's /dev entry links to its
  // slave.
  add_record(testbed_, "P: /devices/virtual/tessaloom/" + name + "\nN: " + name + "\nE: SUBSYSTEM=tessaloom\n");
  const int master = umockdev_testbed_get_dev_fd(testbed_, slot->nodePath.c_str());
  char slave[PATH_MAX];
  const ssize_t length = readlink((root_ + slot->nodePath).c_str(), slave, sizeof slave - 1);
  if (master < 0 || length <= 0) throw std::runtime_error("usb bed: no terminal behind " + slot->nodePath);
  slave[length] = '\0';
  slot->node = std::make_unique<KernelNodeModule>(master, slave, identity);
  slots_.push_back(std::move(slot));
  return slots_.size() - 1;
}

std::string UsbModuleBed::KernelNodePath(size_t module) const {
  const Slot& slot = at(module);
  if (!slot.node) throw std::invalid_argument("usb bed: module " + std::to_string(module) + " has no kernel node");
  return slot.nodePath;
}

void UsbModuleBed::StallIn(size_t module, int transfers) { usb(module).StallIn(transfers); }
void UsbModuleBed::StallOut(size_t module, int transfers) { usb(module).StallOut(transfers); }
void UsbModuleBed::FailTransfers(size_t module, int count) { usb(module).FailTransfers(count); }
void UsbModuleBed::CutOutTransfers(size_t module, int transfers, size_t keep) {
  usb(module).CutOutTransfers(transfers, keep);
}
void UsbModuleBed::SetInterfaceBusy(size_t module, bool busy) { usb(module).SetInterfaceBusy(busy); }

void UsbModuleBed::RemoveDuringNextTransfer(size_t module) {
  usb(module).VanishDuringNextTransfer([this, module] {
    {
      std::lock_guard<std::mutex> lock(janitorLock_);
      departures_.push_back(module);
    }
    janitorWake_.notify_all();
  });
}

void UsbModuleBed::FollowRestarts(size_t module) {
  usb(module).OnLinkRestart([this, module](const LinkRestart& what) {
    {
      std::lock_guard<std::mutex> lock(janitorLock_);
      restarts_.push_back({module, what});
    }
    janitorWake_.notify_all();
  });
}

// Runs on the janitor's thread: the host first takes what the module answered (a LOAD reply),
// then the module is gone for a while, as a restarting one is: like an unplugged device it fails
// every request and its removal is announced. Its old node stays in the emulation, answering
// nothing but failures, because a host may still have it open (its discovery opens every device
// it is told of), and an emulated node taken away under a request in flight would leave that
// request unanswered for good. It comes back elsewhere on the bus, as a re-enumerated device does.
void UsbModuleBed::carryOut(const Restart& restart) {
  using Clock = std::chrono::steady_clock;
  UsbModuleDevice& device = usb(restart.module);
  const auto started = Clock::now();
  const auto limit = started + std::chrono::seconds(2);
  while (device.Unread() > 0 && Clock::now() < limit) usleep(5000);
  {
    std::lock_guard<std::mutex> bedLock(lock_);
    Slot& slot = *slots_[restart.module];
    if (!slot.onBus) return;
    unplugLocked(slot);
  }
  const auto away = started + std::chrono::milliseconds(std::max(restart.what.awayMs, 0));
  while (Clock::now() < away) usleep(5000);
  std::lock_guard<std::mutex> bedLock(lock_);
  Slot& slot = *slots_[restart.module];
  if (slot.onBus) return;
  slot.place.port = nextRestartPort_++;
  slot.unplugged = false;
  enterBusLocked(slot, restart.what.serial);
}

std::vector<size_t> UsbModuleBed::OutTransferSizes(size_t module) const { return usb(module).OutTransferSizes(); }
size_t UsbModuleBed::ClearHalts(size_t module) const { return usb(module).ClearHalts(); }
size_t UsbModuleBed::Claims(size_t module) const { return usb(module).Claims(); }
size_t UsbModuleBed::Opens(size_t module) const { return usb(module).Opens(); }

UsbModuleBed::Slot& UsbModuleBed::at(size_t module) const {
  std::lock_guard<std::mutex> lock(lock_);
  if (module >= slots_.size()) throw std::out_of_range("usb bed: no module " + std::to_string(module));
  return *slots_[module];
}

UsbModuleDevice& UsbModuleBed::usb(size_t module) const {
  Slot& slot = at(module);
  if (!slot.usb) throw std::invalid_argument("usb bed: module " + std::to_string(module) + " is not on USB");
  return *slot.usb;
}

void UsbModuleBed::enterBusLocked(Slot& slot, uint32_t serial, bool announce) {
  slot.place.address = nextAddress_++;
  const std::string devnode = UsbDevNode(slot.place);
  GError* error = nullptr;
  if (!umockdev_testbed_attach_ioctl(testbed_, devnode.c_str(), slot.usb->Handler(), &error)) {
    const std::string message = error->message;
    g_error_free(error);
    throw std::runtime_error("usb bed: cannot emulate " + devnode + ": " + message);
  }
  slot.usb->Appear(devnode, serial);
  add_record(testbed_, UsbDeviceRecord(slot.place, serial, slot.usb->Options()));
  if (!announce) return;
  umockdev_testbed_uevent(testbed_, UsbSysPath(slot.place).c_str(), "add");
  slot.onBus = true;
}

void UsbModuleBed::leaveBusLocked(Slot& slot) {
  const std::string syspath = UsbSysPath(slot.place);
  umockdev_testbed_uevent(testbed_, syspath.c_str(), "remove");
  umockdev_testbed_remove_device(testbed_, syspath.c_str());
  slot.onBus = false;
}

// Waits until modules that left the bus during a transfer are out of the testbed, so calls
// from the test see the bus as the host does.
void UsbModuleBed::settle() const {
  std::unique_lock<std::mutex> lock(janitorLock_);
  if (!janitorIdle_.wait_for(lock, kSettleLimit, [this] { return departures_.empty() && !janitorBusy_; }))
    throw std::runtime_error("usb bed: a module did not leave the bus");
}

void UsbModuleBed::runJanitor() {
  std::unique_lock<std::mutex> lock(janitorLock_);
  while (true) {
    janitorWake_.wait(lock, [this] { return stop_ || !departures_.empty() || !restarts_.empty(); });
    if (stop_) return;
    if (departures_.empty()) {
      const Restart restart = restarts_.front();
      restarts_.pop_front();
      janitorBusy_ = true;
      lock.unlock();
      carryOut(restart);
      lock.lock();
      janitorBusy_ = false;
      janitorIdle_.notify_all();
      continue;
    }
    const size_t module = departures_.front();
    departures_.pop_front();
    janitorBusy_ = true;
    lock.unlock();
    {
      std::lock_guard<std::mutex> bedLock(lock_);
      Slot& slot = *slots_[module];
      if (slot.onBus) leaveBusLocked(slot);
    }
    lock.lock();
    janitorBusy_ = false;
    janitorIdle_.notify_all();
  }
}

}  // namespace modulesim
