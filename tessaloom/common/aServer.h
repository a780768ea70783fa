#pragma once
// The link-sharing server: shares one module link of this process with other processes.
// Clients connect to a ZeroMQ ROUTER socket and send one packet per frame; each packet goes to
// the module in turn and its replies go back to the client that sent it; the module's stream
// packets go, in batches, to every client that enabled streaming; discovery finds the server
// by the link specifier it advertises.
//
// Whoever can reach the server can send the module any packet, upgrade commands included. It
// serves this host only (127.0.0.1) unless told otherwise, and there every local user can reach
// its port; serving beyond it takes an explicit interface address of this host, and then
// clients are accepted on that interface only. A server for this user only (see
// aShareFolder.h) listens on a socket in a folder nobody else can enter instead.
#include <cstddef>
#include <cstdint>

#include "tessaloom/common/aError.h"
#include "tessaloom/common/aLink.h"

struct aServer;

// Discovery on this host: requests to the group on these ports (slot n: + n), replies back to
// the other range; across a network: beacons on this port.
constexpr uint32_t aSERVER_LOCAL_GROUP = 0xE0000007;  // 224.0.0.7, host order
constexpr uint16_t aSERVER_LOCAL_REQUEST_PORT = 9850;
constexpr uint16_t aSERVER_LOCAL_REPLY_PORT = 9950;
constexpr int aSERVER_LOCAL_SLOTS = 50;
constexpr uint32_t aSERVER_LOCAL_REQUEST = 0xABCDDCBA;  // little-endian on the wire
constexpr uint16_t aSERVER_BEACON_PORT = 8585;
constexpr char aSERVER_BEACON_DISCOVERY[] = "Tessaloom2-Discovery";  // sent without its zero
constexpr size_t aSERVER_BEACON_DISCOVERY_LENGTH = sizeof aSERVER_BEACON_DISCOVERY - 1;

// Frames: the largest a client may send before the server drops its connection, and the
// largest the server sends (a stream batch).
constexpr size_t aSERVER_MAX_CLIENT_FRAME = 256;
constexpr size_t aSERVER_STREAM_BATCH = 4096;
constexpr size_t aSERVER_STREAM_FLUSH = 4065;
// How long the module has for each reply packet.
constexpr uint64_t aSERVER_REPLY_WAIT_MS = 2000;

// Null when there is no link with that id or it is not a USB, TCP/IP or serial link.
// interface: IPv4 address, network order; 0 for none.
aServer* aServer_Create(aLinkId linkId, uint32_t interface, bool localOnly);
// A server for this user only: no TCP port and no answers on the network. Its port is its slot
// in the user's sharing folder, its interface 0, and discovery finds it by listing that folder.
aServer* aServer_CreateOwnerOnly(aLinkId linkId);
// aErrResource when the sockets, the threads or discovery cannot be set up (the server is then
// left for aServer_Destroy), and also when serving beyond this host is asked for on an
// address that is none of this host's.
aErr aServer_Start(aServer* server);
// Returns once the server's threads have ended and its port (or socket) refuses clients.
aErr aServer_Destroy(aServer** server);
aErr aServer_GetPort(aServer* server, uint16_t* port);
aErr aServer_GetInterface(aServer* server, uint32_t* interface);
aErr aServer_SetModuleAddress(aServer* server, uint8_t address);
// A non-zero model lets the server answer discovery.
aErr aServer_SetModel(aServer* server, uint8_t model);
// Forgets every packet still waiting to go to the module, and the reply owed for the one
// being exchanged.
aErr aServer_FlushFIFO(aServer* server);

// What the server holds for its clients right now, as last published by its broker.
struct aServerStats {
  size_t queuedRuns;       // runs of packets waiting for their turn
  size_t queuedClients;    // clients with runs waiting
  size_t pools;            // setUEIBytes runs still coming in
  size_t pooledPackets;
  size_t streamingClients;
  uint64_t dropped;        // frames dropped as bad, refused or out of sequence
  uint64_t exchanges;      // runs passed to the module
  uint64_t refused;        // what clients lost for being past their share (see aServerRequests.h)
  uint64_t unsent;         // frames for clients that did not take them in time
};
aErr aServer_GetStats(aServer* server, aServerStats* stats);
