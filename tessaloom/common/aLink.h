#pragma once
// The link engine: every live packet connection to a module in this process, each named by a
// small id (0 = none), with its own receive and send threads moving packets between the byte
// stream and two packet FIFOs. Several users may share one physical link; it lives until the
// last of them destroys it. Packets handed out belong to the caller (aPacket_Destroy).
#include <cstddef>
#include <cstdint>

#include "tessaloom/api/aPacketFifo.h"
#include "tessaloom/common/aError.h"
#include "tessaloom/common/aLinkSpec.h"
#include "tessaloom/common/aPacket.h"
#include "tessaloom/common/aStream.h"

typedef int32_t aLinkId;

enum linkStatus : uint32_t {
  LINK_STOPPED = 0,
  LINK_STARTING = 1,
  LINK_RUNNING = 2,
  LINK_STOPPING = 3,
  LINK_SYNCING = 4,
  LINK_NO_STREAM = 5,
  LINK_IO_ERROR = 6,
  LINK_ERROR = 8,
};

// Non-zero for a match. A user filter that answers 1 consumes the packet.
typedef aPacketFifoFilter aLinkPacketFilter;

struct aLinkRecord;
struct aServer;

// Creation: the new or shared link id, 0 on failure (nothing half-made is left behind).
// A module on USB; the link is synchronised before it is handed out.
aLinkId aLink_CreateUSB(uint32_t serialNumber);
aLinkId aLink_CreateTCPIP(uint32_t serialNumber, uint32_t ipAddress, uint16_t port);
aLinkId aLink_CreateSerial(uint32_t serialNumber, const char* portName, uint32_t baudRate);
// A link to the module the specifier names over its type's transport (see aTransport.h): the
// one there is already, with one more user, or a new one; 0 on failure.
aLinkId aLink_CreateFromSpec(const linkSpec* specifier);
// How many packets wait in the link's send queue; 0 for an unknown link.
size_t aLink_GetSendQueueLength(aLinkId id);
// How many packets wait in the link's receive queue; 0 for an unknown link.
size_t aLink_GetReceiveQueueLength(aLinkId id);
// What the link reaches and how; aErrParam for an unknown link.
aErr aLink_GetSpecifier(aLinkId id, linkSpec* specifier);
// Destroys, whatever their use counts, the links that still share through the messaging
// library: client links and links with a server. For the end of the process only.
void aLink_DestroySharedLinks();
aLinkId aLink_Create(aStreamRef stream);
// A link to a sharing server (address in network order, port in host order); with a non-zero
// `ref`, one more use of that existing link instead.
aLinkId aLink_CreateClient(uint32_t ipAddress, uint16_t port, aLinkId ref);
// Shares the device link through a new sharing server and answers a client link to it, which
// holds the device link's use from then on (destroying it destroys the device link and its
// server). *interface is the interface to serve on (0 or 127.0.0.1: this host only) and comes
// back as the one served on; *port comes back as the server's port. 0 on failure, and the
// device link is then left as it was.
aLinkId aLink_CreateServer(aLinkId deviceLinkId, uint16_t* port, uint32_t* interface, bool localOnly);
// The same with a server for this user only (aServer_CreateOwnerOnly): *slot comes back as its
// slot in the user's sharing folder, which aLink_CreateClient(0, slot, 0) reaches.
aLinkId aLink_CreateOwnerOnlyServer(aLinkId deviceLinkId, uint16_t* slot);
// What a sharing server needs of the engine to stand in front of a device link: whether the link
// can go behind one (nobody else uses it directly and nothing runs on it yet); what runs on it and
// how to end that when the link goes (null to clear; while set, the link is reached through it);
// and the client link that holds the device link, so that they go together.
bool aLink_IsServable(aLinkId deviceId);
aErr aLink_Attach(aLinkId id, void* attachment, void (*release)(void* attachment));
aErr aLink_SetServedLink(aLinkId clientId, aLinkId deviceId);
aLinkId aLink_Init(aLinkId id, aStreamRef stream);

// Lifecycle.
aErr aLink_Start(aLinkId id);
aErr aLink_Stop(aLinkRecord* link);
aErr aLink_Sync(aLinkId id);
aErr aLink_Reset(aLinkId id);
aErr aLink_Destroy(aLinkId* id);
linkStatus aLink_GetStatus(aLinkId id);
// A module that ends its connection, closing it in order or resetting it (a TCP module does when
// it restarts, after REBOOT for one), is seen by the receive thread as the end arrives: the status turns
// LINK_IO_ERROR at once and leaves it only through a handshake over the stream's next
// connection, and the link's count of closes grows by one. The count never goes down, so a
// module that came back before anyone looked is still seen to have gone.
// The closes the link has seen since it was made; 0 for an unknown link, or over a transport
// that cannot tell (USB and serial links report a module that went as failed reads instead).
uint32_t aLink_GetPeerCloses(aLinkId id);
// Waits until the link has seen more than `seen` closes (true), or the time is up (false, and at
// once for an unknown link). The link must not be destroyed meanwhile.
bool aLink_AwaitPeerClose(aLinkId id, uint32_t seen, uint64_t milliseconds);
// The record behind an id, or null; valid only while the link is not destroyed.
aLinkRecord* aLink_GetRecord(aLinkId id);

// Packets.
// Never waits for the wire: the packet goes to the stream from the caller's thread when nothing
// is queued before it and the stream takes it at once, else to the queue.
aErr aLink_PutPacket(aLinkId id, const aPacket* packet);
// Puts the packets in order, as that many aLink_PutPacket calls would. With nothing queued
// before them they go out from the caller's thread, on a pooled link in as few writes as the
// pool allows.
aErr aLink_PutPackets(aLinkId id, const aPacket* const* packets, size_t count);
aPacket* aLink_GetPacket(aLinkId id);
// Waits until fewer than `below` packets wait to be sent, or the time is up; how many wait then.
size_t aLink_AwaitSendRoom(aLinkId id, size_t below, uint64_t milliseconds);
// A caller awaiting a packet on a link whose stream any thread may read (TCP) reads the stream
// itself while the link runs in step and has no user filter, handling whatever arrives as the
// receive thread would; others sleep until the receive thread queues it.
aPacket* aLink_AwaitPacket(aLinkId id, uint64_t milliseconds);
aPacket* aLink_GetFirst(aLinkId id, aLinkPacketFilter filter, void* reference);
aPacket* aLink_AwaitFirst(aLinkId id, aLinkPacketFilter filter, void* reference, uint64_t milliseconds);
size_t aLink_DrainPackets(aLinkId id, aLinkPacketFilter filter, void* reference);
aErr aLink_InstallUserPacketFilter(aLinkId id, aLinkPacketFilter filter, void* reference);
// Removes the user filter only if it is still this one with this reference (users sharing a link
// must not remove each other's); aErrNotFound otherwise.
aErr aLink_RemoveUserPacketFilter(aLinkId id, aLinkPacketFilter filter, void* reference);
aErr aLink_EnablePooledPackets(aLinkId id, bool enable);
aErr aLink_ForceRoute(aLinkId id, uint8_t value);

// The engine's own helpers keep their names, in a namespace of their own (names beginning with
// an underscore are the implementation's at global scope).
namespace engine {

// Link-level module queries.
aErr _aLink_GetModuleAddress(aLinkId id, uint8_t* address);
aErr _aLink_GetModel(aLinkId id, uint8_t moduleAddress, uint8_t* model);
// Tells the server the module address and model that it advertises, asking over the link.
aErr _aLink_ConfigureServerDetails(aLinkId id, aServer* server);

}  // namespace engine

// Packet debug log: a ring of the packets that crossed the link (and of text a caller adds).
constexpr uint32_t aPACKETLOG_DEFAULT_SIZE = 65536;
constexpr uint32_t aPACKETLOG_MAX_SIZE = 0x4000000;
enum aPacketLogDirection : uint8_t {
  aPACKETLOG_TO_MODULE = 1,
  aPACKETLOG_FROM_MODULE = 2,
  aPACKETLOG_TEXT = 3,
};
aErr aLink_PacketDebug_SetLogSize(aLinkId id, int64_t size);
aErr aLink_PacketDebug_Enable(aLinkId id);
aErr aLink_PacketDebug_Disable(aLinkId id);
// *length is the buffer's capacity on entry and the record's length on return.
aErr aLink_PacketDebug_Read(aLinkId id, uint8_t* direction, uint32_t* length, uint8_t* buffer);
aErr aLink_PacketDebug_Write(aLinkId id, uint8_t direction, uint32_t length, const uint8_t* bytes);
