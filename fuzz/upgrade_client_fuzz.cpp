// The upgrade client against a module whose answers are arbitrary: a simulated module on
// loopback answers every request as a module would, then the input rewrites each answer before
// it goes out. An answer keeps its leading bytes (what the client matches a reply by), so
// every request is answered and no step waits out its reply time; everything after them, the
// answer's length, extra packets before it and repeats of it are the input's. The extra packets
// are packets a module could send, from a module's address and with a payload: anything else
// puts the link out of step, which the link's own target covers, and costs a reply time.
//
// Input: byte 0 picks the steps (bit 0: transfers are summed; bit 1: ask whether the module
// takes UEI data; bit 2: ask for pooled writes; bit 3: start the loader), byte 1 the sizes of
// the loader and the firmware; the rest rewrites the answers, one control byte per answer
// (bits 0-1: as it is, a new tail, one byte flipped, a new length; bit 2: a packet of the
// input's before it; bit 3: sent twice), each followed by the bytes it asks for. Once the input
// is used up the module answers truly.
#include <arpa/inet.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "ui/UpdaterDisplayInterface.h"
#include "sim/TcpModule.h"
#include "tessaloom/api/Module.h"
#include "updater/UpdaterEntity.h"

namespace {

using Packet = std::vector<uint8_t>;

class NoDisplay : public UpdaterDisplayInterface {
 public:
  void display_progress(bool) override {}
  void update_progress(double, const char*) override {}
  void update_spinner(bool, const char*) override {}
  void info_message(const char*) override {}
  void error_message(const char*) override {}
};

// The input's bytes, read by the module's thread as it answers.
class Script {
 public:
  Script(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// The bytes a reply is matched by: command and sub-command for the upgrade entity's own
// answers, command, option and index for UEI answers.
size_t kept_header(const Packet& packet) {
  const size_t payload = packet.size() - 2;
  const size_t header = packet[2] == UpdaterEntity::cmdUPGRADE && payload >= 2 && packet[3] <= 7 ? 2 : 3;
  return std::min(header, payload);
}

std::vector<Packet> rewrite(Script& script, Packet packet) {
  if (packet.size() <= 2 || script.empty()) return {std::move(packet)};
  const uint8_t control = script.next();
  const size_t header = kept_header(packet);
  Packet payload(packet.begin() + 2, packet.end());
  switch (control & 3) {
    case 1: {
      payload.resize(header);
      const size_t tail = script.next() % (aPACKET_MAX_DATA + 1 - header);
      for (size_t i = 0; i < tail; ++i) payload.push_back(script.next());
      break;
    }
    case 2:
      if (payload.size() > header) payload[header + script.next() % (payload.size() - header)] ^= script.next();
      break;
    case 3: {
      const size_t length = header + script.next() % (aPACKET_MAX_DATA + 1 - header);
      while (payload.size() < length) payload.push_back(script.next());
      payload.resize(length);
      break;
    }
    default: break;
  }
  std::vector<Packet> out;
  if ((control & 4) != 0) {
    // Any module's address: even and not 0 (a 0 cannot start a packet).
    const uint8_t address = script.next() & 0xFE;
    Packet noise{address != 0 ? address : packet[0], 0};
    noise[1] = static_cast<uint8_t>(1 + script.next() % aPACKET_MAX_DATA);
    for (size_t i = 0; i < noise[1]; ++i) noise.push_back(script.next());
    out.push_back(std::move(noise));
  }
  Packet answer{packet[0], static_cast<uint8_t>(payload.size())};
  answer.insert(answer.end(), payload.begin(), payload.end());
  out.push_back(answer);
  if ((control & 8) != 0) out.push_back(std::move(answer));
  return out;
}

Packet image(size_t length, uint32_t address, uint8_t seed) {
  Packet bytes{uint8_t(address >> 24), uint8_t(address >> 16), uint8_t(address >> 8), uint8_t(address)};
  for (size_t i = 0; i < length; ++i) bytes.push_back(static_cast<uint8_t>(seed + i * 13));
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 4096) return 0;
  const uint8_t steps = data[0];
  const size_t loaderLength = 4 + (data[1] & 0x0F) * 9;
  const size_t firmwareLength = 4 + (data[1] >> 4) * 37;

  modulesim::ModuleIdentity identity;
  identity.serial = 0x40F5849A;
  identity.address = 4;
  std::unique_ptr<modulesim::TcpModule> sim;
  try {
    sim = std::make_unique<modulesim::TcpModule>(identity);
  } catch (...) {
    return 0;
  }
  auto module = std::make_unique<Marlovex::Tessaloom::Module>(2, true, 0);
  Marlovex::Tessaloom::aWeaveConfig direct;
  direct.sharingEnabled = false;
  direct.allowFallback = false;
  module->setConfig(direct);
  linkSpec specifier{};
  specifier.type = TCPIP;
  specifier.serialNumber = identity.serial;
  specifier.t.ip.ipAddress = htonl(0x7F000001);
  specifier.t.ip.ipPort = sim->Port();
  if (module->connectFromSpec(specifier) != aErrNone) return 0;

  // The handshake is done: from here on every answer is the input's to rewrite.
  auto script = std::make_shared<Script>(data + 2, size - 2);
  sim->With([&](modulesim::ModuleCore& core) {
    core.MangleOutput([script](Packet packet) { return rewrite(*script, std::move(packet)); });
  });

  UpdaterEntity entity;
  entity.init(module.get(), 0, (steps & 1) != 0, true);
  NoDisplay display;
  const Packet loader = image(loaderLength, 0x10000000, 1);
  const Packet firmware = image(firmwareLength, 0x00001000, 7);
  uint16_t blockSize = 0;
  if (entity.LoaderInit() == aErrNone &&
      entity.TransferPrepare(loader.data(), uint32_t(loader.size()), 0, blockSize) == aErrNone &&
      entity.LoaderTransfer(loader.data(), uint32_t(loader.size())) == aErrNone &&
      ((steps & 8) == 0 || entity.LoaderStart() == aErrNone)) {
    if ((steps & 2) != 0) entity.CheckUEIDataSupport();
    if ((steps & 4) != 0) entity.CheckPooledPacketsSupport();
    if (entity.TransferPrepare(firmware.data(), uint32_t(firmware.size()), 0, blockSize) == aErrNone)
      entity.FirmwareTransfer(firmware.data(), uint32_t(firmware.size()), blockSize, display);
  }
  module.reset();
  sim.reset();
  return 0;
}
