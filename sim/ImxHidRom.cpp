/*
 * Emulates a boot ROM's hidraw node inside a umockdev testbed. umockdev's handle-ioctl,
 * handle-read and handle-write signals reach static trampolines, and these call the matching
 * members. A write goes to SdpRom. Each reply the ROM makes is turned into input reports and
 * queued in input_, and each read pops one of them. Whether the host's node polls as readable is
 * set through the pseudo-terminal behind the node. All of this state sits under lock_, because
 * umockdev calls in on its own thread.
 */
#include "sim/ImxHidRom.h"

#include <fcntl.h>
#include <linux/hidraw.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace imxsim {
namespace {

// Vendor page; output reports 1 (16 bytes) and 2 (1024 bytes), input reports 3 (4 bytes) and
// 4 (64 bytes).
const uint8_t kReportDescriptor[] = {
    0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01,                                                  //
    0x85, 0x01, 0x09, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x10, 0x91, 0x02,  //
    0x85, 0x02, 0x09, 0x01, 0x75, 0x08, 0x96, 0x00, 0x04, 0x91, 0x02,                          //
    0x85, 0x03, 0x09, 0x01, 0x75, 0x08, 0x95, 0x04, 0x81, 0x02,                                //
    0x85, 0x04, 0x09, 0x01, 0x75, 0x08, 0x95, 0x40, 0x81, 0x02,                                //
    0xC0};

// The USB device behind it, for USB libraries that list every device: one HID interface.
const uint8_t kUsbDescriptors[] = {
    0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0xC9, 0x1F, 0x30, 0x01, 0x01, 0x00, 0x01, 0x02, 0x00, 0x01,
    0x09, 0x02, 0x29, 0x00, 0x01, 0x01, 0x00, 0xC0, 0x32,                    //
    0x09, 0x04, 0x00, 0x00, 0x02, 0x03, 0x00, 0x00, 0x00,                    //
    0x09, 0x21, 0x10, 0x01, 0x00, 0x01, 0x22, sizeof(kReportDescriptor), 0x00,  //
    0x07, 0x05, 0x81, 0x03, 0x40, 0x00, 0x01,                                //
    0x07, 0x05, 0x02, 0x03, 0x40, 0x00, 0x01};

// Writes each byte as two lowercase hex digits, so {0x06, 0xFF} becomes "06ff", for the H: lines
// of the records.
std::string hex(const uint8_t* bytes, size_t length) {
  std::string text;
  char b[3];
  for (size_t i = 0; i < length; ++i) {
    std::snprintf(b, sizeof b, "%02x", bytes[i]);
    text += b;
  }
  return text;
}

// Gives umockdev's text records for the hidraw node, its HID device, the USB interface and the USB
// device, with a blank line between each. The IDs in them match kImxVendorId and kImxProductId.
std::string records() {
  const std::string hid = "/devices/pci0000:00/usb2/2-1/2-1:1.0/0003:1FC9:0130.0001";
  return "P: " + hid + "/hidraw/hidraw0\nN: hidraw0\nE: SUBSYSTEM=hidraw\nE: DEVNAME=/dev/hidraw0\n"
         "L: device=../../../0003:1FC9:0130.0001\n\n"
         "P: " + hid + "\nE: SUBSYSTEM=hid\nE: DRIVER=hid-generic\nE: HID_ID=0003:00001FC9:00000130\n"
         "E: HID_NAME=Simulated serial download ROM\nE: HID_PHYS=usb-sim-1/input0\nE: HID_UNIQ=\n"
         "E: MODALIAS=hid:b0003g0001v00001FC9p00000130\n"
         "H: report_descriptor=" + hex(kReportDescriptor, sizeof kReportDescriptor) + "\n\n"
         "P: /devices/pci0000:00/usb2/2-1/2-1:1.0\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nE: DRIVER=usbhid\n"
         "A: bInterfaceNumber=00\\n\nA: bInterfaceClass=03\\n\n\n"
         "P: /devices/pci0000:00/usb2/2-1\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\n"
         "E: BUSNUM=002\nE: DEVNUM=001\n"
         "A: idVendor=1fc9\\n\nA: idProduct=0130\\n\nA: bcdDevice=0001\\n\nA: manufacturer=Simulated\\n\n"
         "A: product=Serial download ROM\\n\nA: busnum=2\\n\nA: devnum=1\\n\nA: speed=12\\n\n"
         "A: bConfigurationValue=1\\n\n"
         "H: descriptors=" + hex(kUsbDescriptors, sizeof kUsbDescriptors) + "\n";
}

// Copies value into the caller's ioctl argument, sizeof(T) bytes of it, and completes with 0. If
// the argument cannot be resolved, the call fails with EFAULT.
template <class T>
void answer_with(UMockdevIoctlClient* client, const T& value) {
  UMockdevIoctlData* data = umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(T), nullptr);
  if (data == nullptr) {
    umockdev_ioctl_client_complete(client, -1, EFAULT);
    return;
  }
  std::memcpy(data->data, &value, sizeof(T));
  g_object_unref(data);
  umockdev_ioctl_client_complete(client, 0, 0);
}

}  // namespace

ImxHidRom::ImxHidRom(modulesim::UsbModuleBed& bed, const SdpRomOptions& options)
    : handler_(umockdev_ioctl_base_new()), rom_(options) {
  // These are connected before the handler is attached below, so no request from a client reaches
  // it without a receiver.
  g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(&ImxHidRom::onIoctl), this);
  g_signal_connect(handler_, "handle-read", G_CALLBACK(&ImxHidRom::onRead), this);
  g_signal_connect(handler_, "handle-write", G_CALLBACK(&ImxHidRom::onWrite), this);
  bed.WithTestbed([this](UMockdevTestbed* testbed, const std::string& root) {
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(testbed, kNode, handler_, &error) ||
        !umockdev_testbed_add_from_string(testbed, records().c_str(), &error)) {
      const std::string message = error != nullptr ? error->message : "unknown";
      if (error != nullptr) g_error_free(error);
      throw std::runtime_error("hid rom: cannot emulate " + std::string(kNode) + ": " + message);
    }
    // umockdev's fd for the node is the master side of a pseudo-terminal. The node itself is a
    // symlink to the slave side, and readlink gives its path. readlink does not terminate the
    // path, which is why the buffer leaves a byte for the '\0'.
    master_ = umockdev_testbed_get_dev_fd(testbed, kNode);
    char slave[PATH_MAX];
    const ssize_t length = readlink((root + kNode).c_str(), slave, sizeof slave - 1);
    if (master_ < 0 || length <= 0) throw std::runtime_error("hid rom: no terminal behind the node");
    slave[length] = '\0';
    // O_NOCTTY keeps the terminal from becoming this process's controlling terminal.
    slave_ = open(slave, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) throw std::runtime_error("hid rom: cannot open the node's terminal");
  });
}

ImxHidRom::~ImxHidRom() {
  // Signals are disconnected first, so no umockdev callback reaches the object while it is being
  // torn down.
  g_signal_handlers_disconnect_by_data(handler_, this);
  g_object_unref(handler_);
  if (slave_ >= 0) close(slave_);
}

void ImxHidRom::InjectReport(const std::vector<uint8_t>& report) {
  std::lock_guard<std::mutex> lock(lock_);
  input_.push_back(report);
  signalLocked();
}

size_t ImxHidRom::MalformedReports() const {
  std::lock_guard<std::mutex> lock(lock_);
  return malformedReports_;
}

std::vector<std::vector<uint8_t>> ImxHidRom::Written() const {
  std::lock_guard<std::mutex> lock(lock_);
  return written_;
}

// Returning TRUE tells umockdev the request was handled here.
int ImxHidRom::onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self) {
  static_cast<ImxHidRom*>(self)->ioctl(client);
  return TRUE;
}
int ImxHidRom::onRead(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self) {
  static_cast<ImxHidRom*>(self)->read(client);
  return TRUE;
}
int ImxHidRom::onWrite(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self) {
  static_cast<ImxHidRom*>(self)->write(client);
  return TRUE;
}

// Only the three hidraw queries hidapi relies on get an answer. Any other request fails with
// ENOTTY, as an unsupported ioctl does.
void ImxHidRom::ioctl(UMockdevIoctlClient* client) {
  const unsigned long request = umockdev_ioctl_client_get_request(client);
  if (request == HIDIOCGRDESCSIZE) {
    answer_with(client, int(sizeof kReportDescriptor));
  } else if (request == HIDIOCGRDESC) {
    hidraw_report_descriptor descriptor{};
    descriptor.size = sizeof kReportDescriptor;
    std::memcpy(descriptor.value, kReportDescriptor, sizeof kReportDescriptor);
    answer_with(client, descriptor);
  } else if (request == HIDIOCGRAWINFO) {
    hidraw_devinfo info{};
    info.bustype = BUS_USB;
    info.vendor = int16_t(kImxVendorId);
    info.product = int16_t(kImxProductId);
    answer_with(client, info);
  } else {
    umockdev_ioctl_client_complete(client, -1, ENOTTY);
  }
}

// The node reads as ready exactly while reports wait (or the ROM chatters). Raw system calls:
// this process runs under umockdev's preload too, and its ioctl would come back here.
void ImxHidRom::signalLocked() {
  const bool ready = !input_.empty() || rom_.Options().fault == SdpFault::Chatter;
  if (!ready) {
    // Discards the wake byte still waiting on the slave, so the host's poll stops seeing input.
    syscall(SYS_ioctl, slave_, TCFLSH, TCIFLUSH);
    return;
  }
  int waiting = 0;
  // A wake byte is written only when none is pending, so at most one sits on the line however many
  // reports are queued.
  syscall(SYS_ioctl, slave_, FIONREAD, &waiting);
  if (waiting == 0) {
    const char wake = 0;
    if (::write(master_, &wake, 1) < 0) return;
  }
}

// Each reply becomes one report 3 holding its security word low byte first, so 0x12345678 gives
// {3, 0x78, 0x56, 0x34, 0x12}. A 100-byte payload follows as two report 4s: bytes 0–63, then bytes
// 64–99 padded with zeros. When the reply is cut, each of those report 4s shrinks to the report
// number plus two bytes.
void ImxHidRom::queueRepliesLocked() {
  for (const SdpReply& reply : rom_.TakeReplies()) {
    std::vector<uint8_t> security{3};
    for (int i = 0; i < 4; ++i) security.push_back(uint8_t(reply.security >> (8 * i)));
    input_.push_back(std::move(security));
    if (reply.payload.empty()) continue;
    // Payloads go in report 4s of 64 bytes, the last one padded; a cut one keeps two bytes.
    for (size_t at = 0; at < reply.payload.size(); at += kStatusReportSize - 1) {
      std::vector<uint8_t> report(kStatusReportSize, 0);
      report[0] = 4;
      const size_t n = std::min(kStatusReportSize - 1, reply.payload.size() - at);
      std::copy_n(reply.payload.begin() + std::ptrdiff_t(at), n, report.begin() + 1);
      if (reply.cut) report.resize(3);
      input_.push_back(std::move(report));
    }
  }
  signalLocked();
}

void ImxHidRom::write(UMockdevIoctlClient* client) {
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  const auto* bytes = static_cast<const uint8_t*>(static_cast<const void*>(arg->data));
  const size_t length = arg->data_len;
  std::lock_guard<std::mutex> lock(lock_);
  if (rom_.Running()) {
    // The chip runs what it loaded: the ROM's device is gone.
    umockdev_ioctl_client_complete(client, -1, ENODEV);
    return;
  }
  // This is recorded before any check, so malformed reports show up in Written as well.
  written_.emplace_back(bytes, bytes + length);
  // Report 1 is one command, exactly; report 2 carries 1 to 1024 bytes of data. The device
  // stalls any other report, which the host sees as a failed write.
  const bool command = length == 1 + sdp::kCommandSize && bytes[0] == kCommandReport;
  const bool data = length >= 2 && length <= 1 + kMaxDataReport && bytes[0] == kDataReport;
  if (!command && !data) {
    ++malformedReports_;
    umockdev_ioctl_client_complete(client, -1, EPIPE);
    return;
  }
  // The report number is stripped off before the ROM sees the bytes.
  if (command) rom_.Command(bytes + 1);
  else rom_.Data(bytes + 1, length - 1);
  queueRepliesLocked();
  // The full length, with the report number counted in, is reported as written.
  umockdev_ioctl_client_complete(client, gssize(length), 0);
}

void ImxHidRom::read(UMockdevIoctlClient* client) {
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  std::vector<uint8_t> report;
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (!input_.empty()) {
      report = std::move(input_.front());
      input_.pop_front();
    } else if (rom_.Options().fault == SdpFault::Chatter && !rom_.Running()) {
      report.assign(kStatusReportSize, 0x5A);
      report[0] = 4;
    }
    // Recomputed after each pop, so the node stops reading as ready once the last report is taken.
    signalLocked();
  }
  if (report.empty()) {
    // An empty queue answers as a nonblocking read with nothing to give would.
    umockdev_ioctl_client_complete(client, -1, EAGAIN);
    return;
  }
  // Reports longer than the caller's buffer lose their tail.
  const size_t n = std::min(report.size(), size_t(arg->data_len));
  std::memcpy(arg->data, report.data(), n);
  umockdev_ioctl_client_complete(client, gssize(n), 0);
}

}  // namespace imxsim
