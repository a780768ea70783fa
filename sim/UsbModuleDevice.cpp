/*
 * Emulates one USB module for umockdev: the ioctl handler's "handle-ioctl" signal sends each
 * usbdevfs request from a host to handle, which answers it against the module's current device
 * node. Control transfers for string descriptors and bulk OUT transfers are completed at once and
 * queued in done_; bulk IN transfers wait in pendingIn_ until pumpLocked fills them from the
 * core's output or a fault ends them. Hosts collect every finished URB through reap, matched by
 * client and node, so an open of an earlier appearance can still drain its transfers after Vanish.
 * All mutable state, from fault counters to queues and statistics, is guarded by lock_, and
 * callbacks to the bed run only after that lock is released.
 */
#include "sim/UsbModuleDevice.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <umockdev.h>

#include <algorithm>
#include <optional>
#include <cerrno>
#include <cstddef>
#include <cstring>

namespace modulesim {
namespace {

// bRequest for GET_DESCRIPTOR and the string descriptor type (the high byte of wValue), as laid
// out in a USB setup packet, which fills the first kSetupLength bytes of a control URB's buffer.
constexpr uint8_t kGetDescriptor = 6;
constexpr uint8_t kStringDescriptor = 3;
constexpr size_t kSetupLength = 8;

void answer(UMockdevIoctlClient* client, int error) {
  // A successful ioctl returns 0; any error returns -1 with errno set to the given code.
  umockdev_ioctl_client_complete(client, error == 0 ? 0 : -1, error);
}

usbdevfs_urb* urb_of(UMockdevIoctlData* data) { return reinterpret_cast<usbdevfs_urb*>(data->data); }

// The value behind the request's pointer argument, or nothing if it cannot be read.
template <class T>
bool read_argument(UMockdevIoctlClient* client, T* value) {
  // Resolves sizeof(T) bytes at offset 0 of the memory the ioctl argument points to.
  UMockdevIoctlData* data = umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(T), nullptr);
  if (data == nullptr) return false;
  std::memcpy(value, data->data, sizeof(T));
  g_object_unref(data);
  return true;
}

}  // namespace

UsbModuleDevice::UsbModuleDevice(const ModuleIdentity& identity, const UsbDeviceOptions& options)
    : options_(options), handler_(umockdev_ioctl_base_new()), core_(identity), serial_(identity.serial) {
  g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(&UsbModuleDevice::onIoctl), this);
  g_signal_connect(handler_, "client-connected", G_CALLBACK(&UsbModuleDevice::onConnected), this);
}

UsbModuleDevice::~UsbModuleDevice() {
  // Disconnecting first keeps umockdev from calling onIoctl or onConnected on an object being
  // destroyed.
  g_signal_handlers_disconnect_by_data(handler_, this);
  // Each queued URB holds a reference to its resolved data until it is reaped.
  for (auto* queue : {&pendingIn_, &done_})
    for (const Urb& urb : *queue) g_object_unref(urb.data);
  g_object_unref(handler_);
}

void UsbModuleDevice::Appear(const std::string& devnode, uint32_t serial) {
  std::lock_guard<std::mutex> lock(lock_);
  // From here on only requests on this node are served; opens of an older node get ENODEV.
  node_ = devnode;
  serial_ = serial;
}

void UsbModuleDevice::Vanish() {
  std::lock_guard<std::mutex> lock(lock_);
  // Clearing the pending vanish callback keeps a later IN transfer from reporting a departure the
  // bed already handled.
  onVanish_ = nullptr;
  vanishLocked();
}

bool UsbModuleDevice::Present() const {
  std::lock_guard<std::mutex> lock(lock_);
  return !node_.empty();
}

uint32_t UsbModuleDevice::Serial() const {
  std::lock_guard<std::mutex> lock(lock_);
  return serial_;
}

void UsbModuleDevice::StallIn(int transfers) {
  std::lock_guard<std::mutex> lock(lock_);
  stallIn_ = transfers;
}

void UsbModuleDevice::StallOut(int transfers) {
  std::lock_guard<std::mutex> lock(lock_);
  stallOut_ = transfers;
}

void UsbModuleDevice::FailTransfers(int count) {
  std::lock_guard<std::mutex> lock(lock_);
  failures_ = count;
}

void UsbModuleDevice::CutOutTransfers(int transfers, size_t keep) {
  std::lock_guard<std::mutex> lock(lock_);
  cutOut_ = transfers;
  cutKeep_ = keep;
}

void UsbModuleDevice::SetInterfaceBusy(bool busy) {
  std::lock_guard<std::mutex> lock(lock_);
  busy_ = busy;
}

void UsbModuleDevice::OnLinkRestart(std::function<void(const LinkRestart&)> handler) {
  std::lock_guard<std::mutex> lock(lock_);
  onRestart_ = std::move(handler);
}

size_t UsbModuleDevice::Unread() const {
  std::lock_guard<std::mutex> lock(lock_);
  // Mixes a byte count with one for pending core output, so it only tells whether anything is
  // left: zero means the host has taken everything.
  return toHost_.size() + (core_.HasOutput() ? 1 : 0);
}

void UsbModuleDevice::VanishDuringNextTransfer(std::function<void()> onVanish) {
  std::lock_guard<std::mutex> lock(lock_);
  onVanish_ = std::move(onVanish);
}

std::vector<size_t> UsbModuleDevice::OutTransferSizes() const {
  std::lock_guard<std::mutex> lock(lock_);
  return outSizes_;
}

size_t UsbModuleDevice::ClearHalts() const {
  std::lock_guard<std::mutex> lock(lock_);
  return clearHalts_;
}

size_t UsbModuleDevice::Claims() const {
  std::lock_guard<std::mutex> lock(lock_);
  return claims_;
}

size_t UsbModuleDevice::Opens() const {
  std::lock_guard<std::mutex> lock(lock_);
  return opens_;
}

int UsbModuleDevice::onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self) {
  static_cast<UsbModuleDevice*>(self)->handle(client);
  // Returning TRUE claims every request; handle completes each one through answer.
  return TRUE;
}

void UsbModuleDevice::onConnected(UMockdevIoctlBase*, UMockdevIoctlClient*, void* self) {
  auto* device = static_cast<UsbModuleDevice*>(self);
  std::lock_guard<std::mutex> lock(device->lock_);
  // Counts every client connection and is never reset, so it spans all appearances.
  ++device->opens_;
}

void UsbModuleDevice::handle(UMockdevIoctlClient* client) {
  const std::string node = umockdev_ioctl_client_get_devnode(client);
  const unsigned long request = umockdev_ioctl_client_get_request(client);
  // Reaping stays possible on an unplugged device, so the host can collect its transfers.
  if (request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY) return reap(client, node);
  // Discarding is likewise allowed before the node check, so a host can cancel IN transfers of a
  // vanished device.
  if (request == USBDEVFS_DISCARDURB) return discard(client);
  {
    std::lock_guard<std::mutex> lock(lock_);
    // A mismatch means the module vanished or came back under another node since this client
    // opened it.
    if (node != node_) return answer(client, ENODEV);
  }
  switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
      UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(uint32_t), nullptr);
      if (caps == nullptr) return answer(client, EFAULT);
      const uint32_t value = USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_ZERO_PACKET;
      std::memcpy(caps->data, &value, sizeof value);
      g_object_unref(caps);
      return answer(client, 0);
    }
    case USBDEVFS_CLAIMINTERFACE: {
      unsigned interface = 0;
      if (!read_argument(client, &interface)) return answer(client, EFAULT);
      return claim(client, interface);
    }
    case USBDEVFS_DISCONNECT_CLAIM: {
      usbdevfs_disconnect_claim request_data{};
      if (!read_argument(client, &request_data)) return answer(client, EFAULT);
      return claim(client, request_data.interface);
    }
    case USBDEVFS_CLEAR_HALT: return clearHalt(client);
    case USBDEVFS_SUBMITURB: return submit(client, node);
    case USBDEVFS_RELEASEINTERFACE:
    case USBDEVFS_SETINTERFACE:
    case USBDEVFS_SETCONFIGURATION:
    case USBDEVFS_RESET:
    case USBDEVFS_RESETEP: return answer(client, 0);
    case USBDEVFS_GETDRIVER:
    case USBDEVFS_IOCTL: return answer(client, ENODATA);  // no kernel driver is bound
    default: return answer(client, ENOTTY);
  }
}

void UsbModuleDevice::claim(UMockdevIoctlClient* client, unsigned interface) {
  std::lock_guard<std::mutex> lock(lock_);
  // Interface 0 is the only one the module has.
  if (interface != 0) return answer(client, ENOENT);
  if (busy_) return answer(client, EBUSY);
  ++claims_;
  answer(client, 0);
}

void UsbModuleDevice::clearHalt(UMockdevIoctlClient* client) {
  unsigned endpoint = 0;
  if (!read_argument(client, &endpoint)) return answer(client, EFAULT);
  std::lock_guard<std::mutex> lock(lock_);
  // Only the two bulk endpoints can be cleared; ClearHalts counts only these successful clears.
  if (endpoint == kUsbInEndpoint)
    inHalted_ = false;
  else if (endpoint == kUsbOutEndpoint)
    outHalted_ = false;
  else
    return answer(client, ENOENT);
  ++clearHalts_;
  answer(client, 0);
}

void UsbModuleDevice::submit(UMockdevIoctlClient* client, const std::string& node) {
  UMockdevIoctlData* data = umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(usbdevfs_urb), nullptr);
  if (data == nullptr) return answer(client, EFAULT);
  usbdevfs_urb* urb = urb_of(data);
  UMockdevIoctlData* buffer = nullptr;
  if (urb->buffer_length > 0) {
    // The child data covers the host's transfer buffer that the URB's buffer field points to, so
    // buffer->data is the emulation's copy of it.
    buffer = umockdev_ioctl_data_resolve(data, offsetof(usbdevfs_urb, buffer), size_t(urb->buffer_length), nullptr);
    if (buffer == nullptr) {
      g_object_unref(data);
      return answer(client, EFAULT);
    }
  }
  int error = 0;
  UMockdevIoctlData* inUrb = nullptr;
  std::optional<LinkRestart> restart;
  std::function<void(const LinkRestart&)> restartHandler;
  // A control URB with room for the setup packet is answered on the spot and left in done_ for the
  // host to reap; a shorter control URB falls through to EINVAL.
  if (urb->type == USBDEVFS_URB_TYPE_CONTROL && urb->endpoint == 0 && size_t(urb->buffer_length) >= kSetupLength) {
    control(data, buffer->data);
    std::lock_guard<std::mutex> lock(lock_);
    done_.push_back({data, node, client});
    // Ownership of the reference moves to the queue; reap releases it.
    data = nullptr;
  } else if (urb->type == USBDEVFS_URB_TYPE_BULK && urb->endpoint == kUsbOutEndpoint) {
    std::lock_guard<std::mutex> lock(lock_);
    bulkOut(data, buffer == nullptr ? nullptr : buffer->data);
    done_.push_back({data, node, client});
    data = nullptr;
    // Without a handler the restart stays for whoever owns the module to take.
    if (onRestart_) {
      restart = core_.TakeLinkRestart();
      if (restart) core_.GoDown();
      // The handler is copied under the lock but called only after the submission is answered and
      // the lock dropped, since it takes the bed's janitor lock and the bed may then call Unread.
      restartHandler = onRestart_;
    }
  } else if (urb->type == USBDEVFS_URB_TYPE_BULK && urb->endpoint == kUsbInEndpoint) {
    inUrb = data;
    data = nullptr;
  } else {
    // Bulk transfers on an endpoint the module lacks get ENOENT, any other type EINVAL.
    error = urb->type == USBDEVFS_URB_TYPE_BULK ? ENOENT : EINVAL;
  }
  if (buffer != nullptr) g_object_unref(buffer);
  if (data != nullptr) g_object_unref(data);
  // Every URB that was accepted answers its submission with 0; its outcome reaches the host only
  // through reaping.
  answer(client, error);
  if (restart && restartHandler) restartHandler(*restart);
  // Completing the submission hands the URB back to the host's side; only after that may
  // another thread (a test making the module vanish) finish it, or the two would write it
  // at once.
  if (inUrb != nullptr) {
    std::function<void()> vanished;
    {
      std::lock_guard<std::mutex> lock(lock_);
      pendingIn_.push_back({inUrb, node, client});
      // A true result means the module just vanished; moving the callback out makes it fire once,
      // outside the lock.
      if (pumpLocked()) vanished = std::move(onVanish_);
    }
    if (vanished) vanished();
  }
}

void UsbModuleDevice::control(UMockdevIoctlData* data, uint8_t* buffer) {
  usbdevfs_urb* urb = urb_of(data);
  // wLength is bytes 6 and 7, little-endian, capped by the buffer space after the setup packet:
  // wLength 255 with buffer_length 72 leaves room for 64 bytes.
  const size_t room = std::min<size_t>(size_t(buffer[6] | buffer[7] << 8), size_t(urb->buffer_length) - kSetupLength);
  urb->actual_length = 0;
  urb->status = -EPIPE;  // a request the device does not know stalls the control endpoint
  // Only a standard device-to-host GET_DESCRIPTOR for a string is known; buffer[2] is the string
  // index.
  if (buffer[0] != 0x80 || buffer[1] != kGetDescriptor || buffer[3] != kStringDescriptor) return;
  uint32_t serial;
  {
    std::lock_guard<std::mutex> lock(lock_);
    serial = serial_;
  }
  const auto text = UsbStringDescriptor(buffer[2], serial, options_.serialText);
  // An index with no string leaves the stall set above.
  if (!text) return;
  const size_t length = std::min(room, text->size());
  std::memcpy(buffer + kSetupLength, text->data(), length);
  urb->actual_length = int(length);
  urb->status = 0;
}

void UsbModuleDevice::bulkOut(UMockdevIoctlData* data, const uint8_t* buffer) {
  usbdevfs_urb* urb = urb_of(data);
  urb->actual_length = 0;
  // Faults apply in this order: a standing halt, a new stall, a plain failure, then a cut
  // transfer; a halted endpoint consumes no counters.
  if (outHalted_) {
    urb->status = -EPIPE;
  } else if (stallOut_ > 0) {
    --stallOut_;
    outHalted_ = true;
    urb->status = -EPIPE;
  } else if (failures_ > 0) {
    --failures_;
    urb->status = -EIO;
  } else if (cutOut_ > 0 && urb->buffer_length > 1) {
    --cutOut_;
    // At least one byte is always lost: keep 100 on a 64-byte transfer keeps 63, and a one-byte
    // transfer is never cut.
    const size_t kept = std::min(cutKeep_, size_t(urb->buffer_length) - 1);
    // A cut transfer is recorded with the number of bytes kept.
    outSizes_.push_back(kept);
    if (buffer != nullptr) core_.Receive(buffer, kept);
    urb->actual_length = int(kept);
    urb->status = -EIO;
  } else {
    outSizes_.push_back(size_t(urb->buffer_length));
    if (buffer != nullptr) core_.Receive(buffer, size_t(urb->buffer_length));
    urb->actual_length = urb->buffer_length;
    urb->status = 0;
  }
}

void UsbModuleDevice::reap(UMockdevIoctlClient* client, const std::string& node) {
  Urb found{nullptr, {}, nullptr};
  std::function<void()> vanished;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // Pumping first lets output that became ready since the last request complete pending IN URBs
    // before done_ is searched; an old node's client cannot pump.
    if (node == node_ && pumpLocked()) vanished = std::move(onVanish_);
    // Matching on client and node keeps each open from reaping another's URBs, including those of
    // an earlier appearance.
    const auto it = std::find_if(done_.begin(), done_.end(), [&](const Urb& urb) { return urb.client == client && urb.node == node; });
    if (it != done_.end()) {
      found = *it;
      done_.erase(it);
    }
  }
  if (vanished) vanished();
  if (found.data == nullptr) {
    std::lock_guard<std::mutex> lock(lock_);
    // An empty queue reads as EAGAIN while the module is on this node and ENODEV once it is gone.
    return answer(client, node == node_ ? EAGAIN : ENODEV);
  }
  // The argument points to a pointer that receives the reaped URB's address.
  UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(void*), nullptr);
  if (slot != nullptr) {
    // The host sees its own URB again, with status, length and IN data written back.
    umockdev_ioctl_data_set_ptr(slot, 0, found.data);
    g_object_unref(slot);
  }
  // Drops the reference the done_ queue held.
  g_object_unref(found.data);
  answer(client, slot == nullptr ? EFAULT : 0);
}

void UsbModuleDevice::discard(UMockdevIoctlClient* client) {
  unsigned long address = 0;
  // DISCARDURB's argument is the URB's address itself, compared with the address the host
  // submitted.
  std::memcpy(&address, umockdev_ioctl_client_get_arg(client)->data, sizeof address);
  std::lock_guard<std::mutex> lock(lock_);
  const auto it = std::find_if(pendingIn_.begin(), pendingIn_.end(), [&](const Urb& urb) { return urb.client == client && urb.data->client_addr == address; });
  if (it == pendingIn_.end()) return answer(client, EINVAL);  // already completed
  const Urb urb = *it;
  pendingIn_.erase(it);
  // A discarded URB still has to be reaped, with status -ENOENT and no data.
  finishLocked(urb, -ENOENT, 0);
  answer(client, 0);
}

// Completes IN transfers in flight as far as faults and output allow; true when the module
// has just vanished.
bool UsbModuleDevice::pumpLocked() {
  // The requested vanish waits until an IN URB is in flight, so that transfer ends with ENODEV.
  if (onVanish_ && !pendingIn_.empty()) {
    vanishLocked();
    return true;
  }
  while (!pendingIn_.empty()) {
    const Urb urb = pendingIn_.front();
    int status = 0;
    if (inHalted_) {
      status = -EPIPE;
    } else if (stallIn_ > 0) {
      --stallIn_;
      inHalted_ = true;
      status = -EPIPE;
    } else if (failures_ > 0) {
      --failures_;
      status = -EIO;
    } else {
      // Core output is drained into toHost_ on each pass; with nothing to send the front URB stays
      // pending.
      for (const uint8_t b : core_.TakeOutput()) toHost_.push_back(b);
      if (toHost_.empty()) return false;
    }
    pendingIn_.pop_front();
    if (status != 0) {
      finishLocked(urb, status, 0);
      continue;
    }
    usbdevfs_urb* u = urb_of(urb.data);
    // Each IN URB takes at most its buffer's length and the rest waits: 100 buffered bytes fill
    // two 64-byte URBs with 64 and 36.
    const size_t length = std::min(toHost_.size(), size_t(u->buffer_length));
    std::copy_n(toHost_.begin(), length, static_cast<uint8_t*>(u->buffer));
    toHost_.erase(toHost_.begin(), toHost_.begin() + std::ptrdiff_t(length));
    finishLocked(urb, 0, int(length));
  }
  return false;
}

void UsbModuleDevice::vanishLocked() {
  // With the node cleared, new requests fail with ENODEV, while reaping and discarding still work.
  node_.clear();
  while (!pendingIn_.empty()) {
    const Urb urb = pendingIn_.front();
    pendingIn_.pop_front();
    finishLocked(urb, -ENODEV, 0);
  }
  toHost_.clear();
  // Halts and the core's link are reset so the next appearance starts clean.
  inHalted_ = outHalted_ = false;
  core_.ResetLink();
}

// Only status and length are written here; the host learns of completion when it reaps the URB
// from done_.
void UsbModuleDevice::finishLocked(const Urb& urb, int status, int length) {
  usbdevfs_urb* u = urb_of(urb.data);
  u->status = status;
  u->actual_length = length;
  done_.push_back(urb);
}

}  // namespace modulesim
