#pragma once
// The transport table: one row per link type, holding all the link engine, discovery, the
// sharing server and the object layer need to know of a transport, so none of them switches on
// types or includes a transport's own header. Adding a transport is a row here and its entry
// points (below for the operating system's).
#include <cstdint>

#include "tessaloom/common/aError.h"
#include "tessaloom/common/aLinkSpec.h"
#include "tessaloom/common/aStream.h"

struct aTransport {
  linkType type;
  const char* name;  // as the device table and the usage name it: "USB", "TCPIP", ...
  // The link-sharing kind a link over this transport is served as; INVALID for the sharing
  // kinds themselves.
  linkType shared;
  // A link over it can be opened again (a reset) from what its specifier says.
  bool reopenable;
  // The host synchronises with the module before its link is handed out.
  bool syncsWhenCreated;
  // A new byte stream to the module the specifier names.
  aErr (*open)(const linkSpec& specifier, aStreamRef* stream);
  // Whether two specifiers name the same link (so that it is shared rather than opened twice).
  bool (*sameLink)(const linkSpec& a, const linkSpec& b);
  // Offers every module found to the callback; null for a transport nothing can enumerate.
  uint8_t (*enumerate)(aDiscoveryCallback callback, void* reference, uint32_t networkInterface);
  // Makes the next enumeration start afresh (a new USB context); null when there is nothing to.
  void (*refresh)();
};

// The row of a link type, or null for a type no transport has.
const aTransport* aTransport_Find(uint32_t type);
// The transport's name, or "INVALID".
const char* aTransport_Name(uint32_t type);
// The transport's refresh, when it has one.
void aTransport_Refresh(uint32_t type);

// Entry points the operating-system layer provides for its transports.
aErr aTransport_OpenUSB(const linkSpec& specifier, aStreamRef* stream);
uint8_t aTransport_EnumerateUSB(aDiscoveryCallback callback, void* reference, uint32_t networkInterface);
void aTransport_RefreshUSB();
aErr aTransport_OpenSerial(const linkSpec& specifier, aStreamRef* stream);
