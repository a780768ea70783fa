// The sharing server's broker: takes the clients' frames, hands their runs of packets to the
// sync worker one at a time, taking the clients in turn, routes each outcome back to the client
// whose run it was, fans stream batches out, and answers discovery beacons.
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "tessaloom/common/aServerInternal.h"
#include "tessaloom/common/aServerRequests.h"
#include "tessaloom/unix/aTime.h"

namespace {

constexpr int kPollMs = 1000;
constexpr int kBeaconIntervalMs = 100;
constexpr uint64_t kPublishMs = 2000;
constexpr size_t kSignalSize = 8;
// Frames taken from the frontend per wake-up, so the other sockets are looked at in between.
constexpr int kFrontendBurst = 64;

struct Broker {
  aServer* s;
  aserver::Requests requests;
  // The run at the sync worker, if any: its tag and whose it is.
  bool busy = false;
  uint32_t tag = 0;
  aserver::Identity client;
  bool discard = false;  // flushed while at the worker: its replies are owed to nobody
  uint64_t exchanges = 0;
  uint64_t unsent = 0;
  bool publishing = false;
  uint64_t publishStart = 0;

  explicit Broker(aServer* server) : s(server) {}

  // Sends the frame to the client; a client that is gone is forgotten. A client that does not
  // keep up loses what does not fit its queue.
  void send_to(const aserver::Identity& to, const void* data, size_t size) {
    void* socket = zsock_resolve(s->frontend);
    bool taken = zmq_send(socket, to.data(), to.size(), ZMQ_SNDMORE | ZMQ_DONTWAIT) >= 0;
    if (!taken && zmq_errno() == EHOSTUNREACH) {
      requests.Forget(to);
      return;
    }
    taken = taken && zmq_send(socket, data, size, ZMQ_DONTWAIT) >= 0;
    if (!taken) ++unsent;
    requests.Delivered(to, taken);
  }

  void dispatch() {
    while (!busy) {
      std::optional<aserver::Run> run = requests.Next();
      if (!run) return;
      ++tag;
      zmsg_t* message = zmsg_new();
      zmsg_addmem(message, &tag, sizeof tag);
      zmsg_addmem(message, run->packets.data(), run->packets.size());
      // Owed a reply only once the worker has the run.
      if (zmsg_send(&message, s->syncServer) == 0) {
        busy = true;
        discard = false;
        client = std::move(run->client);
        ++exchanges;
      } else {
        zmsg_destroy(&message);
      }
    }
  }

  void on_frontend() {
    for (int i = 0; i < kFrontendBurst; ++i) {
      zmsg_t* message = zmsg_recv_nowait(s->frontend);
      if (message == nullptr) break;
      // Exactly an identity and one packet frame; anything else is not a client's packet.
      if (zmsg_size(message) == 2) {
        zframe_t* identity = zmsg_first(message);
        zframe_t* frame = zmsg_next(message);
        const aserver::Identity from(reinterpret_cast<const char*>(zframe_data(identity)), zframe_size(identity));
        requests.Offer(from, zframe_data(frame), zframe_size(frame));
      } else {
        requests.Offer({}, nullptr, 0);  // counted as dropped
      }
      zmsg_destroy(&message);
    }
    dispatch();
  }

  void on_sync() {
    zmsg_t* message = zmsg_recv(s->syncServer);
    if (message == nullptr) return;
    zframe_t* tagFrame = zmsg_pop(message);
    zframe_t* outcome = zmsg_pop(message);
    uint32_t answered = 0;
    const bool wellFormed = tagFrame != nullptr && zframe_size(tagFrame) == sizeof answered && outcome != nullptr &&
                            zframe_size(outcome) == 1;
    if (wellFormed) std::memcpy(&answered, zframe_data(tagFrame), sizeof answered);
    if (wellFormed && busy && answered == tag) {
      if (!discard && zframe_data(outcome)[0] == aSERVER_REPLIES)
        for (zframe_t* reply = zmsg_first(message); reply != nullptr; reply = zmsg_next(message))
          send_to(client, zframe_data(reply), zframe_size(reply));
      busy = false;
      client.clear();
    }
    zframe_destroy(&tagFrame);
    zframe_destroy(&outcome);
    zmsg_destroy(&message);
    dispatch();
  }

  void on_stream() {
    zframe_t* batch = zframe_recv(s->streamingServer);
    if (batch == nullptr) return;
    // A copy of the list: a client found gone is forgotten on the way.
    const std::vector<aserver::Identity> clients = requests.Streaming();
    for (const aserver::Identity& to : clients) send_to(to, zframe_data(batch), zframe_size(batch));
    zframe_destroy(&batch);
  }

  void on_beacon() {
    zmsg_t* message = zmsg_recv(s->discovery);
    if (message == nullptr) return;
    zframe_t* payload = zmsg_size(message) == 2 ? zmsg_last(message) : nullptr;
    const bool asked = payload != nullptr && zframe_size(payload) >= aSERVER_BEACON_DISCOVERY_LENGTH &&
                       std::memcmp(zframe_data(payload), aSERVER_BEACON_DISCOVERY, aSERVER_BEACON_DISCOVERY_LENGTH) == 0;
    if (asked && s->model.load() != 0 && !publishing) {
      const linkSpec specifier = aServer_AdvertisedSpec(s);
      zsock_send(s->discovery, "sbi", "PUBLISH", &specifier, sizeof specifier, kBeaconIntervalMs);
      publishing = true;
      publishStart = aTime_GetMSTicks();
    }
    zmsg_destroy(&message);
  }

  void after_wake() {
    if (publishing && aTime_GetMSTicks() - publishStart > kPublishMs) {
      zstr_sendx(s->discovery, "SILENCE", nullptr);
      publishing = false;
    }
    const aserver::Counts c = requests.Count();
    std::lock_guard<std::mutex> hold(s->statsLock);
    s->stats = {c.runs, c.clients, c.pools, c.pooledPackets, c.streaming, c.dropped, exchanges, c.refused, unsent};
  }

  // False when the broker is to stop.
  bool on_pipe(zsock_t* pipe) {
    zframe_t* frame = zframe_recv(pipe);
    const bool flush = frame != nullptr && zframe_size(frame) == kSignalSize &&
                       zframe_data(frame)[0] == aSERVER_SIGNAL_FLUSH;
    zframe_destroy(&frame);
    if (!flush) return false;
    requests.Flush();
    discard = true;
    return true;
  }
};

}  // namespace

void aServer_BrokerActor(zsock_t* pipe, void* server) {
  auto* s = static_cast<aServer*>(server);
  Broker broker(s);
  zsock_set_sndtimeo(s->syncServer, 0);
  zpoller_t* poller = zpoller_new(pipe, s->syncServer, s->streamingServer, s->frontend, nullptr);
  if (poller != nullptr && s->discoveryIsBeacon) zpoller_add(poller, s->discovery);
  zsock_signal(pipe, 0);
  bool running = poller != nullptr;
  while (running) {
    void* which = zpoller_wait(poller, kPollMs);
    if (which == pipe) {
      running = broker.on_pipe(pipe);
    } else if (which == s->syncServer) {
      broker.on_sync();
    } else if (which == s->streamingServer) {
      broker.on_stream();
    } else if (which == s->frontend) {
      broker.on_frontend();
    } else if (which != nullptr && which == s->discovery) {
      broker.on_beacon();
    } else if (zpoller_terminated(poller)) {
      running = false;
    }
    broker.after_wake();
  }
  zpoller_destroy(&poller);
}
