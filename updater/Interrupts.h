#pragma once
// Ctrl+C and SIGTERM. Most of a run can stop at once; but while blocks go into a module, an
// interruption leaves the module half-way, so the first one only says what stopping would leave
// behind and the second one aborts: the flow sees AbortRequested at its next step, releases the
// module and the process exits with 128 + the signal's number.
//
// The signals are taken by a watcher thread (sigwait), never by a handler, so what they do may
// lock and print. Install must run in the main thread before any other thread exists, so that
// every thread inherits the blocked signals.
#include <cstdint>
#include <functional>
#include <string>

class Interrupts {
 public:
  // say prints one line on the console; it is called from the watcher thread.
  static void Install(std::function<void(const std::string&)> say);
  // Stops the watcher and joins it, before what say uses goes away; signals stay blocked, so
  // one that comes later is not taken.
  static void Uninstall();

  // Each update flow holds a phase of its own (several modules may be updated at once, each in
  // a worker): an interruption stops the run at once only while no phase is critical, and then
  // says every phase's note; while any is, the first says each critical phase's consequence and a
  // second aborts them all. The flow hands its phase to what it calls; nothing looks it up by the
  // thread that happens to run it.
  class Phase {
   public:
    // Free, with nothing to say.
    Phase();
    // The flow has ended: it has nothing left to say or to protect.
    ~Phase();
    Phase(const Phase&) = delete;
    Phase& operator=(const Phase&) = delete;

    // From now on an interruption may stop the run at once after saying note (nothing when empty).
    void Free(const std::string& note);
    // From now on the phase is critical: consequence is what stopping would leave.
    void Critical(const std::string& consequence);
    // The consequence of its critical stretch, to say again when the flow aborts.
    std::string Consequence() const;

   private:
    uint64_t id_;
  };

  // The second interruption of a critical phase came: the flow should stop at its next step.
  static bool AbortRequested();
  // 128 + the number of the last signal taken; 0 when none came.
  static int ExitStatus();

  // Waits up to ms on the retry clock, less when an abort is requested; true when the whole
  // wait passed.
  static bool Sleep(uint64_t ms);

  // A stretch that must not be cut (a file being replaced together with the record naming it):
  // an interruption that would stop the run at once waits for its end.
  class Hold {
   public:
    Hold();
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
  };

  // Files that exist only while they are being written: a run stopped at once removes them.
  static void TrackFile(const std::string& path);
  static void ForgetFile(const std::string& path);

  // For tests: back to the state before any signal came (the watcher stays).
  static void Reset();
};
