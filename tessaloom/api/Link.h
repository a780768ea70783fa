#pragma once
// The object layer's link: where a module is (a link specifier), the C-level link to it once
// connected, and the message exchanges above the packets: UEI requests and replies, raw command
// packets, store slots, factory data, streamed values and a text packet log. Several Link
// objects may share one C-level link (a router's modules); each holds one use of it.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tessaloom/common/aError.h"
#include "tessaloom/common/aLink.h"
#include "tessaloom/common/aLinkSpec.h"
#include "tessaloom/common/aPacket.h"
#include "tessaloom/common/aUEI.h"

namespace Marlovex {
namespace Tessaloom {

// How a link is shared with other processes.
struct aWeaveConfig {
  bool sharingEnabled = true;
  bool allowFallback = true;
  bool loopbackOnly = true;
  uint16_t serverPort = 0;
  uint32_t serverInterface = 0x0100007F;  // 127.0.0.1, network order
  // This user only: a shared link is served on a socket in a folder nobody else can enter (the
  // kernel keeps every other user out) instead of a TCP port every local user can reach, and
  // discovery looks for such servers alone, in that folder. serverPort is then the server's slot
  // there and serverInterface 0. See tessaloom/common/aShareFolder.h.
  bool ownerOnly = false;
};

// Elements of a 64-bit stream key.
enum STREAM_KEY : uint8_t {
  STREAM_KEY_MODULE = 0,
  STREAM_KEY_COMMAND = 1,
  STREAM_KEY_OPTION = 2,
  STREAM_KEY_INDEX = 3,
  STREAM_KEY_SUBINDEX = 4,
};

// Sample type of a stream packet (payload byte 3).
enum STREAM_PACKET : uint8_t {
  STREAM_PACKET_NONE = 0,
  STREAM_PACKET_BYTE = 1,
  STREAM_PACKET_SHORT = 2,
  STREAM_PACKET_INT = 3,
  STREAM_PACKET_BYTES = 4,
  STREAM_PACKET_BYTE_SUBINDEX = 5,
  STREAM_PACKET_SHORT_SUBINDEX = 6,
  STREAM_PACKET_INT_SUBINDEX = 7,
};

constexpr uint8_t STREAM_WILDCARD = 0xFF;

// Runs on the link's callback worker with a copy of the stream packet.
typedef uint8_t (*aStreamCallback)(const aPacket* packet, void* reference);

struct StreamStatusEntry {
  uint64_t key;
  uint32_t value;
};

// A UEI reply filter: fills the record passed as reference and answers non-zero on a match.
typedef aLinkPacketFilter aUEIFilter;

class Link {
 public:
  explicit Link(const char* name);
  Link(const linkSpec& specifier, const char* name);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  aErr getConfig(aWeaveConfig* config) const;
  aErr setConfig(const aWeaveConfig& config);
  const char* getName() const;
  aErr getLinkSpecifier(linkSpec* specifier) const;
  aErr setLinkSpecifier(const linkSpec& specifier);

  aErr discoverAndConnect(uint32_t type, uint32_t serialNumber, uint8_t model = 0);
  aErr connect();
  aErr connectThroughLinkModule(Link* router);
  aErr disconnect();
  aErr reset();
  bool isConnected() const;
  linkStatus getStatus() const;
  // Ends of the module's connection (an orderly close or a reset) seen on this link since it was
  // made (a TCP module ends it when it restarts); it never goes down, and isConnected() answers false from the close until
  // the link is in step with the module again. 0 when not connected (see aLink_GetPeerCloses).
  uint32_t peerCloses() const;
  // Waits until more than `seen` closes were seen (true), or the time is up or the Link is not
  // connected (false).
  bool awaitPeerClose(uint32_t seen, uint64_t milliseconds) const;
  aErr getModuleAddress(uint8_t* address);
  aLinkId getLinkId() const;

  // UEI exchanges.
  aErr sendUEI(const uei& record);
  aErr sendUEI(const uei& record, uint8_t subindex);
  aErr receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uei* record,
                  aUEIFilter filter = nullptr);
  aErr dropMatchingUEIPackets(uint8_t module, uint8_t command, uint8_t option, uint8_t index);
  // Drops every queued packet from `module` whose payload starts with the prefix: a reply that
  // came too late for its request is never taken for the next one's.
  aErr dropPackets(uint8_t module, const uint8_t* prefix, uint8_t length);
  // Awaits the first received packet the filter takes (the filter fills its reference);
  // aErrTimeout when none comes.
  aErr awaitReply(aLinkPacketFilter filter, void* reference, uint64_t milliseconds);

  // Raw command packets. *length is the prefix length on entry and the payload length on return;
  // at most `capacity` bytes are copied out (aErrOverrun when the payload was longer).
  aErr sendPacket(uint8_t module, uint8_t command, uint8_t length, const uint8_t* bytes);
  aErr receivePacket(uint8_t module, const uint8_t* prefix, uint8_t* length, uint8_t* bytes, size_t capacity);
  // The same, but only a packet from `module` matches: a late reply of another module behind the
  // same router is never taken for this one's.
  aErr receivePacketFrom(uint8_t module, const uint8_t* prefix, uint8_t* length, uint8_t* bytes, size_t capacity);

  // Store slots and factory data.
  aErr storeSlotCapacity(uint8_t module, uint8_t store, uint8_t slot, size_t* capacity);
  aErr storeSlotSize(uint8_t module, uint8_t store, uint8_t slot, size_t* size);
  aErr loadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, const uint8_t* bytes, size_t length);
  aErr unloadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, uint8_t* buffer, size_t bufferLength,
                       size_t* lengthRead);
  aErr getFactoryData(uint8_t module, uint8_t index, uint8_t* buffer, size_t bufferLength, size_t* lengthRead);
  aErr setFactoryData(uint8_t module, uint8_t index, const uint8_t* bytes, size_t length);

  aErr enablePooledPackets(bool enable);
  aErr enablePacketLog(const char* path);
  aErr disablePacketLog();

  // Streams.
  aErr enableStream(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable);
  aErr registerStreamCallback(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable,
                              aStreamCallback callback, void* reference);
  aErr getStreamValue(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex,
                      uint32_t* value);
  aErr getStreamStatus(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex,
                       StreamStatusEntry* entries, size_t capacity, size_t* count);
  aErr isLinkStreaming(uint8_t module, uint8_t* streaming);
  std::vector<uint64_t> filterActiveStreamKeys(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                               uint8_t subindex, bool lock);

  static uint64_t createStreamKey(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex);
  static uint8_t getStreamKeyElement(uint64_t key, STREAM_KEY element);
  static bool isStreamPacket(const aPacket* packet);
  static bool isStreamSample(const aPacket* packet);
  static aErr getStreamPacketType(const aPacket* packet, STREAM_PACKET* type);
  static bool isSubindexType(STREAM_PACKET type);
  static aErr getStreamSample(const aPacket* packet, uint64_t* timestamp, uint32_t* value, uint8_t* subindex);
  static void getTimestampParts(uint64_t timestamp, uint32_t* high, uint32_t* low);

  struct impl;

 private:
  impl* m_impl;
};

}  // namespace Tessaloom
}  // namespace Marlovex
