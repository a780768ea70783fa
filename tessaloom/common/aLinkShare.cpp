// Putting a device link behind a sharing server: the server, and the client link through which
// this process goes on using the module like any other client. A link others already use
// directly cannot go behind a server: the server takes the link's replies for its clients. This
// is the sharing library's side: it reaches the engine only through what aLink.h exports.
#include <arpa/inet.h>

#include "tessaloom/common/aLink.h"
#include "tessaloom/common/aServer.h"
#include "tessaloom/unix/aTime.h"

namespace {

constexpr int kConfigureTries = 5;
constexpr uint64_t kConfigurePauseMs = 10;

}  // namespace

aErr engine::_aLink_ConfigureServerDetails(aLinkId id, aServer* server) {
  if (server == nullptr) return aErrParam;
  uint8_t address = 0;
  aErr err = engine::_aLink_GetModuleAddress(id, &address);
  aServer_SetModuleAddress(server, address);
  if (err == aErrNone) {
    uint8_t model = 0;
    err = engine::_aLink_GetModel(id, address, &model);
    if (err == aErrNone) aServer_SetModel(server, model);
  }
  if (err != aErrNone) aServer_FlushFIFO(server);
  return err;
}

namespace {

void release_server(void* attachment) {
  auto* server = static_cast<aServer*>(attachment);
  aServer_Destroy(&server);
}

// Puts the device link behind the server, which the caller made, and answers the client link
// to it; on failure the server is gone and the device link is as it was.
aLinkId serve(aLinkId deviceLinkId, aServer* server, uint16_t* port, uint32_t* interface) {
  if (server == nullptr) return 0;
  aLink_Attach(deviceLinkId, server, release_server);
  uint16_t served = 0;
  uint32_t where = 0;
  aLinkId client = 0;
  aErr err = aServer_Start(server);
  if (err == aErrNone) err = aServer_GetPort(server, &served);
  if (err == aErrNone) err = aServer_GetInterface(server, &where);
  if (err == aErrNone) {
    client = aLink_CreateClient(where, served, 0);
    err = client != 0 ? aErrNone : aErrConnection;
  }
  if (err == aErrNone) {
    for (int i = 0; i < kConfigureTries; ++i) {
      err = engine::_aLink_ConfigureServerDetails(client, server);
      if (err == aErrNone) break;
      aTime_MSSleep(kConfigurePauseMs);
    }
  }
  if (err != aErrNone) {
    // The device link stays as it was, without a server, for the caller to release.
    if (client != 0) aLink_Destroy(&client);
    aLink_Attach(deviceLinkId, nullptr, nullptr);
    aServer_Destroy(&server);
    return 0;
  }
  aLink_SetServedLink(client, deviceLinkId);
  *port = served;
  *interface = where;
  return client;
}

}  // namespace

aLinkId aLink_CreateServer(aLinkId deviceLinkId, uint16_t* port, uint32_t* interface, bool localOnly) {
  if (port == nullptr || interface == nullptr || deviceLinkId == 0 || !aLink_IsServable(deviceLinkId)) return 0;
  return serve(deviceLinkId, aServer_Create(deviceLinkId, *interface, localOnly), port, interface);
}

aLinkId aLink_CreateOwnerOnlyServer(aLinkId deviceLinkId, uint16_t* slot) {
  if (slot == nullptr || deviceLinkId == 0 || !aLink_IsServable(deviceLinkId)) return 0;
  uint32_t where = 0;
  return serve(deviceLinkId, aServer_CreateOwnerOnly(deviceLinkId), slot, &where);
}
