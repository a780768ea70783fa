#pragma once
// UDP multicast endpoints: a receiver bound to a port that has joined a group on one interface,
// or a sender that sends to the group through one interface. The port is bound without address
// reuse, so creating a receiver on a port that another endpoint holds fails: link-sharing
// discovery uses that to find which request slots are taken. A receiver takes only datagrams
// sent to its group and arriving on its interface: it is bound to the group's address, not to
// every address of the host, and takes no group it did not join there.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

struct aMulticast;

// interface and group are IPv4 addresses in network order (an interface of 0 means 127.0.0.1);
// port in host order. Null on any failure. Multicast goes out with a TTL of 1 and loops back.
aMulticast* aMulticast_Create(uint32_t interface, uint32_t group, uint16_t port, bool sender);
// Bytes sent, -1 on failure, -2 for a null endpoint, -3 for a receiver.
ssize_t aMulticast_Send(aMulticast* endpoint, const void* bytes, size_t length);
// One datagram (waiting up to a second): its whole length even when it did not fit the buffer,
// so a caller can tell an oversized datagram from one of the size it wants; -1 on failure or
// time-out, -2 for a null endpoint, -3 for a sender.
ssize_t aMulticast_Receive(aMulticast* endpoint, void* buffer, size_t size);
// The endpoint's socket, for waiting on it together with other things; -1 for null.
int aMulticast_Descriptor(const aMulticast* endpoint);
// 0, or -2 when there is nothing to destroy; nulls the caller's pointer.
int aMulticast_Destroy(aMulticast** endpoint);
