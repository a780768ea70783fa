// The client stream keeps its server socket in a thread of its own (a ZeroMQ socket belongs to
// one thread, while a link reads from one thread and writes from another) and meets the
// reading and writing threads over two in-process pairs.
#include "tessaloom/common/aClientStream.h"

#include <arpa/inet.h>
#include <czmq.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <new>

#include "tessaloom/common/aLink.h"
#include "tessaloom/common/aShareFolder.h"
#include "tessaloom/common/aZmq.h"
#include "tessaloom/unix/aTime.h"

namespace {

constexpr int kPollMs = 1000;
constexpr int kSendTries = 100;
constexpr uint64_t kSendPauseMs = 1;

struct Client {
  zsock_t* server = nullptr;
  zsock_t* outgoingWriter = nullptr;
  zsock_t* outgoingReader = nullptr;
  zsock_t* incomingReader = nullptr;
  zsock_t* incomingWriter = nullptr;
  zactor_t* actor = nullptr;
  zpoller_t* poller = nullptr;
  zframe_t* current = nullptr;
  size_t index = 0;
  size_t size = 0;
  // The reader waits through client_wait; get then answers at once.
  bool readerWaits = false;
};

zsock_t* new_dealer() {
  zsock_t* socket = zsock_new(ZMQ_DEALER);
  if (socket != nullptr) zsock_set_linger(socket, 0);
  return socket;
}

// A bound and a connected DEALER over an in-process endpoint of their own.
aErr make_pair(zsock_t** bound, zsock_t** connected, const char* role) {
  static std::atomic<uint64_t> next{0};
  *bound = new_dealer();
  *connected = new_dealer();
  if (*bound == nullptr || *connected == nullptr) return aErrMemory;
  char name[96];
  std::snprintf(name, sizeof name, "inproc://tessaloom-client-%d-%llu-%s", static_cast<int>(getpid()),
                static_cast<unsigned long long>(next++), role);
  if (zsock_bind(*bound, "%s", name) != 0) return aErrConnection;
  return zsock_connect(*connected, "%s", name) == 0 ? aErrNone : aErrConnection;
}

// Sends without waiting, a few times over while the other end is full.
void send_patiently(zframe_t** frame, zsock_t* to) {
  for (int i = 0; i < kSendTries && *frame != nullptr; ++i) {
    if (zframe_send(frame, to, ZFRAME_DONTWAIT) == 0) break;
    aTime_MSSleep(kSendPauseMs);
  }
  zframe_destroy(frame);
}

void forward(zsock_t* pipe, void* reference) {
  auto* c = static_cast<Client*>(reference);
  zpoller_t* poller = zpoller_new(pipe, c->server, c->outgoingReader, nullptr);
  zsock_signal(pipe, 0);
  while (poller != nullptr) {
    void* which = zpoller_wait(poller, kPollMs);
    if (which == pipe) break;
    if (which == c->server) {
      zframe_t* frame = zframe_recv(c->server);
      send_patiently(&frame, c->incomingWriter);
    } else if (which == c->outgoingReader) {
      zframe_t* frame = zframe_recv(c->outgoingReader);
      if (frame != nullptr) zframe_send(&frame, c->server, ZFRAME_DONTWAIT);
      zframe_destroy(&frame);
    } else if (zpoller_terminated(poller)) {
      break;
    }
  }
  zpoller_destroy(&poller);
}

aErr client_get(uint8_t* byte, void* reference) {
  auto* c = static_cast<Client*>(reference);
  while (c->current == nullptr) {
    void* ready = zpoller_wait(c->poller, c->readerWaits ? 0 : kPollMs);
    if (ready == nullptr) return zpoller_terminated(c->poller) ? aErrIO : aErrNotReady;
    c->current = zframe_recv(c->incomingReader);
    if (c->current == nullptr) return aErrIO;
    c->index = 0;
    c->size = zframe_size(c->current);
    // An empty frame has nothing to hand out: the next one is waited for.
    if (c->size == 0) zframe_destroy(&c->current);
  }
  if (c->index >= c->size) return aErrIndexRange;
  *byte = zframe_data(c->current)[c->index++];
  if (c->index == c->size) zframe_destroy(&c->current);
  return aErrNone;
}

// Sleeps on the incoming frames and the wake descriptor together.
aErr client_wait(int wake, int timeoutMs, void* reference) {
  auto* c = static_cast<Client*>(reference);
  if (c == nullptr) return aErrParam;
  c->readerWaits = true;
  if (c->current != nullptr) return aErrNone;
  zmq_pollitem_t items[2] = {{zsock_resolve(c->incomingReader), 0, ZMQ_POLLIN, 0}, {nullptr, wake, ZMQ_POLLIN, 0}};
  const int ready = zmq_poll(items, wake >= 0 ? 2 : 1, timeoutMs);
  if (ready < 0) return errno == EINTR ? aErrNotReady : aErrIO;
  return (items[0].revents & ZMQ_POLLIN) != 0 ? aErrNone : aErrNotReady;
}

aErr client_put(const uint8_t*, void*) { return aErrUnimplemented; }

// A frame that cannot be made or queued is lost; the reply then simply never comes.
aErr client_write(const uint8_t* data, size_t length, void* reference) {
  auto* c = static_cast<Client*>(reference);
  zframe_t* frame = zframe_new(data, length);
  if (frame != nullptr) send_patiently(&frame, c->outgoingWriter);
  return aErrNone;
}

aErr client_delete(void* reference) {
  auto* c = static_cast<Client*>(reference);
  if (c == nullptr) return aErrParam;
  const aErr result = c->server != nullptr ? aErrNone : aErrIO;
  zactor_destroy(&c->actor);
  zpoller_destroy(&c->poller);
  zsock_destroy(&c->server);
  zsock_destroy(&c->incomingReader);
  zsock_destroy(&c->outgoingWriter);
  zsock_destroy(&c->incomingWriter);
  zsock_destroy(&c->outgoingReader);
  zframe_destroy(&c->current);
  delete c;
  return result;
}

// Over TCP, or to a server of this user's own in the user's sharing folder.
aErr connect_server(zsock_t* server, uint32_t address, uint16_t port) {
  char endpoint[160];
  if (address == 0) {
    const aErr err = aShareFolder_Endpoint(port, endpoint, sizeof endpoint);
    if (err != aErrNone) return err;
  } else {
    char dotted[INET_ADDRSTRLEN] = {};
    in_addr at{};
    at.s_addr = address;
    inet_ntop(AF_INET, &at, dotted, sizeof dotted);
    std::snprintf(endpoint, sizeof endpoint, "tcp://%s:%u", dotted, unsigned{port});
  }
  return zsock_connect(server, "%s", endpoint) == 0 ? aErrNone : aErrConnection;
}

}  // namespace

aErr aStream_CreateClient(uint32_t address, uint16_t port, aStreamRef* stream) {
  if (stream == nullptr) return aErrParam;
  *stream = nullptr;
  aZmq_Prepare(aLink_DestroySharedLinks);
  auto* c = new (std::nothrow) Client;
  if (c == nullptr) return aErrMemory;
  aErr err = make_pair(&c->outgoingWriter, &c->outgoingReader, "out");
  if (err == aErrNone) err = make_pair(&c->incomingReader, &c->incomingWriter, "in");
  if (err == aErrNone) {
    c->server = new_dealer();
    err = c->server != nullptr ? aErrNone : aErrMemory;
  }
  if (err == aErrNone) {
    // A server that sends more than a batch is cut off rather than believed.
    zsock_set_maxmsgsize(c->server, static_cast<int>(aCLIENT_MAX_FRAME));
    err = connect_server(c->server, address, port);
  }
  if (err == aErrNone) {
    c->poller = zpoller_new(c->incomingReader, nullptr);
    if (c->poller == nullptr) err = aErrMemory;
  }
  if (err == aErrNone) {
    c->actor = zactor_new(forward, c);
    if (c->actor == nullptr) err = aErrResource;
  }
  if (err == aErrNone) {
    *stream = aStream_Create(client_get, client_put, client_write, client_delete, c);
    if (*stream != nullptr) aStream_SetWait(*stream, client_wait);
    if (*stream == nullptr) err = aErrResource;
  }
  if (err != aErrNone) client_delete(c);
  return err;
}
