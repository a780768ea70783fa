#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <numeric>
#include <thread>
#include <vector>

#include "support/Eventually.h"
#include "support/Process.h"
#include "support/ThreadState.h"
#include "tessaloom/api/aPacketFifo.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

aPacket* packet_of(uint8_t first, uint8_t address = 2) {
  const uint8_t data[3] = {first, 0xAA, 0xBB};
  return aPacket_CreateWithData(address, 3, data);
}

void put(aPacketFifoId id, uint8_t first) {
  aPacket* p = packet_of(first);
  EXPECT_EQ(aPacketFifo_Put(id, p), aErrNone);
  aPacket_Destroy(&p);
}

uint8_t first_byte_of(aPacket* p) {
  const uint8_t b = p != nullptr ? p->data[0] : 0xFF;
  aPacket_Destroy(&p);
  return b;
}

struct Seen {
  std::map<uint8_t, int> offered;
};

int starts_with_7(const aPacket* p, void* ref) {
  ++static_cast<Seen*>(ref)->offered[p->data[0]];
  return p->data[0] == 7;
}

int everything(const aPacket*, void*) { return 1; }
int odd_first_byte(const aPacket* p, void*) { return p->data[0] % 2; }

}  // namespace

// Run in a fresh process, as the first FIFO there.
TEST(PacketFifo, IdsStartAtOneAndIncrease) {
  if (std::getenv("FIFO_ID_CHILD") == nullptr) {
    const ProcessResult r = RunProcess({"/proc/self/exe", "--gtest_filter=PacketFifo.IdsStartAtOneAndIncrease"},
                                       WithEnv({"FIFO_ID_CHILD=1"}));
    EXPECT_EQ(r.status, 0) << r.out;
    return;
  }
  aPacketFifoId a = aPacketFifo_Create();
  aPacketFifoId b = aPacketFifo_Create();
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(b, 2u);
  aPacketFifo_Destroy(&a);
  aPacketFifo_Destroy(&b);
}

TEST(PacketFifo, PutCopiesAndGetHandsOverOwnership) {
  aPacketFifoId id = aPacketFifo_Create();
  aPacket* mine = packet_of(5);
  ASSERT_EQ(aPacketFifo_Put(id, mine), aErrNone);
  mine->data[0] = 9;  // the queued copy is not affected
  EXPECT_EQ(aPacketFifo_GetLength(id), 1u);
  aPacket* got = aPacketFifo_Get(id);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->data[0], 5);
  EXPECT_EQ(got->address, 2);
  EXPECT_TRUE(aPacket_IsComplete(got));
  aPacket_Destroy(&got);
  aPacket_Destroy(&mine);
  EXPECT_EQ(aPacketFifo_Get(id), nullptr);

  aPacket forged{};
  forged.validity = 0x1234;
  EXPECT_EQ(aPacketFifo_Put(id, &forged), aErrParam);
  EXPECT_EQ(aPacketFifo_Put(id, nullptr), aErrParam);
  EXPECT_EQ(aPacketFifo_GetLength(id), 0u);
  aPacketFifo_Destroy(&id);
}

// What the link's receive thread hands over reaches the caller as the very record, with no
// copy on the way; a put that fails leaves the record with its owner.
TEST(PacketFifo, PutOwnedHandsTheRecordItselfToTheTaker) {
  aPacketFifoId id = aPacketFifo_Create();
  aPacket* mine = packet_of(5);
  mine->receivedBytes = 0xFF;  // as a record still marked by the bytes it was assembled from
  ASSERT_EQ(aPacketFifo_PutOwned(id, mine), aErrNone);
  aPacket* got = aPacketFifo_Get(id);
  EXPECT_EQ(got, mine);
  ASSERT_NE(got, nullptr);
  EXPECT_TRUE(aPacket_IsComplete(got));
  aPacket_Destroy(&got);

  // The same through a filtered wait, and behind a packet the filter leaves.
  put(id, 6);
  aPacket* seven = packet_of(7);
  ASSERT_EQ(aPacketFifo_PutOwned(id, seven), aErrNone);
  Seen seen;
  EXPECT_EQ(aPacketFifo_AwaitFirst(id, starts_with_7, &seen, 1000), seven);
  aPacket_Destroy(&seven);
  EXPECT_EQ(first_byte_of(aPacketFifo_Get(id)), 6);

  aPacketFifoId gone = id;
  aPacketFifo_Destroy(&id);
  aPacket* kept = packet_of(8);
  EXPECT_EQ(aPacketFifo_PutOwned(gone, kept), aErrParam);
  EXPECT_EQ(kept->data[0], 8);  // still the caller's, whole (a sanitizer sees any free of it)
  aPacket_Destroy(&kept);
  aPacket forged{};
  EXPECT_EQ(aPacketFifo_PutOwned(gone, &forged), aErrParam);
  EXPECT_EQ(aPacketFifo_PutOwned(gone, nullptr), aErrParam);
}

TEST(PacketFifo, UnknownIdsAreHarmless) {
  aPacketFifoId gone = aPacketFifo_Create();
  const aPacketFifoId old = gone;
  ASSERT_EQ(aPacketFifo_Destroy(&gone), aErrNone);
  EXPECT_EQ(gone, 0u);
  aPacketFifoId again = old;
  EXPECT_EQ(aPacketFifo_Destroy(&again), aErrNotFound);
  EXPECT_EQ(aPacketFifo_Destroy(nullptr), aErrParam);
  aPacket* p = packet_of(1);
  EXPECT_EQ(aPacketFifo_Put(old, p), aErrParam);
  EXPECT_EQ(aPacketFifo_Put(0, p), aErrParam);
  aPacket_Destroy(&p);
  EXPECT_EQ(aPacketFifo_Get(old), nullptr);
  EXPECT_EQ(aPacketFifo_Await(old, 1000), nullptr);
  EXPECT_EQ(aPacketFifo_GetLength(old), 0u);
  EXPECT_EQ(aPacketFifo_DrainPackets(old, everything, nullptr), 0u);
}

TEST(PacketFifo, AwaitTimesOutOrWakesOnPut) {
  aPacketFifoId id = aPacketFifo_Create();
  const auto start = Clock::now();
  EXPECT_EQ(aPacketFifo_Await(id, 50), nullptr);
  EXPECT_GE(Clock::now() - start, 50ms);

  // The put comes only once the consumer waits, so it is the put that wakes it.
  std::atomic<pid_t> consumer{0};
  std::thread producer([&] {
    ASSERT_TRUE(Eventually([&] { return consumer != 0 && WaitingOnFutex(consumer); }));
    put(id, 3);
  });
  const auto wait_start = Clock::now();
  consumer = ThisThreadId();
  EXPECT_EQ(first_byte_of(aPacketFifo_Await(id, 60000)), 3);
  EXPECT_LT(Clock::now() - wait_start, 30s);
  producer.join();
  aPacketFifo_Destroy(&id);
}

TEST(PacketFifo, DestroyWakesEveryWaiterAtOnce) {
  aPacketFifoId id = aPacketFifo_Create();
  std::atomic<int> returned{0};
  std::atomic<pid_t> waiterA{0}, waiterB{0};
  Seen seen;
  std::thread a([&] {
    waiterA = ThisThreadId();
    EXPECT_EQ(aPacketFifo_Await(id, 60000), nullptr);
    ++returned;
  });
  std::thread b([&] {
    waiterB = ThisThreadId();
    EXPECT_EQ(aPacketFifo_AwaitFirst(id, starts_with_7, &seen, 60000), nullptr);
    ++returned;
  });
  // Both are blocked in their waits before the destroy, so it is the destroy that wakes them.
  EXPECT_TRUE(Eventually([&] { return waiterA != 0 && waiterB != 0 && WaitingOnFutex(waiterA) && WaitingOnFutex(waiterB); }));
  EXPECT_EQ(returned, 0);
  aPacketFifoId mine = id;
  const auto start = Clock::now();
  EXPECT_EQ(aPacketFifo_Destroy(&mine), aErrNone);
  a.join();
  b.join();
  EXPECT_LT(Clock::now() - start, 30s);
  EXPECT_EQ(returned, 2);
  EXPECT_EQ(mine, 0u);
}

TEST(PacketFifo, OverflowDiscardsTheWholeQueue) {
  aPacketFifoId id = aPacketFifo_Create();
  for (int i = 0; i < 1000; ++i) put(id, static_cast<uint8_t>(i));
  EXPECT_EQ(aPacketFifo_GetLength(id), 1000u);
  put(id, 1);  // the 1001st still reports success
  EXPECT_EQ(aPacketFifo_GetLength(id), 0u);
  put(id, 2);
  EXPECT_EQ(aPacketFifo_GetLength(id), 1u);
  EXPECT_EQ(first_byte_of(aPacketFifo_Get(id)), 2);
  aPacketFifo_Destroy(&id);
}

TEST(PacketFifo, AwaitFirstOffersEachPacketOnce) {
  aPacketFifoId id = aPacketFifo_Create();
  put(id, 1);  // queued before the call: a candidate too
  Seen seen;
  std::thread producer([&] {
    for (uint8_t b : {2, 7, 8}) {
      std::this_thread::sleep_for(15ms);
      put(id, b);
    }
  });
  EXPECT_EQ(first_byte_of(aPacketFifo_AwaitFirst(id, starts_with_7, &seen, 10000)), 7);
  producer.join();
  EXPECT_EQ(seen.offered, (std::map<uint8_t, int>{{1, 1}, {2, 1}, {7, 1}}));
  EXPECT_EQ(first_byte_of(aPacketFifo_Get(id)), 1);
  EXPECT_EQ(first_byte_of(aPacketFifo_Get(id)), 2);
  EXPECT_EQ(first_byte_of(aPacketFifo_Get(id)), 8);

  seen.offered.clear();
  EXPECT_EQ(aPacketFifo_GetFirst(id, starts_with_7, &seen), nullptr);
  put(id, 4);
  put(id, 7);
  EXPECT_EQ(first_byte_of(aPacketFifo_GetFirst(id, starts_with_7, &seen)), 7);
  EXPECT_EQ(aPacketFifo_AwaitFirst(id, starts_with_7, &seen, 30), nullptr);
  aPacketFifo_Destroy(&id);
}

TEST(PacketFifo, DrainKeepsTheOrderOfWhatStays) {
  aPacketFifoId id = aPacketFifo_Create();
  for (uint8_t b = 1; b <= 6; ++b) put(id, b);
  EXPECT_EQ(aPacketFifo_DrainPackets(id, odd_first_byte, nullptr), 3u);
  for (uint8_t b : {2, 4, 6}) EXPECT_EQ(first_byte_of(aPacketFifo_Get(id)), b);
  for (uint8_t b = 1; b <= 4; ++b) put(id, b);
  EXPECT_EQ(aPacketFifo_DrainPackets(id, everything, nullptr), 4u);
  EXPECT_EQ(aPacketFifo_GetLength(id), 0u);
  aPacketFifo_Destroy(&id);
}

// Kept under the overflow limit, every packet of every producer arrives exactly once, and each
// consumer sees each producer's packets in the order they were put.
TEST(PacketFifo, ManyProducersAndConsumers) {
  aPacketFifoId id = aPacketFifo_Create();
  constexpr int kProducers = 4, kConsumers = 2, kPerProducer = 5000;
  std::atomic<bool> done{false};
  std::vector<std::vector<std::vector<int>>> seen(kConsumers, std::vector<std::vector<int>>(kProducers));
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c)
    consumers.emplace_back([&, c] {
      while (!done || aPacketFifo_GetLength(id) > 0) {
        aPacket* p = aPacketFifo_Await(id, 20);
        if (p == nullptr) continue;
        seen[c][p->data[0]].push_back(p->data[1] << 8 | p->data[2]);
        aPacket_Destroy(&p);
      }
    });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        while (aPacketFifo_GetLength(id) > aPACKETFIFO_CAPACITY / 2) std::this_thread::yield();
        const uint8_t payload[3] = {static_cast<uint8_t>(p), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
        aPacket* packet = aPacket_CreateWithData(2, 3, payload);
        ASSERT_EQ(aPacketFifo_Put(id, packet), aErrNone);
        aPacket_Destroy(&packet);
      }
    });
  for (auto& t : producers) t.join();
  done = true;
  for (auto& t : consumers) t.join();
  for (int p = 0; p < kProducers; ++p) {
    std::vector<int> all;
    for (int c = 0; c < kConsumers; ++c) {
      EXPECT_TRUE(std::is_sorted(seen[c][p].begin(), seen[c][p].end())) << "producer " << p << " reordered";
      all.insert(all.end(), seen[c][p].begin(), seen[c][p].end());
    }
    std::sort(all.begin(), all.end());
    std::vector<int> expected(kPerProducer);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(all, expected) << "producer " << p << ": lost or duplicated";
  }
  aPacketFifo_Destroy(&id);
}

// A waiter that brings packets in itself (a fetch) in place of sleeping: what each fetch puts
// is offered to the filter once, the packets passed over stay in order, and a fetch is never
// promised more time than the wait has left.
struct ScriptedFetch {
  aPacketFifoId id = 0;
  std::vector<std::vector<uint8_t>> rounds;  // what each call puts
  size_t calls = 0;
  uint64_t longest = 0;  // the most time any call was given
};

bool scripted_fetch(void* reference, uint64_t milliseconds) {
  auto* f = static_cast<ScriptedFetch*>(reference);
  f->longest = std::max(f->longest, milliseconds);
  if (f->calls >= f->rounds.size()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<uint64_t>(milliseconds, 5)));
    return true;
  }
  for (uint8_t b : f->rounds[f->calls]) put(f->id, b);
  ++f->calls;
  return true;
}

bool cannot_fetch(void* reference, uint64_t) {
  ++*static_cast<int*>(reference);
  return false;
}

TEST(PacketFifo, AWaiterThatFetchesItselfSeesEachPacketOnce) {
  aPacketFifoId id = aPacketFifo_Create();
  put(id, 1);
  ScriptedFetch fetch{id, {{2}, {}, {3, 7, 8}}};
  Seen seen;
  EXPECT_EQ(first_byte_of(aPacketFifo_AwaitFirst(id, starts_with_7, &seen, 60000, scripted_fetch, &fetch)), 7);
  EXPECT_EQ(fetch.calls, 3u) << "no fetch once the match was there";
  EXPECT_EQ(seen.offered, (std::map<uint8_t, int>{{1, 1}, {2, 1}, {3, 1}, {7, 1}}));
  for (uint8_t expected : {1, 2, 3, 8}) EXPECT_EQ(first_byte_of(aPacketFifo_Get(id)), expected);

  ScriptedFetch one{id, {{}, {9}}};
  EXPECT_EQ(first_byte_of(aPacketFifo_Await(id, 60000, scripted_fetch, &one)), 9);
  EXPECT_EQ(one.calls, 2u);

  // Nothing ever comes: the wait ends at its deadline, each fetch given no more than was left.
  ScriptedFetch none{id, {}};
  EXPECT_EQ(aPacketFifo_AwaitFirst(id, starts_with_7, &seen, 40, scripted_fetch, &none), nullptr);
  EXPECT_LE(none.longest, 40u);
  EXPECT_GE(none.longest, 1u);

  // A fetch that cannot: asked once, and the waiter sleeps until another thread puts.
  int refused = 0;
  std::atomic<pid_t> consumer{0};
  std::thread late([&] {
    ASSERT_TRUE(Eventually([&] { return consumer != 0 && WaitingOnFutex(consumer); }));
    put(id, 7);
  });
  consumer = ThisThreadId();
  EXPECT_EQ(first_byte_of(aPacketFifo_AwaitFirst(id, starts_with_7, &seen, 60000, cannot_fetch, &refused)), 7);
  late.join();
  EXPECT_EQ(refused, 1);
  aPacketFifo_Destroy(&id);
}
