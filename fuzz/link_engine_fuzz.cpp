// Arbitrary bytes from a "module" enter a running link through an in-process stream: packet
// assembly, heartbeats, a user filter and the queues, and (when the first byte asks for it) the
// handshake first, which the module answers as a module does: an empty packet from its address
// for every magic packet, ahead of anything else it has to send. The stream answers "nothing now" and fails where the input says, and waits
// like a real transport, so both ways of reading are taken.
//
// Input: byte 0 is the mode (bit 0: sync first; bit 1: the stream cannot wait; bits 2-7: every
// how many gets one answers "nothing now", 0 for never); byte 1 is where, counting from the
// end, one get fails; the rest is what the module sends.
#include <poll.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>

#include "tessaloom/common/aLink.h"
#include "tessaloom/common/aStream.h"

namespace {

struct Module {
  const uint8_t* data = nullptr;
  size_t size = 0;
  std::atomic<size_t> at{0};
  size_t gets = 0;  // reader only
  unsigned quietEvery = 0;
  size_t failAt = SIZE_MAX;
  std::atomic<bool> open{false};  // the input flows once the link is made, and in step if asked
  std::atomic<int> answersOwed{0};  // bytes of answers to magic packets not yet read
  std::mutex writeLock;
  uint8_t last = 0;
  std::atomic<size_t> written{0};
};

aErr module_get(uint8_t* byte, void* reference) {
  auto* m = static_cast<Module*>(reference);
  ++m->gets;
  if (m->quietEvery != 0 && m->gets % m->quietEvery == 0) return aErrNotReady;
  if (const int owed = m->answersOwed.load(); owed > 0) {
    *byte = owed % 2 == 0 ? 4 : 0;
    --m->answersOwed;
    return aErrNone;
  }
  const size_t at = m->at.load();
  if (at >= m->size || !m->open.load()) return aErrNotReady;
  m->at = at + 1;
  if (at == m->failAt) return aErrIO;
  *byte = m->data[at];
  return aErrNone;
}

aErr module_wait(int wake, int timeoutMs, void* reference) {
  auto* m = static_cast<Module*>(reference);
  if (m->answersOwed.load() > 0 || (m->at.load() < m->size && m->open.load())) return aErrNone;
  // Nothing more will come but a stop or a handshake: sleep on the wake descriptor alone,
  // briefly, since the magic packets that open the gate arrive without waking it.
  pollfd p{wake, POLLIN, 0};
  const int limit = timeoutMs < 0 || timeoutMs > 1 ? 1 : timeoutMs;
  poll(&p, wake >= 0 ? 1 : 0, limit);
  return aErrNotReady;
}

aErr module_write(const uint8_t* data, size_t length, void* reference) {
  auto* m = static_cast<Module*>(reference);
  std::lock_guard<std::mutex> hold(m->writeLock);
  for (size_t i = 0; i < length; ++i) {
    if (m->last == 0xAD && data[i] == 0x00) m->answersOwed += 2;
    m->last = data[i];
  }
  m->written += length;
  return aErrNone;
}

aErr module_put(const uint8_t* byte, void* reference) { return module_write(byte, 1, reference); }

// Takes the packets whose first payload byte is odd, as a user's filter might.
int odd_first_byte(const aPacket* packet, void* counter) {
  if (packet->dataSize == 0 || (packet->data[0] & 1) == 0) return 0;
  ++*static_cast<std::atomic<int>*>(counter);
  return 1;
}

int any(const aPacket*, void*) { return 1; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 4096) return 0;
  const bool sync = (data[0] & 1) != 0;
  const bool canWait = (data[0] & 2) == 0;
  const size_t length = size - 2;

  auto* m = new Module;
  m->data = data + 2;
  m->size = length;
  m->quietEvery = data[0] >> 2;
  m->failAt = data[1] < length ? length - 1 - data[1] : SIZE_MAX;
  aStreamRef stream = aStream_Create(module_get, module_put, module_write, nullptr, m);
  if (stream == nullptr) {
    delete m;
    return 0;
  }
  if (canWait) aStream_SetWait(stream, module_wait);
  aLinkId id = aLink_Create(stream);
  if (id == 0) {
    delete m;
    return 0;
  }
  std::atomic<int> taken{0};
  aLink_InstallUserPacketFilter(id, odd_first_byte, &taken);
  if (sync) aLink_Sync(id);
  m->open = true;
  // A caller asks while the bytes come in, and takes what the filter left.
  const uint8_t echo[] = {23, 1, 2, 3};
  aPacket* request = aPacket_CreateWithData(4, sizeof echo, echo);
  for (int i = 0; i < 100000 && m->at.load() < m->size; ++i) {
    if (i < 64) aLink_PutPacket(id, request);
    if (aPacket* packet = aLink_GetPacket(id)) aPacket_Destroy(&packet);
    std::this_thread::yield();
  }
  aPacket_Destroy(&request);
  aLink_DrainPackets(id, any, nullptr);
  aLink_RemoveUserPacketFilter(id, odd_first_byte, &taken);
  aLink_Destroy(&id);
  delete m;
  return 0;
}
