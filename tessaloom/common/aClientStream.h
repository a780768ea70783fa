#pragma once
// The client side of link sharing: a byte stream whose writes go to a sharing server as one
// frame each (one packet) and whose reads hand out, byte by byte, the frames the server sends
// back (a reply packet, or a batch of stream packets).
#include <cstddef>
#include <cstdint>

#include "tessaloom/common/aError.h"
#include "tessaloom/common/aStream.h"

// The largest frame taken from a server. A server that sends more is cut off before the frame
// is taken in, and the messaging library does not connect to it again.
constexpr size_t aCLIENT_MAX_FRAME = 8192;

// address: IPv4, network order; port in host order. The connection is made in the background,
// so a server that is not (yet) listening is no error: gets answer aErrNotReady (after waiting
// up to a second) and writes are queued until it is there. An address of 0 names the server
// for this user only in slot `port` of the user's sharing folder (aShareFolder.h); a folder that
// is not this user's alone gives aErrPermission.
aErr aStream_CreateClient(uint32_t address, uint16_t port, aStreamRef* stream);
