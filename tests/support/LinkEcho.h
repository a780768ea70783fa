#pragma once
// The debug echo (command 23) through a link: the plainest proof that a module answers.
#include <algorithm>
#include <cstdint>

#include "tessaloom/common/aLink.h"

// A filter for echo replies.
inline int IsEchoReply(const aPacket* p, void*) { return p->dataSize > 0 && p->data[0] == 23; }

// One round trip to the module at address: true when the same bytes come back from it within ms.
inline bool Echoes(aLinkId id, uint8_t address, uint8_t tag, uint64_t ms = 1000) {
  const uint8_t request[] = {23, tag, 0x00, 0xFF, 0x55};
  aPacket* p = aPacket_CreateWithData(address, sizeof request, request);
  const aErr put = aLink_PutPacket(id, p);
  aPacket_Destroy(&p);
  if (put != aErrNone) return false;
  aPacket* reply = aLink_AwaitFirst(id, IsEchoReply, nullptr, ms);
  const bool same = reply != nullptr && reply->address == address && reply->dataSize == sizeof request &&
                    std::equal(request, request + sizeof request, reply->data);
  aPacket_Destroy(&reply);
  return same;
}
