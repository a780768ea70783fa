/*
 * Keeps one process-wide State, created once and never freed, holding each update flow's phase,
 * the count of open Holds, the tracked files and the exit status; every field but the atomics is
 * used under its mutex. Install blocks SIGINT and SIGTERM and starts a single watcher thread that
 * takes each signal with sigwait and passes it to take. take either ends the process through
 * stop_now, defers that to the end of the last Hold, or, while a phase is critical, announces on
 * the first signal and sets the abort flag on the second. Phase, Hold and the file tracking only
 * record state for take to consult.
 */
#include "updater/Interrupts.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <mutex>
#include <map>
#include <set>
#include <thread>
#include <utility>

#include "tessaloom/unix/aClock.h"

namespace {

// What stopping would leave behind, for one update flow.
struct PhaseState {
  std::string note;
  std::string consequence;
  bool critical = false;
};

struct State {
  std::mutex lock;
  std::function<void(const std::string&)> say;
  std::map<uint64_t, PhaseState> phases;
  uint64_t lastPhase = 0;
  int criticalSignals = 0;
  int holds = 0;
  bool stopWhenReleased = false;
  // status and abort are atomic so that ExitStatus, AbortRequested and Sleep read them without
  // taking the lock.
  std::atomic<int> status{0};
  std::atomic<bool> abort{false};
  std::set<std::string> files;
  std::thread watcher;
  std::atomic<bool> leaving{false};
};

// As the system lists the watcher among the process's threads.
constexpr const char* kWatcherName = "tl-signals";

State& state() {
  static State* s = new State;  // never destroyed: the watcher may still use it at exit
  return *s;
}

// Callers hold the lock.
bool any_critical(const State& s) {
  return std::any_of(s.phases.begin(), s.phases.end(), [](const auto& p) { return p.second.critical; });
}

// Ends the process where it stands: no module is half-way through anything.
[[noreturn]] void stop_now(State& s) {
  // Notes are said in phase id order, which is creation order since ids only grow; _exit then
  // skips static destructors and atexit handlers, so no other thread's objects are torn down under
  // it.
  if (s.say)
    for (const auto& [id, phase] : s.phases)
      if (!phase.note.empty()) s.say(phase.note);
  for (const std::string& file : s.files) unlink(file.c_str());
  _exit(s.status.load());
}

void take(int signal) {
  State& s = state();
  std::unique_lock<std::mutex> hold(s.lock);
  // Recorded before the choice below, so an aborting flow still exits with it: SIGINT (2) gives
  // 130, SIGTERM (15) gives 143.
  s.status = 128 + signal;
  if (!any_critical(s)) {
    // The stop is deferred, not dropped: the destructor of the last Hold calls stop_now.
    if (s.holds > 0) {
      s.stopWhenReleased = true;
      return;
    }
    stop_now(s);
  }
  // This count only rises while some phase is critical, and Free and the Phase destructor reset it
  // once none is; so the first signal of a critical stretch announces and every later one sets
  // abort.
  if (++s.criticalSignals == 1) {
    if (s.say) {
      for (const auto& [id, phase] : s.phases)
        if (phase.critical) s.say(phase.consequence);
      s.say("Interrupt again to abort now; otherwise the update goes on to its end.");
    }
    return;
  }
  // Nothing ends the process here; the flow must poll AbortRequested, and the flag stays set until
  // Reset.
  s.abort = true;
}

}  // namespace

void Interrupts::Install(std::function<void(const std::string&)> say) {
  {
    std::lock_guard<std::mutex> hold(state().lock);
    state().say = std::move(say);
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Blocking in the calling thread only; threads started afterwards inherit the mask, which is why
  // this must run before any other thread exists.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::lock_guard<std::mutex> hold(state().lock);
  // A second Install only replaces say and keeps the running watcher.
  if (state().watcher.joinable()) return;
  state().leaving = false;
  state().watcher = std::thread([signals] {
    pthread_setname_np(pthread_self(), kWatcherName);
    for (;;) {
      int signal = 0;
      if (sigwait(&signals, &signal) != 0) continue;
      // Checked after waking so that the SIGTERM Uninstall sends to end the watcher is not taken
      // as an interruption.
      if (state().leaving) return;
      take(signal);
    }
  });
}

void Interrupts::Uninstall() {
  State& s = state();
  std::thread watcher;
  {
    std::lock_guard<std::mutex> hold(s.lock);
    // The thread is moved out and joined after the lock is released, since a watcher inside take
    // needs that lock and a join under it could never finish.
    watcher = std::move(s.watcher);
    s.say = nullptr;
    s.leaving = true;
  }
  if (!watcher.joinable()) return;
  // The signals stay blocked everywhere, so this one waits for the watcher alone.
  pthread_kill(watcher.native_handle(), SIGTERM);
  watcher.join();
}

Interrupts::Phase::Phase() {
  State& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  // Ids start at 1 and are never reused; operator[] creates a free entry with an empty note.
  id_ = ++s.lastPhase;
  s.phases[id_];
}

Interrupts::Phase::~Phase() {
  State& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  s.phases.erase(id_);
  // With no critical phase left, the next critical stretch needs two signals again before it
  // aborts.
  if (!any_critical(s)) s.criticalSignals = 0;
}

void Interrupts::Phase::Free(const std::string& note) {
  State& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  // operator[] recreates the entry if Reset removed it meanwhile.
  PhaseState& phase = s.phases[id_];
  phase.critical = false;
  phase.note = note;
  // An interruption already announced still counts while another update is in its blocks.
  if (!any_critical(s)) s.criticalSignals = 0;
}

void Interrupts::Phase::Critical(const std::string& consequence) {
  State& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  PhaseState& phase = s.phases[id_];
  phase.critical = true;
  phase.consequence = consequence;
}

std::string Interrupts::Phase::Consequence() const {
  State& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  const auto found = s.phases.find(id_);
  return found != s.phases.end() ? found->second.consequence : std::string();
}

bool Interrupts::AbortRequested() { return state().abort.load(); }

int Interrupts::ExitStatus() { return state().status.load(); }

bool Interrupts::Sleep(uint64_t ms) {
  // In short slices of the retry clock, so that the wait is as long as the clock makes it and an
  // abort is seen within a slice.
  constexpr uint64_t kSliceMs = 20;
  const uint64_t until = aClock_Now() + ms;
  // For example, ms = 50 sleeps 20, 20 and 10 when each sleep lasts exactly its slice.
  for (uint64_t now = aClock_Now(); now < until; now = aClock_Now()) {
    if (state().abort.load()) return false;
    aClock_Sleep(std::min(kSliceMs, until - now));
  }
  // Checked once more so an abort arriving during the last slice still gives false.
  return !state().abort.load();
}

Interrupts::Hold::Hold() {
  std::lock_guard<std::mutex> hold(state().lock);
  ++state().holds;
}

Interrupts::Hold::~Hold() {
  State& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  // Only the last Hold to end stops the run, and only if no phase turned critical meanwhile;
  // otherwise stopWhenReleased stays set for a later release.
  if (--s.holds == 0 && s.stopWhenReleased && !any_critical(s)) stop_now(s);
}

void Interrupts::TrackFile(const std::string& path) {
  std::lock_guard<std::mutex> hold(state().lock);
  state().files.insert(path);
}

void Interrupts::ForgetFile(const std::string& path) {
  std::lock_guard<std::mutex> hold(state().lock);
  state().files.erase(path);
}

// say and the watcher are kept; only what signals and flows recorded is cleared.
void Interrupts::Reset() {
  State& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  s.phases.clear();
  s.criticalSignals = 0;
  s.holds = 0;
  s.stopWhenReleased = false;
  s.status = 0;
  s.abort = false;
  s.files.clear();
}
