#pragma once
// One simulated module on the emulated USB bus: answers the usbdevfs requests the host's USB
// library makes on the module's device node (claiming, control transfers for string
// descriptors, bulk transfers), carrying raw packets to and from a ModuleCore. umockdev calls
// the handler on its worker thread; everything here is guarded by one lock, so tests may call
// in from any thread.
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "sim/ModuleCore.h"
#include "sim/UsbDescriptors.h"

typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;
typedef struct _UMockdevIoctlData UMockdevIoctlData;

namespace modulesim {

class UsbModuleDevice {
 public:
  UsbModuleDevice(const ModuleIdentity& identity, const UsbDeviceOptions& options);
  ~UsbModuleDevice();
  UsbModuleDevice(const UsbModuleDevice&) = delete;
  UsbModuleDevice& operator=(const UsbModuleDevice&) = delete;

  // To be attached at every device node the module appears on; it outlives them all.
  UMockdevIoctlBase* Handler() const { return handler_; }
  const UsbDeviceOptions& Options() const { return options_; }

  // On the bus at devnode with this serial number until Vanish. Requests on any other node
  // the module had before fail as on an unplugged device.
  void Appear(const std::string& devnode, uint32_t serial);
  // Off the bus: transfers in flight end with ENODEV, the link state of the core is dropped.
  void Vanish();
  bool Present() const;
  uint32_t Serial() const;

  template <class F>
  auto With(F f) {
    std::lock_guard<std::mutex> lock(lock_);
    return f(core_);
  }

  // Faults.
  void StallIn(int transfers);
  void StallOut(int transfers);
  void FailTransfers(int count);
  // The next `transfers` OUT transfers of more than one byte end early: the module takes the
  // first `keep` bytes (fewer if the transfer is shorter) and the transfer fails with EIO,
  // reporting what it moved.
  void CutOutTransfers(int transfers, size_t keep);
  void SetInterfaceBusy(bool busy);
  // The module vanishes once an IN transfer is in flight; then onVanish runs on umockdev's
  // thread, so whoever owns the bus can take the device away.
  void VanishDuringNextTransfer(std::function<void()> onVanish);

  // Called, outside the module's lock, when the module has to leave the bus and come back
  // because its loader or new firmware starts (see ModuleCore::TakeLinkRestart).
  void OnLinkRestart(std::function<void(const LinkRestart&)> handler);
  // Bytes the module made that the host has not read yet.
  size_t Unread() const;

  // Observations.
  std::vector<size_t> OutTransferSizes() const;
  size_t ClearHalts() const;
  size_t Claims() const;
  size_t Opens() const;

 private:
  struct Urb {
    UMockdevIoctlData* data;  // holds a reference
    std::string node;
    // The connection (one open of the node) that submitted it: only that one may reap it, as
    // the URB lives in its memory.
    const UMockdevIoctlClient* client;
  };

  static int onIoctl(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, void* self);
  static void onConnected(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, void* self);

  void handle(UMockdevIoctlClient* client);
  void submit(UMockdevIoctlClient* client, const std::string& node);
  void reap(UMockdevIoctlClient* client, const std::string& node);
  void discard(UMockdevIoctlClient* client);
  void claim(UMockdevIoctlClient* client, unsigned interface);
  void clearHalt(UMockdevIoctlClient* client);
  void control(UMockdevIoctlData* urb, uint8_t* buffer);
  void bulkOut(UMockdevIoctlData* urb, const uint8_t* buffer);
  bool pumpLocked();
  void vanishLocked();
  void finishLocked(const Urb& urb, int status, int length);

  UsbDeviceOptions options_;
  UMockdevIoctlBase* handler_ = nullptr;

  mutable std::mutex lock_;  // guards everything below
  ModuleCore core_;
  std::deque<uint8_t> toHost_;
  std::string node_;  // empty while off the bus
  uint32_t serial_;
  std::deque<Urb> pendingIn_;
  std::deque<Urb> done_;

  int stallIn_ = 0;
  int stallOut_ = 0;
  bool inHalted_ = false;
  bool outHalted_ = false;
  int failures_ = 0;
  int cutOut_ = 0;
  size_t cutKeep_ = 0;
  bool busy_ = false;
  std::function<void()> onVanish_;
  std::function<void(const LinkRestart&)> onRestart_;

  std::vector<size_t> outSizes_;
  size_t clearHalts_ = 0;
  size_t claims_ = 0;
  size_t opens_ = 0;
};

}  // namespace modulesim
