/*
 * Keeps one constant row per link type and answers lookups by type with a linear search. The
 * socket and client openers both take the IP address and port from the specifier. The matchers
 * decide when two specifiers share one link rather than opening a second. The four sharing kinds
 * all open a client stream and enumerate through module discovery.
 */
#include "tessaloom/common/aTransport.h"

#include "tessaloom/common/aClientStream.h"
#include "tessaloom/common/aDiscovery.h"

namespace {

aErr open_socket(const linkSpec& s, aStreamRef* stream) {
  return aStream_CreateSocket(s.t.ip.ipAddress, static_cast<uint16_t>(s.t.ip.ipPort), stream);
}

aErr open_client(const linkSpec& s, aStreamRef* stream) {
  return aStream_CreateClient(s.t.ip.ipAddress, static_cast<uint16_t>(s.t.ip.ipPort), stream);
}

// USB and serial links are matched by module serial number alone.
bool same_serial(const linkSpec& a, const linkSpec& b) { return a.serialNumber == b.serialNumber; }

// A TCP/IP link must also agree on address and port, so the same module at another address counts
// as a separate link.
bool same_address(const linkSpec& a, const linkSpec& b) {
  return a.serialNumber == b.serialNumber && a.t.ip.ipAddress == b.t.ip.ipAddress && a.t.ip.ipPort == b.t.ip.ipPort;
}

// A client link is shared only by naming the link to share, never by what it connects to.
bool never_same(const linkSpec&, const linkSpec&) { return false; }

uint8_t enumerate_sharing(aDiscoveryCallback callback, void* reference, uint32_t networkInterface) {
  return aDiscovery_Enumerate_aWeaveModules(callback, reference, networkInterface);
}

// Row fields follow aTransport's order: type, name, shared kind, reopenable, syncsWhenCreated,
// open, sameLink, enumerate, refresh. Only USB syncs when created or has a refresh.
constexpr aTransport kTransports[] = {
    {USB, "USB", AWEAVE_USB, true, true, aTransport_OpenUSB, same_serial, aTransport_EnumerateUSB,
     aTransport_RefreshUSB},
    {TCPIP, "TCPIP", AWEAVE_TCPIP, true, false, open_socket, same_address, aDiscovery_EnumerateNetwork, nullptr},
    // A serial port is named, never found; and a link over it cannot be opened again.
    {SERIAL, "SERIAL", AWEAVE_SERIAL, false, false, aTransport_OpenSerial, same_serial, nullptr, nullptr},
    {AWEAVE, "AWEAVE", INVALID, true, false, open_client, never_same, enumerate_sharing, nullptr},
    {AWEAVE_USB, "AWEAVE_USB", INVALID, true, false, open_client, never_same, enumerate_sharing, nullptr},
    {AWEAVE_TCPIP, "AWEAVE_TCPIP", INVALID, true, false, open_client, never_same, enumerate_sharing, nullptr},
    {AWEAVE_SERIAL, "AWEAVE_SERIAL", INVALID, true, false, open_client, never_same, enumerate_sharing, nullptr},
};

}  // namespace

// Returns the first row whose type matches, or null.
const aTransport* aTransport_Find(uint32_t type) {
  for (const aTransport& t : kTransports)
    if (t.type == type) return &t;
  return nullptr;
}

const char* aTransport_Name(uint32_t type) {
  const aTransport* t = aTransport_Find(type);
  return t != nullptr ? t->name : "INVALID";
}

// Unknown types and types without a refresh do nothing.
void aTransport_Refresh(uint32_t type) {
  const aTransport* t = aTransport_Find(type);
  if (t != nullptr && t->refresh != nullptr) t->refresh();
}
