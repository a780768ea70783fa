/*
 * Simulates the far end of a byte stream for tests. A shared State holds the bytes waiting for the
 * reader, queued read failures, every recorded write, and the hold and fail switches, all guarded
 * by one mutex with one condition variable that each change notifies. Each stream's callbacks
 * reach the State through a heap StreamRef that the stream owns, while WireStream keeps its own
 * shared_ptr, so the stream and this object can be destroyed in either order. The test side feeds
 * bytes, sets failures or holds, and waits on the condition variable until writes show up.
 */
#include "support/WireStream.h"

#include <algorithm>
#include <chrono>
#include <string>

struct WireStream::State {
  mutable std::mutex lock;
  mutable std::condition_variable changed;
  std::deque<uint8_t> toReader;
  std::deque<aErr> readFailures;
  std::vector<Bytes> writes;
  aErr writeResult = aErrNone;
  bool hold = false;
  size_t deletes = 0;
  size_t writeAttempts = 0;
  // Counts writers currently blocked in the hold wait, which WaitForHeldWrite watches for.
  int heldWriters = 0;
};

namespace {

using State = WireStream::State;
using Clock = std::chrono::steady_clock;

// Each stream owns one reference to the shared state.
struct StreamRef {
  std::shared_ptr<State> state;
};

aErr wire_get(uint8_t* byte, void* reference) {
  State& s = *static_cast<StreamRef*>(reference)->state;
  std::unique_lock<std::mutex> held(s.lock);
  // Queued failures are answered before any data, one code per call, even when bytes are already
  // waiting.
  if (!s.readFailures.empty()) {
    const aErr code = s.readFailures.front();
    s.readFailures.pop_front();
    return code;
  }
  // A short wait like a real transport's, so an idle reader does not spin.
  if (!s.changed.wait_for(held, std::chrono::milliseconds(5), [&] { return !s.toReader.empty(); }))
    return aErrNotReady;
  *byte = s.toReader.front();
  s.toReader.pop_front();
  return aErrNone;
}

aErr wire_write(const uint8_t* data, size_t length, void* reference) {
  State& s = *static_cast<StreamRef*>(reference)->state;
  std::unique_lock<std::mutex> held(s.lock);
  // Registered and notified before waiting, so WaitForHeldWrite wakes as soon as a writer reaches
  // the hold.
  ++s.heldWriters;
  s.changed.notify_all();
  // The wait's result is ignored: after 10 s a write goes ahead even if the hold is still set.
  s.changed.wait_for(held, std::chrono::seconds(10), [&] { return !s.hold; });
  --s.heldWriters;
  // Counted before the failure check, so failed writes count too. A failed write records no block.
  ++s.writeAttempts;
  if (s.writeResult != aErrNone) return s.writeResult;
  s.writes.emplace_back(data, data + length);
  s.changed.notify_all();
  return aErrNone;
}

// A single put is recorded as its own one-byte write block.
aErr wire_put(const uint8_t* byte, void* reference) { return wire_write(byte, 1, reference); }

aErr wire_delete(void* reference) {
  auto* ref = static_cast<StreamRef*>(reference);
  {
    std::lock_guard<std::mutex> hold(ref->state->lock);
    // Counted under the lock before the ref is freed. The State itself lives on while this object
    // or another stream still holds it.
    ++ref->state->deletes;
  }
  delete ref;
  return aErrNone;
}

}  // namespace

WireStream::WireStream() : state_(std::make_shared<State>()) {}

// Releases any hold so that a writer blocked on it does not wait out its 10 s after the test is
// gone.
WireStream::~WireStream() { HoldWrites(false); }

aStreamRef WireStream::MakeStream() {
  // Each stream gets its own StreamRef, which wire_delete frees.
  return aStream_Create(wire_get, wire_put, wire_write, wire_delete, new StreamRef{state_});
}

void WireStream::Feed(const Bytes& bytes) {
  std::lock_guard<std::mutex> hold(state_->lock);
  state_->toReader.insert(state_->toReader.end(), bytes.begin(), bytes.end());
  state_->changed.notify_all();
}

void WireStream::FailReads(aErr code, int times) {
  std::lock_guard<std::mutex> hold(state_->lock);
  // A count of zero or less queues nothing.
  for (int i = 0; i < times; ++i) state_->readFailures.push_back(code);
}

void WireStream::FailWrites(aErr code) {
  std::lock_guard<std::mutex> hold(state_->lock);
  // Stays in force for every later write until it is set back to aErrNone.
  state_->writeResult = code;
}

void WireStream::HoldWrites(bool hold) {
  std::lock_guard<std::mutex> held(state_->lock);
  state_->hold = hold;
  state_->changed.notify_all();
}

std::vector<Bytes> WireStream::Writes() const {
  std::lock_guard<std::mutex> hold(state_->lock);
  return state_->writes;
}

Bytes WireStream::Written() const {
  Bytes all;
  // Joins the blocks in order. For example, writes {1,2} and {3} give {1,2,3}.
  for (const Bytes& w : Writes()) all.insert(all.end(), w.begin(), w.end());
  return all;
}

bool WireStream::WaitForHeldWrite(int ms) const {
  std::unique_lock<std::mutex> held(state_->lock);
  // True only while the hold is still set: releasing it before a writer arrives makes this wait
  // time out.
  return state_->changed.wait_for(held, std::chrono::milliseconds(ms),
                                  [&] { return state_->hold && state_->heldWriters > 0; });
}

size_t WireStream::WriteAttempts() const {
  std::lock_guard<std::mutex> hold(state_->lock);
  return state_->writeAttempts;
}

size_t WireStream::Deletes() const {
  std::lock_guard<std::mutex> hold(state_->lock);
  return state_->deletes;
}

bool WireStream::WaitFor(const std::function<bool(const Bytes&)>& condition, int ms) const {
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    // The condition runs on a snapshot taken outside the lock. It is tried at least once, even
    // when ms is 0.
    if (condition(Written())) return true;
    if (Clock::now() >= deadline) return false;
    std::unique_lock<std::mutex> held(state_->lock);
    // Waits at most 5 ms per round, so a write notified just before this wait is still seen on the
    // next check.
    state_->changed.wait_for(held, std::chrono::milliseconds(5));
  }
}

bool WireStream::WaitForWritten(const Bytes& part, int ms) const {
  return WaitFor([&](const Bytes& written) { return FindBytes(written, part) != std::string::npos; }, ms);
}

size_t FindBytes(const Bytes& whole, const Bytes& part, size_t from) {
  // An empty part never matches, so CountBytes of an empty part is 0.
  if (part.empty() || whole.size() < part.size()) return std::string::npos;
  // A start past the end is clamped to the end and finds nothing. For example, whole {1,2,1,2}
  // with part {1,2} and from 1 gives 2.
  const auto at = std::search(whole.begin() + static_cast<std::ptrdiff_t>(std::min(from, whole.size())), whole.end(),
                              part.begin(), part.end());
  return at == whole.end() ? std::string::npos : static_cast<size_t>(at - whole.begin());
}

size_t CountBytes(const Bytes& whole, const Bytes& part) {
  size_t count = 0;
  // Restarting one past each hit counts overlapping matches: {1,1,1} holds {1,1} twice.
  for (size_t at = FindBytes(whole, part); at != std::string::npos; at = FindBytes(whole, part, at + 1)) ++count;
  return count;
}
