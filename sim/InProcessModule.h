#pragma once
// A simulated module reached through a byte stream in the same process, for the link engine
// and anything else that reads and writes an aStreamRef.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "sim/ModuleCore.h"
#include "tessaloom/common/aStream.h"

namespace modulesim {

class InProcessModule {
  struct State;

 public:
  explicit InProcessModule(const ModuleIdentity& identity = {});
  InProcessModule(const InProcessModule&) = delete;
  InProcessModule& operator=(const InProcessModule&) = delete;

  // A new stream onto the module; the caller destroys it with aStream_Destroy. The stream
  // shares the module's state, so the two may be destroyed in either order. get answers
  // aErrNotReady after waiting up to 10 ms for output; late output comes once it is due. Streams of one module share its
  // output, so only one of them should be read.
  aStreamRef CreateStream();

  // Unguarded; only while no stream is in use on another thread.
  ModuleCore& Core() { return state_->core; }

  // Runs f(ModuleCore&) under the module's lock and wakes a waiting reader afterwards.
  template <class F>
  auto With(F f) {
    struct Wake {
      State& state;
      ~Wake() { state.ready.notify_all(); }
    } wake{*state_};
    std::lock_guard<std::mutex> lock(state_->lock);
    return f(state_->core);
  }

 private:
  struct State {
    explicit State(const ModuleIdentity& identity) : core(identity) {}
    std::mutex lock;
    std::condition_variable ready;
    ModuleCore core;
    // Late output (see ModuleCore::TakeLateOutput), handed to the reader once it is due.
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::vector<uint8_t>>> late;
  };
  friend struct InProcessStreamEnd;

  std::shared_ptr<State> state_;
};

}  // namespace modulesim
