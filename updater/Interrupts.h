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

  // From now on an interruption stops the run at once after saying note (nothing when empty).
  static void Free(const std::string& note);
  // From now on the first interruption says consequence and asks for a second to abort.
  static void Critical(const std::string& consequence);
  // The consequence of the critical phase, to say again when the flow aborts.
  static std::string Consequence();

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
