#include "updater/Interrupts.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "tessaloom/unix/aClock.h"

namespace {

struct State {
  std::mutex lock;
  std::function<void(const std::string&)> say;
  std::string note;
  std::string consequence;
  bool critical = false;
  int criticalSignals = 0;
  int holds = 0;
  bool stopWhenReleased = false;
  std::atomic<int> status{0};
  std::atomic<bool> abort{false};
  std::set<std::string> files;
};

State& state() {
  static State* s = new State;  // never destroyed: the watcher may still use it at exit
  return *s;
}

// Ends the process where it stands: the module is not half-way through anything.
[[noreturn]] void stop_now(State& s) {
  if (!s.note.empty() && s.say) s.say(s.note);
  for (const std::string& file : s.files) unlink(file.c_str());
  _exit(s.status.load());
}

void take(int signal) {
  State& s = state();
  std::unique_lock<std::mutex> hold(s.lock);
  s.status = 128 + signal;
  if (!s.critical) {
    if (s.holds > 0) {
      s.stopWhenReleased = true;
      return;
    }
    stop_now(s);
  }
  if (++s.criticalSignals == 1) {
    if (s.say) {
      s.say(s.consequence);
      s.say("Interrupt again to abort now; otherwise the update goes on to its end.");
    }
    return;
  }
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
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread([signals] {
    for (;;) {
      int signal = 0;
      if (sigwait(&signals, &signal) == 0) take(signal);
    }
  }).detach();
}

void Interrupts::Free(const std::string& note) {
  State& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  s.critical = false;
  s.criticalSignals = 0;
  s.note = note;
}

void Interrupts::Critical(const std::string& consequence) {
  State& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  s.critical = true;
  s.consequence = consequence;
}

std::string Interrupts::Consequence() {
  std::lock_guard<std::mutex> hold(state().lock);
  return state().consequence;
}

bool Interrupts::AbortRequested() { return state().abort.load(); }

int Interrupts::ExitStatus() { return state().status.load(); }

bool Interrupts::Sleep(uint64_t ms) {
  // In short slices of the retry clock, so that the wait is as long as the clock makes it and an
  // abort is seen within a slice.
  constexpr uint64_t kSliceMs = 20;
  const uint64_t until = aClock_Now() + ms;
  for (uint64_t now = aClock_Now(); now < until; now = aClock_Now()) {
    if (state().abort.load()) return false;
    aClock_Sleep(std::min(kSliceMs, until - now));
  }
  return !state().abort.load();
}

Interrupts::Hold::Hold() {
  std::lock_guard<std::mutex> hold(state().lock);
  ++state().holds;
}

Interrupts::Hold::~Hold() {
  State& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  if (--s.holds == 0 && s.stopWhenReleased && !s.critical) stop_now(s);
}

void Interrupts::TrackFile(const std::string& path) {
  std::lock_guard<std::mutex> hold(state().lock);
  state().files.insert(path);
}

void Interrupts::ForgetFile(const std::string& path) {
  std::lock_guard<std::mutex> hold(state().lock);
  state().files.erase(path);
}

void Interrupts::Reset() {
  State& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  s.note.clear();
  s.consequence.clear();
  s.critical = false;
  s.criticalSignals = 0;
  s.holds = 0;
  s.stopWhenReleased = false;
  s.status = 0;
  s.abort = false;
  s.files.clear();
}
