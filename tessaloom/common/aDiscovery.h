#pragma once
// Which modules can be reached, and how: one linkSpec per module found, handed to a callback,
// for one transport kind at a time. Each call runs on the caller's thread and keeps nothing.
#include <cstddef>
#include <cstdint>

#include "tessaloom/common/aLinkSpec.h"


// Module discovery on the network: requests to this group and port, replies to the other.
constexpr uint32_t aDISCOVERY_GROUP = 0xE8020202;  // 232.2.2.2, host order
constexpr uint16_t aDISCOVERY_REQUEST_PORT = 9888;
constexpr uint16_t aDISCOVERY_REPLY_PORT = 9889;
constexpr size_t aDISCOVERY_DATAGRAM_SIZE = 16;
constexpr int aDISCOVERY_REPLY_WAIT_MS = 2000;
// However many replies keep coming, one discovery listens no longer than this and takes at
// most this many datagrams.
constexpr uint64_t aDISCOVERY_LISTEN_LIMIT_MS = 10000;
constexpr size_t aDISCOVERY_DATAGRAM_LIMIT = 1024;

// One module's reply to the discovery request, from `sender` (IPv4, network order), as a
// specifier; false for a datagram too short to name a serial number.
bool aDiscovery_ParseModuleReply(const uint8_t* datagram, size_t length, uint32_t sender, linkSpec* specifier);

// The number of modules accepted. networkInterface is an IPv4 address in network order; 0 and
// 127.0.0.1 mean every interface.
uint8_t aDiscovery_EnumerateModules(uint32_t type, aDiscoveryCallback callback, void* reference,
                                    uint32_t networkInterface);
// Modules on the network, by the discovery request through the interface (0 and 127.0.0.1:
// every interface).
uint8_t aDiscovery_EnumerateNetwork(aDiscoveryCallback callback, void* reference, uint32_t networkInterface);
// Link-sharing servers: on this host for an interface of 0 or 127.0.0.1, else by beacons
// through that interface.
uint8_t aDiscovery_Enumerate_aWeaveModules(aDiscoveryCallback callback, void* reference, uint32_t networkInterface);
// Link-sharing servers for this user only, found in the user's sharing folder (aShareFolder.h);
// nothing goes on the network. Each specifier has ipAddress 0 and the server's slot as ipPort.
uint8_t aDiscovery_EnumerateOwnerOnly(aDiscoveryCallback callback, void* reference);
// A discovery answer taken as a sharing server's specifier: exactly 128 bytes, a link-sharing
// type, a terminated name field and an address and port to connect to. False for anything
// else, which is then no answer at all.
bool aDiscovery_AcceptSharingSpec(const uint8_t* record, size_t length, linkSpec* specifier);
// A new specifier (aLinkSpec_Destroy) for the module with that serial number, or null.
linkSpec* aDiscovery_FindModule(uint32_t type, uint32_t serialNumber, uint32_t networkInterface);
// A new specifier for the first module with a non-zero serial number, or null.
linkSpec* aDiscovery_FindFirstModule(uint32_t type, uint32_t networkInterface);

// The host's IPv4 addresses (network order), at most `capacity`; answers how many.
size_t aDiscovery_GetIPv4Interfaces(uint32_t* addresses, size_t capacity);
// The loopback interface's address, in network order as the other addresses here.
uint32_t aDiscovery_LoopbackIPv4();
// The dotted form into a buffer of at least 16 bytes; answers its length, 0 on failure.
size_t aDiscovery_ConvertIPv4Interface(uint32_t address, char* text, size_t size);
