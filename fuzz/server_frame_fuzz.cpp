// Arbitrary frames from arbitrary clients as the sharing server takes them in: which are
// packets, which ask for streams, which setUEIBytes runs are held back, in which turns the runs
// leave. Every run that leaves must be whole packets, and nothing may grow past its bound.
// Also arbitrary bytes as a discovery answer.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tessaloom/common/aDiscovery.h"
#include "tessaloom/common/aServerRequests.h"

namespace {

void check_run(const aserver::Run& run) {
  size_t offset = 0, packets = 0;
  while (offset < run.packets.size()) {
    const auto* at = reinterpret_cast<const uint8_t*>(run.packets.data()) + offset;
    const size_t left = run.packets.size() - offset;
    uint8_t address = 0, length = 0;
    const uint8_t* data = nullptr;
    if (!aserver::ParsePacketFrame(at, left < 30 ? left : 30, &address, &length, &data)) std::abort();
    offset += size_t{length} + 2;
    ++packets;
  }
  if (offset != run.packets.size() || packets == 0 || packets > 128) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  linkSpec answer;
  aDiscovery_AcceptSharingSpec(data, size, &answer);

  // Each step: a control byte (low 3 bits: client; high bits: what to do), then for a frame
  // its length byte and bytes.
  aserver::Requests requests;
  size_t at = 0;
  while (at < size) {
    const uint8_t control = data[at++];
    const std::string client(1, char('A' + (control & 7)));
    switch (control >> 6) {
      case 0:
      case 1: {
        if (at >= size) break;
        const size_t length = data[at++] % 40;
        const size_t take = length < size - at ? length : size - at;
        requests.Offer(client, data + at, take);
        at += take;
        break;
      }
      case 2:
        if (auto run = requests.Next()) check_run(*run);
        break;
      default:
        if (control & 8) requests.Flush();
        else if (control & 16) requests.Delivered(client, (control & 32) != 0);
        else requests.Forget(client);
        break;
    }
    const aserver::Counts c = requests.Count();
    if (c.runs > aserver::kMaxRuns || c.pools > aserver::kMaxPools || c.streaming > aserver::kMaxStreamingClients)
      std::abort();
  }
  while (auto run = requests.Next()) check_run(*run);
  return 0;
}
