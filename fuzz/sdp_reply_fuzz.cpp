// Arbitrary bytes as answers of an i.MX boot ROM: through both transports' reply decoders, and
// as the replies a loader transfer and a register read meet, cut where the input says.
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <vector>

#include "recovery/HID_SDPLoader.h"
#include "recovery/SDPLoader.h"
#include "recovery/Serial_SDPLoader.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Hands out the scripted replies one read at a time, with or without a time-out alike; takes
// every write whole.
struct Replay : SDPLoader_Interface {
  std::deque<Bytes> replies;
  bool hid = true;
  bool init() override { return true; }
  int64_t writeData(const Bytes& packet) override { return wireLength(packet); }
  int64_t readData(Bytes& reply, int) override {
    if (replies.empty()) return 0;
    const Bytes next = std::move(replies.front());
    replies.pop_front();
    reply.insert(reply.end(), next.begin(), next.end());
    return int64_t(next.size());
  }
  bool getDataFromBuffer(const Bytes& reply, uint32_t index, uint32_t& value) const override {
    return hid ? HID_SDPLoader::StatusWord(reply, index, value) : Serial_SDPLoader::StatusWord(reply, index, value);
  }
  int64_t wireLength(const Bytes& packet) const override {
    return hid ? int64_t(packet.size()) : int64_t(packet.size()) - 1;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const Bytes whole(data + 2, data + size);
  for (const uint32_t index : {0u, uint32_t(data[0] & 0x1F)}) {
    uint32_t value = 0;
    HID_SDPLoader::StatusWord(whole, index, value);
    Serial_SDPLoader::StatusWord(whole, index, value);
  }

  // The input cut into replies: each cut is a length byte followed by that many bytes.
  for (const bool hid : {true, false}) {
    auto replay = std::make_unique<Replay>();
    replay->hid = hid;
    for (size_t at = 2; at < size;) {
      const size_t length = data[at++];
      const size_t take = length < size - at ? length : size - at;
      replay->replies.emplace_back(data + at, data + at + take);
      at += take;
    }
    const std::deque<Bytes> script = replay->replies;
    SDPLoader loader;
    loader.setLoader(std::move(replay));
    const Bytes payload(size_t(data[1]) * 9, 0xA5);
    const int written = loader.writeLoader(payload, 0x20000000);
    if (written < 0 || written > 7) std::abort();

    auto again = std::make_unique<Replay>();
    again->hid = hid;
    again->replies = script;
    SDPLoader reader;
    reader.setLoader(std::move(again));
    uint64_t fingerprint = 0;
    const int read = reader.getFingerprint(fingerprint);
    if (read < 0 || read > 7) std::abort();
    reader.startLoader(0x20000400);
  }
  return 0;
}
