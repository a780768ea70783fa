// Fuzzes what the LPC ISP client makes of a boot loader's replies: the line parsers and the
// uudecoder on the raw input, then one client operation (the handshake among them, with its
// check for a boot loader already in command mode) against a peer whose replies are the
// input's pieces (split at 0xFF bytes), one piece released by each write of the client. The
// peer is not always ready: a 0xFE byte in a piece, and with the operation byte's bit 0x40 the
// end of every piece, read as "nothing yet", and with bit 0x80 of the size byte every other
// write is refused as "not now", so that the client's polling, budgets and write retries run.
// The client does not sleep between polls here; its budgets still bound every loop.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "ui/Log.h"
#include "recovery/NXPSerialClass.h"

namespace {

constexpr uint8_t kPieceEnd = 0xFF;
constexpr uint8_t kNotYet = 0xFE;

struct Peer {
  std::vector<std::vector<uint8_t>> pieces;
  size_t next = 0;   // the piece the next write releases
  size_t piece = 0;  // the piece being read, once released
  size_t at = 0;
  bool released = false;
  bool waitAtEnd = false;     // an exhausted piece reads as "nothing yet" rather than the end
  bool refuseWrites = false;  // every other write is refused as "not now"
  bool refuseNext = true;

  static aErr Get(uint8_t* byte, void* ref) {
    auto* p = static_cast<Peer*>(ref);
    if (!p->released || p->at >= p->pieces[p->piece].size()) return p->waitAtEnd ? aErrNotReady : aErrEOF;
    const uint8_t b = p->pieces[p->piece][p->at++];
    if (b == kNotYet) return aErrNotReady;
    *byte = b;
    return aErrNone;
  }
  static aErr Write(const uint8_t*, size_t, void* ref) {
    auto* p = static_cast<Peer*>(ref);
    if (p->refuseWrites) {
      p->refuseNext = !p->refuseNext;
      if (!p->refuseNext) return aErrNotReady;
    }
    if (p->next < p->pieces.size()) {
      p->piece = p->next++;
      p->at = 0;
      p->released = true;
    }
    return aErrNone;
  }
  static aErr Put(const uint8_t* byte, void* ref) { return Write(byte, 1, ref); }
  static aErr Delete(void*) { return aErrNone; }
};

aErr no_sleep(uint64_t) { return aErrNone; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FILE* sink = [] {
    FILE* f = std::fopen("/dev/null", "w");
    Log::SetOutput(f);
    Log::ActivatePackage(DEBUG_NXPSerial | DEBUG_NXPSerial_E | DEBUG_NXPSerial_SR);
    return f;
  }();
  (void)sink;
  if (size < 2) return 0;
  const auto* text = reinterpret_cast<const char*>(data + 2);
  const size_t length = size - 2;

  uint32_t value = 0;
  NXPSerialClass::ParseReturnCode(text, length, &value);
  NXPSerialClass::ParseDecimalLine(text, length, &value);
  uint8_t decoded[64];
  NXPSerialClass::UUDecodeLine(text, length, decoded, data[1] % sizeof decoded);
  std::vector<char> line(text, text + length);
  line.push_back('\0');
  NXPSerialClass::GetErrorText(line.data());

  Peer peer;
  peer.waitAtEnd = (data[0] & 0x40) != 0;
  peer.refuseWrites = (data[1] & 0x80) != 0;
  peer.pieces.emplace_back();
  for (size_t i = 2; i < size; ++i) {
    if (data[i] == kPieceEnd)
      peer.pieces.emplace_back();
    else
      peer.pieces.back().push_back(data[i]);
  }
  NXPSerialClass isp;
  isp.stream = aStream_Create(Peer::Get, Peer::Put, Peer::Write, Peer::Delete, &peer);
  isp.baud = 115200;
  isp.echo = (data[0] & 0x80) != 0;
  isp.sleepMs = no_sleep;
  std::vector<uint8_t> buffer(4 * (1 + data[1] % 64), 0x5A);
  int64_t part = 0;
  uint8_t major = 0, minor = 0;
  switch (data[0] & 0x07) {
    case 0: isp.GetDeviceID(); break;
    case 1: isp.GetPartNumber(&part); break;
    case 2: isp.GetBootLoaderVersion(&major, &minor); break;
    case 3: isp.Read(0, static_cast<uint32_t>(buffer.size()), buffer.data()); break;
    case 4: isp.Write(NXPSerialClass::WRITE_ADDRESS, static_cast<uint32_t>(buffer.size()), buffer.data()); break;
    case 5: isp.SetEcho((data[1] & 1) != 0); break;
    case 6: isp.Unlock(); break;
    default:
      if (isp.Sync() != aErrNone && !isp.answered) isp.PadOutput(16);
      break;
  }
  return 0;
}
