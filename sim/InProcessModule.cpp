#include "sim/InProcessModule.h"

#include <chrono>
#include <deque>
#include <new>

namespace modulesim {

// The stream's reference: shared ownership of the module's state, plus bytes already taken
// from the core that the reader has not consumed yet (touched only by the reading thread).
struct InProcessStreamEnd {
  std::shared_ptr<InProcessModule::State> state;
  std::deque<uint8_t> unread;
};

namespace {

// Long enough that a polling reader sleeps, short enough that it notices a stop quickly.
constexpr auto kReadWait = std::chrono::milliseconds(10);

aErr stream_get(uint8_t* byte, void* reference) {
  auto* end = static_cast<InProcessStreamEnd*>(reference);
  if (end == nullptr || byte == nullptr) return aErrParam;
  if (end->unread.empty()) {
    auto& state = *end->state;
    std::unique_lock<std::mutex> lock(state.lock);
    state.ready.wait_for(lock, kReadWait, [&] { return state.core.HasOutput(); });
    const auto bytes = state.core.TakeOutput();
    end->unread.insert(end->unread.end(), bytes.begin(), bytes.end());
    const auto now = std::chrono::steady_clock::now();
    for (auto& [ms, packet] : state.core.TakeLateOutput())
      state.late.emplace_back(now + std::chrono::milliseconds(ms), std::move(packet));
    for (auto it = state.late.begin(); it != state.late.end();) {
      if (now < it->first) {
        ++it;
        continue;
      }
      end->unread.insert(end->unread.end(), it->second.begin(), it->second.end());
      it = state.late.erase(it);
    }
  }
  if (end->unread.empty()) return aErrNotReady;
  *byte = end->unread.front();
  end->unread.pop_front();
  return aErrNone;
}

aErr stream_write(const uint8_t* data, size_t length, void* reference) {
  auto* end = static_cast<InProcessStreamEnd*>(reference);
  if (end == nullptr || data == nullptr) return aErrParam;
  auto& state = *end->state;
  {
    std::lock_guard<std::mutex> lock(state.lock);
    state.core.Receive(data, length);
  }
  state.ready.notify_all();
  return aErrNone;
}

aErr stream_put(const uint8_t* byte, void* reference) { return stream_write(byte, 1, reference); }

aErr stream_delete(void* reference) {
  delete static_cast<InProcessStreamEnd*>(reference);
  return aErrNone;
}

}  // namespace

InProcessModule::InProcessModule(const ModuleIdentity& identity) : state_(std::make_shared<State>(identity)) {}

aStreamRef InProcessModule::CreateStream() {
  auto* end = new (std::nothrow) InProcessStreamEnd{state_, {}};
  if (end == nullptr) return nullptr;
  aStreamRef stream = aStream_Create(stream_get, stream_put, stream_write, stream_delete, end);
  if (stream == nullptr) delete end;
  return stream;
}

}  // namespace modulesim
