// The update flow's device steps: checking the file against the module, moving the loader into
// it and starting it, and moving the firmware into the running loader and rebooting. Every block
// gets the same attempts, each from its PREPARE; a reply that went missing is asked again where
// asking again is safe.
#include <functional>
#include <string>
#include <vector>

#include "ui/Log.h"
#include "tessaloom/api/SystemClass.h"
#include "tessaloom/common/aDefs.h"
#include "updater/Interrupts.h"
#include "updater/UpdaterEntity.h"
#include "updater/UpdaterInternal.h"

using namespace flows;

using Marlovex::Tessaloom::Module;
using Marlovex::Tessaloom::SystemClass;
using Display = UpdaterDisplayInterface;

namespace {

// Bounds both the attempts per block in attempt_block and the LoaderInit requests in
// _transfer_loader; five timeouts in a row end the step with " after 5 attempts" in its reason.
constexpr int kAttempts = 5;

// A reply that did not come, or came damaged: the request may simply be asked again.
bool lost_reply(aErr err) { return err == aErrTimeout || err == aErrPacket; }


// Only a step that took more than one attempt says so: after(1) is empty, after(3) is " after 3
// attempts".
std::string after(int attempts) { return attempts > 1 ? formatted(" after %d attempts", attempts) : std::string(); }

// Callers may pass no context; the reason is then dropped rather than written anywhere.
void explain(TransferContext* context, const std::string& why) {
  if (context != nullptr) context->why = why;
}

// Passes everything on to the console, counting each block's bytes as part of the whole
// firmware's, so that the rate and the time left are the whole transfer's.
class WholeTransfer : public UpdaterDisplayInterface {
 public:
  WholeTransfer(UpdaterDisplayInterface& console, uint64_t total) : console_(console), total_(total) {}
  // before_ is how many of the image's bytes earlier blocks already carried, set before each
  // block's attempts so a retried block starts its count from the same point.
  void StartBlock(uint64_t before) { before_ = before; }

  void display_progress(bool show) override { console_.display_progress(show); }
  void update_progress(double fraction, const char* label) override { console_.update_progress(fraction, label); }
  void update_spinner(bool on, const char* label) override { console_.update_spinner(on, label); }
  void info_message(const char* text) override { console_.info_message(text); }
  void error_message(const char* text) override { console_.error_message(text); }
  // The block's own total is ignored: with total_ 1000 and before_ 496, 100 bytes done in this
  // block show as 596 of 1000.
  void transfer_bytes(uint64_t done, uint64_t) override { console_.transfer_bytes(before_ + done, total_); }

 private:
  UpdaterDisplayInterface& console_;
  const uint64_t total_;
  uint64_t before_ = 0;
};

// What attempt_block hands back. status is the last attempt's result, so after the loop it is
// aErrNone only when a transfer succeeded.
struct BlockOutcome {
  aErr status = aErrNone;
  int attempts = 0;            // made, each from its PREPARE
  bool refusedAtOnce = false;  // the first attempt's PREPARE was refused
  bool prepared = false;       // a PREPARE was answered
};

// One block's attempts, each from its PREPARE: a refusal ends them at once, a reply that went
// missing or came damaged is asked again, up to kAttempts in all. announce runs before each.
BlockOutcome attempt_block(UpdaterEntity& entity, const BirdBlock& block, const char* prepareError,
                           const std::function<void(int attempt)>& announce,
                           const std::function<aErr(uint16_t blockSize)>& transfer, const char* transferError) {
  BlockOutcome out;
  // Each pass runs announce first, then checks for an abort, so a cancel stops before another
  // PREPARE goes out and is counted as an attempt.
  while (out.attempts < kAttempts) {
    ++out.attempts;
    announce(out.attempts);
    if (Interrupts::AbortRequested()) {
      out.status = aErrCancel;
      break;
    }
    uint16_t blockSize = 0;
    // blockSize comes from the module's answer to PREPARE and is passed on to transfer; the loader
    // path ignores it.
    out.status = entity.TransferPrepare(block.data, block.length, block.flags, blockSize);
    if (out.status != aErrNone) {
      Log::log(DEBUG_Updater, prepareError, static_cast<int>(out.status), aError_GetErrorText(out.status));
      // Only a refusal of the very first PREPARE with aErrInvalidOption counts; a later refusal
      // still ends the attempts but leaves the flag clear.
      if (out.attempts == 1 && out.status == aErrInvalidOption) out.refusedAtOnce = true;
      // Data after a PREPARE that never arrived would go where the previous one pointed.
      if (lost_reply(out.status)) continue;
      // Any other PREPARE error is final, so retrying never resends into a module that refused.
      break;
    }
    out.prepared = true;
    out.status = transfer(blockSize);
    if (out.status == aErrNone) break;
    // Unlike PREPARE, a failed transfer of any kind leads to another attempt, each from a fresh
    // PREPARE, until kAttempts is reached.
    Log::log(DEBUG_Updater, transferError, static_cast<int>(out.status), aError_GetErrorText(out.status));
  }
  return out;
}

}  // namespace

// The checks run from cheapest to costliest: file contents first, then the file's serial, then the
// module's own serial and model. Any failure returns false with its reason in why, when why is
// given.
bool flows::_validate_birdfile(Display& display, const BirdFile& file, Module& module, uint32_t serial, std::string* why) {
  if (file.BlockCount() == 0) {
    if (why != nullptr) *why = "the file holds no blocks";
    return false;
  }
  // A file with serial offsets is not checked against the serial here; only a file without them
  // must name this serial.
  if (!file.HasSerialOffsets() && !file.ValidateSerialNumber(serial)) {
    if (why != nullptr) *why = formatted("the file was made for serial number %08X", file.GetSerialNumber());
    return false;
  }
  Log::log(DEBUG_Updater, "UpdateFirmware() Connecting to device\n");
  SystemClass system;
  system.init(&module);
  uint32_t connected = 0;
  const aErr read = system.getSerialNumber(&connected);
  // A failed read and a different serial both refuse the file; why tells the two cases apart.
  if (read != aErrNone || connected != serial) {
    Log::log(DEBUG_Updater, "Bird serial number and connected device don't match (%d).\n", static_cast<int>(read));
    if (why != nullptr)
      *why = read != aErrNone ? formatted("the module did not tell its serial number (%s)", aError_GetErrorDescription(read))
                              : formatted("the module connected answers with serial number %08X", connected);
    return false;
  }
  uint8_t model = 0;
  const aErr modelErr = system.getModel(&model);
  // The name is looked up even when getModel failed, so the error line still shows whatever name
  // model 0 maps to.
  const char* name = aDefs_GetModelName(model);
  if (modelErr != aErrNone || !file.ValidateModel(name)) {
    display.message(Display::LEVEL_ERROR, "Connected device model and Bird file model do not match [%s] (%d)", name,
                    static_cast<int>(modelErr));
    if (why != nullptr)
      *why = modelErr != aErrNone ? formatted("the module did not tell its model (%s)", aError_GetErrorDescription(modelErr))
                                  : formatted("the module is a %s, which the file is not for", name);
    return false;
  }
  return true;
}

bool flows::_validate_birdfile(Display& display, const BirdFile& file, Module& module, uint32_t serial) {
  return _validate_birdfile(display, file, module, serial, nullptr);
}

aErr flows::_transfer_loader(Display& display, Module& module, const BirdFile& file, TransferContext* context) {
  UpdaterEntity entity;
  entity.init(&module, 0, true, false);
  aErr status = aErrNone;
  // LoaderInit is asked again only after a lost reply, at most kAttempts times, and not once an
  // abort is requested.
  for (int asked = 1;; ++asked) {
    status = entity.LoaderInit();
    if (status == aErrNone) break;
    Log::log(DEBUG_Updater, "Error starting loader [%d, %s].\n", static_cast<int>(status), aError_GetErrorText(status));
    if (!lost_reply(status) || asked == kAttempts || Interrupts::AbortRequested()) {
      explain(context, entity.Failure() + after(asked));
      return status;
    }
  }

  display.message(Display::LEVEL_INFO, "Transferring loader to device");
  const std::vector<BirdBlock> blocks = file.FindBlocks(BLOCK_LOADER);
  display.display_progress(true);
  // The interruption consequence becomes critical just before the first loader byte is sent, not
  // while LoaderInit is still being retried.
  if (context != nullptr && context->phase != nullptr && !context->loaderConsequence.empty())
    context->phase->Critical(context->loaderConsequence);
  uint32_t sent = 0, total = 0;
  // Stops at the first block that fails; sent and total then count only the blocks that got
  // through.
  for (size_t i = 0; i < blocks.size() && status == aErrNone; ++i) {
    const BirdBlock& block = blocks[i];
    display.message(Display::LEVEL_INFO, "Transferring loader block %d of %d, %d bytes", static_cast<int>(i + 1),
                    static_cast<int>(blocks.size()), static_cast<int>(block.length));
    const BlockOutcome outcome = attempt_block(
        entity, block, "Error Preparing transfer [%d, %s].\n",
        [&](int attempt) {
          if (attempt > 1) display.message(Display::LEVEL_INFO, "  Retry %d", attempt - 1);
        },
        [&](uint16_t) { return entity.LoaderTransfer(block.data, block.length); }, "Error loader transfer [%d, %s].\n");
    status = outcome.status;
    if (status != aErrNone) {
      // A loader that missed a block may leave the module unbootable: it is never started.
      explain(context, formatted("%s for loader block %d of %d%s", entity.Failure().c_str(), static_cast<int>(i + 1),
                               static_cast<int>(blocks.size()), after(outcome.attempts).c_str()));
      break;
    }
    total += block.length;
    ++sent;
  }
  display.message(Display::LEVEL_INFO, "Transferred %d blocks, %d total bytes", static_cast<int>(sent),
                  static_cast<int>(total));
  display.display_progress(false);
  if (status != aErrNone) return status;
  // beforeLoad runs only after every loader block arrived and before LOAD. If it returns false,
  // the loader is never started and the step fails with aErrWrite.
  if (context != nullptr && context->beforeLoad && !context->beforeLoad()) {
    explain(context, "could not be marked as starting its loader in the store, so its loader was not started");
    return aErrWrite;
  }

  display.message(Display::LEVEL_INFO, "Starting Load on Device");
  status = entity.LoaderStart();
  // An unanswered LOAD counts as success, but loadUnanswered tells the caller that whether the
  // loader runs is a guess.
  if (status == aErrTimeout) {
    Log::log(DEBUG_Updater, "Timeout on LoaderStart. Usually indicates this is an iMX Load ignore err.\n");
    if (context != nullptr) context->loadUnanswered = true;
    status = aErrNone;
  } else if (status != aErrNone) {
    display.message(Display::LEVEL_ERROR, "Error starting loader [%d, %s]", static_cast<int>(status),
                    aError_GetErrorText(status));
    explain(context, entity.Failure());
  }
  return status;
}

aErr flows::_transfer_firmware(Display& display, Module& module, const BirdFile& file, bool throughRouter, bool ueiBytes,
                        TransferContext* context) {
  UpdaterEntity entity;
  entity.init(&module, 0, true, throughRouter);
  // Pooled packets are checked for only when UEI bytes were asked for and the module answered the
  // UEI data check without error.
  if (ueiBytes && entity.CheckUEIDataSupport() == aErrNone) entity.CheckPooledPacketsSupport();
  Log::log(DEBUG_Updater, "Transferring firmware to device %s\n", file.Path().c_str());
  const std::vector<BirdBlock> blocks = file.FindBlocks(BLOCK_FIRMWARE);
  if (context != nullptr && context->phase != nullptr && !context->firmwareConsequence.empty())
    context->phase->Critical(context->firmwareConsequence);
  aErr status = aErrNone;
  uint32_t sent = 0, total = 0;
  // Cleared so that the flag speaks only of this call, not of an earlier one made for the same
  // update.
  if (context != nullptr) context->firmwarePrepared = false;
  uint64_t image = 0;
  // The image total excludes four bytes of each block, and a block of four bytes or fewer adds
  // nothing. Blocks of 104 and 204 bytes make 300.
  for (const BirdBlock& block : blocks) image += block.length > 4 ? block.length - 4 : 0;
  WholeTransfer whole(display, image);
  for (size_t i = 0; i < blocks.size(); ++i) {
    const BirdBlock& block = blocks[i];
    // After one 104-byte block, total is 104 and sent is 1, so the second block's bytes count from
    // 100 of 300.
    whole.StartBlock(total - 4 * uint64_t{sent});
    const BlockOutcome outcome = attempt_block(
        entity, block, "Error firmware transfer init: [%d, %s].\n",
        [&](int attempt) {
          display.message(Display::LEVEL_INFO, "Transferring firmware block %u of %u, %d bytes", unsigned(i + 1),
                          unsigned(blocks.size()), static_cast<int>(block.length));
          if (attempt > 1) display.message(Display::LEVEL_INFO, "  Retry %d", attempt - 1);
        },
        [&](uint16_t blockSize) { return entity.FirmwareTransfer(block.data, block.length, blockSize, whole); },
        "Error firmware transfer [%d, %s].\n");
    status = outcome.status;
    // Only the first block refused on its first PREPARE marks the firmware as refused at the
    // start; the caller reads this as a sign that no loader was running.
    if (context != nullptr && i == 0 && outcome.refusedAtOnce) context->refusedAtStart = true;
    // Set once any block's PREPARE was answered, and kept even if a later block fails.
    if (context != nullptr && outcome.prepared) context->firmwarePrepared = true;
    if (status != aErrNone) {
      Log::log(DEBUG_Updater, "Error firmware transfer block failed.\n");
      explain(context, formatted("%s for firmware block %u of %u%s", entity.Failure().c_str(), unsigned(i + 1),
                               unsigned(blocks.size()), after(outcome.attempts).c_str()));
      break;
    }
    total += block.length;
    ++sent;
  }
  display.message(Display::LEVEL_INFO, "Transferred %d blocks, %d total bytes", static_cast<int>(sent),
                  static_cast<int>(total));
  if (status == aErrNone) {
    // Both callbacks are handed to the entity before the reboot is sent, so the context's
    // follow-up steps are registered by the time LoaderReboot runs.
    if (context != nullptr && context->afterReboot) entity.OnRebootSent(context->afterReboot);
    if (context != nullptr && context->rebootedInPlace) entity.RebootedWhen(context->rebootedInPlace);
    status = entity.LoaderReboot(display);
    // A reboot that fails leaves the entity's failure text as the reason and is returned
    // unchanged.
    if (status != aErrNone) explain(context, entity.Failure());
  }
  return status;
}
