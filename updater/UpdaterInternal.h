#pragma once
// Pieces the Updater's operations share with each other; the command line never sees them.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ui/UpdaterDisplayInterface.h"
#include "tessaloom/api/Module.h"
#include "updater/Interrupts.h"
#include "updater/Updater.h"

class BirdFile;
class UpdaterStore;

// The flows' shared helpers keep their names, in a namespace of their own (names beginning with
// an underscore are the implementation's at global scope).
namespace flows {

// A store for the directory, or none after the error line naming the caller.
std::unique_ptr<UpdaterStore> _createUpdaterStore(UpdaterDisplayInterface& display, const std::string& directory,
                                                  const char* caller);

// The line that says why a server request failed ("Cause: HTTP 404 Not Found"), at the level
// given; the cause is the one that request reported.
void say_server_cause(UpdaterDisplayInterface& display, const std::string& cause,
                       UpdaterDisplayInterface::Level level = UpdaterDisplayInterface::LEVEL_ERROR);

// Module helpers shared by discovery, update and recovery.
// The module's build number, 0 on any failure.
uint32_t _get_build_number(Marlovex::Tessaloom::Module& module);
// Fills major, minor, patch, module and router; the first failing read ends it with its code.
aErr _get_version(Marlovex::Tessaloom::Module& module, DeviceInfo& device);
// Link sharing off, before the module connects.
aErr _disableWeave(Marlovex::Tessaloom::Module& module, UpdaterDisplayInterface& display);


// What the update flow hands its transfer steps, and what they tell it beyond their code.
struct TransferContext {
  uint32_t serial = 0;  // the module being written, for the lines that name it
  // The flow's interrupt phase, made critical while the blocks go in; none: left as it is.
  Interrupts::Phase* phase = nullptr;
  // What an interruption would leave behind while the loader, then the firmware, goes in (said
  // on the first Ctrl+C); empty: the step does not change what an interruption does.
  std::string loaderConsequence;
  std::string firmwareConsequence;
  // Runs right before LOAD goes out (the loader is whole): false keeps the loader from starting.
  std::function<bool()> beforeLoad;
  // Runs right after REBOOT went out.
  std::function<void()> afterReboot;
  // Asked while the module is still on its link after REBOOT: true once it runs its new build.
  std::function<bool()> rebootedInPlace;

  // Why the step failed, in words naming the request and the block ("did not answer SUM for
  // firmware block 2 of 3 after 5 attempts"); empty on success.
  std::string why;
  // LOAD got no answer: it was taken for started, as some loaders never answer it.
  bool loadUnanswered = false;
  // The last firmware phase had a PREPARE answered: the module took part in it.
  bool firmwarePrepared = false;
  // The first firmware PREPARE was refused: the module is not running a loader that takes
  // firmware where this file puts it.
  bool refusedAtStart = false;
};

// The update flow's steps.
bool _validate_birdfile(UpdaterDisplayInterface& display, const BirdFile& file, Marlovex::Tessaloom::Module& module,
                        uint32_t serial);
// The same, with why it failed in words.
bool _validate_birdfile(UpdaterDisplayInterface& display, const BirdFile& file, Marlovex::Tessaloom::Module& module,
                        uint32_t serial, std::string* why);
aErr _transfer_loader(UpdaterDisplayInterface& display, Marlovex::Tessaloom::Module& module, const BirdFile& file,
                      TransferContext* context = nullptr);
aErr _transfer_firmware(UpdaterDisplayInterface& display, Marlovex::Tessaloom::Module& module, const BirdFile& file,
                        bool throughRouter, bool ueiBytes, TransferContext* context = nullptr);

// How long a rebooted module has to come back running its new build.
constexpr uint64_t PROOF_WAIT_MS = 30000;
// A module that came back answering another build than the file's is asked this often, over at
// least this long, before that answer stands (one still on its way down may answer with what it
// ran before).
constexpr int PROOF_CONFIRMATIONS = 3;
constexpr uint64_t PROOF_CONFIRM_MS = 2000;

// What a module runs, as it answers after its reboot.
struct RunningBuild {
  bool answered = false;
  // A link to it was made again after its reboot, whether or not it answered over it.
  bool reached = false;
  uint32_t build = 0;
  std::string version;  // "2.12.2"; empty when it could not be read
};

// Asks the module what it runs after its reboot (finding it again where it was reached when it
// left its link, direct links only) until it runs the expected build, its answer of another
// build stands, or PROOF_WAIT_MS have passed.
RunningBuild await_running_build(Marlovex::Tessaloom::Module& module, bool direct, uint32_t type, uint32_t serial,
                                  uint32_t expected);
// The console's line for what was seen: "<serial> runs build N (version)" when the module runs
// the expected build, else an error line beginning with what ("Update", "Recovery") that says
// what was seen. True only in the first case.
bool report_running_build(UpdaterDisplayInterface& display, const char* what, uint32_t serial, uint32_t expected,
                           const RunningBuild& running);
// Both of the above.
bool check_running_build(UpdaterDisplayInterface& display, const char* what, Marlovex::Tessaloom::Module& module,
                          bool direct, uint32_t type, uint32_t serial, uint32_t expected, RunningBuild* seen);

// printf into a string (of at most 511 characters), for the lines that say what went wrong.
std::string formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));

// How many devices on USB answer with this serial number.
size_t count_on_usb(uint32_t serial);

// Finding a module again: a try where it was reached (its address, its bus) every
// FIND_AGAIN_STEP_MS, and a discovery on its transport every FIND_AGAIN_STEPS_PER_TRY of them, so
// a search of n tries lasts as long as n discoveries a second apart did.
constexpr uint64_t FIND_AGAIN_STEP_MS = 200;
constexpr int FIND_AGAIN_STEPS_PER_TRY = 5;

// Connects the module again by serial number on the transport it was reached on, for up to tries
// discoveries (dropping the USB context before every third on USB, so that the next discovery
// starts afresh); false when it did not come back or the run was aborted.
bool find_module_again(Marlovex::Tessaloom::Module& module, uint32_t type, uint32_t serial, int tries);

// The ends of the module's connection its link has seen so far (a TCP module's close or reset).
uint32_t link_ends(Marlovex::Tessaloom::Module& module);
// Whether the module has left its link: the link is down, or it saw the module end its connection
// since `ends` (it may already be back in step over a new one).
bool module_left(Marlovex::Tessaloom::Module& module, uint32_t ends);
// Waits until the module has left its link (as above) or ms have passed on the retry clock,
// whichever is first; false when it has not. Ends early when the run is aborted.
bool await_link_drop(Marlovex::Tessaloom::Module& module, uint64_t ms, uint32_t ends);

}  // namespace flows
