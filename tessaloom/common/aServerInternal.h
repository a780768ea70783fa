#pragma once
// Inside the link-sharing server: its record, shared by its threads' files.
#include <czmq.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "tessaloom/common/aLinkSpec.h"
#include "tessaloom/common/aServer.h"
#include "tessaloom/common/aShareFolder.h"

// Signals on an actor's pipe.
constexpr uint8_t aSERVER_SIGNAL_FLUSH = 5;

// Messages on the sync pair are whole multipart messages, so a packet can never be taken for
// a command: the broker sends [tag (4 bytes)][run: packets back to back]; the sync worker
// answers every run exactly once with [tag][outcome][reply packet]...
enum aServerOutcome : uint8_t {
  aSERVER_DROPPED = 0,  // not delivered, or no reply in time
  aSERVER_REPLIES = 1,  // reply packets follow
  aSERVER_NO_REPLY = 2, // delivered; none is owed
};

struct aServer {
  aLinkId linkId = 0;
  uint32_t serialNumber = 0;
  std::atomic<uint8_t> model{0};
  std::atomic<uint8_t> moduleAddress{0};
  linkType servedType = INVALID;
  bool localOnly = true;
  // This user only: the frontend is a socket in the user's sharing folder, its slot the port.
  bool ownerOnly = false;
  aShareSlot* slot = nullptr;
  uint32_t interface = 0;  // network order
  uint32_t advertisedAddress = 0;

  zactor_t* broker = nullptr;
  zactor_t* sync = nullptr;
  zactor_t* discovery = nullptr;
  bool discoveryIsBeacon = false;

  uint16_t frontendPort = 0;
  zsock_t* frontend = nullptr;
  std::string frontendEndpoint;  // as bound, for the unbind
  zsock_t* syncClient = nullptr;
  zsock_t* syncServer = nullptr;
  zsock_t* streamingClient = nullptr;
  zsock_t* streamingServer = nullptr;

  // The link's receive thread only (the stream filter).
  uint8_t batch[aSERVER_STREAM_BATCH] = {};
  uint16_t batchLength = 0;
  bool filterInstalled = false;

  // Set once destruction begins: the sync worker stops waiting for replies.
  std::atomic<bool> stopping{false};

  std::mutex statsLock;
  aServerStats stats{};
};

// The advertised specifier.
linkSpec aServer_AdvertisedSpec(const aServer* s);

// The threads (their files).
void aServer_BrokerActor(zsock_t* pipe, void* server);
void aServer_SyncActor(zsock_t* pipe, void* server);
void aServer_ResponderActor(zsock_t* pipe, void* server);
int aServer_StreamFilter(const aPacket* packet, void* server);
// Beacon mode: the beacon made on the server's interface and configured; false when the
// interface has none.
bool aServer_StartBeacon(aServer* s);
