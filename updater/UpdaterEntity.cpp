/*
 * Runs the upgrade command exchange with one module: init binds the module and options, and each
 * request goes out through send, which first drops stale queued replies, then is answered through
 * await. LoaderInit asks for the load base and LoaderTransfer sends a loader image. LoaderStart
 * counts the modules answering as the loader serial before it sends LOAD, a count _reconnect later
 * needs if the module leaves the bus. TransferPrepare gets the block size that FirmwareTransfer
 * then uses, sending the image piece by piece with a FirmwareWrite after each. LoaderReboot ends
 * the exchange and waits for the link to drop. Each failure's text is kept in failure by fail.
 */
#include "updater/UpdaterEntity.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <functional>

#include "ui/Log.h"
#include "recovery/Fingerprint.h"
#include "tessaloom/api/SystemClass.h"
#include "tessaloom/common/aDiscovery.h"
#include "tessaloom/common/aError.h"
#include "tessaloom/common/aRetry.h"
#include "updater/Interrupts.h"
#include "updater/UpdaterInternal.h"

using namespace flows;

namespace {

// In chunked mode each DATA packet holds at most 26 bytes: 100 bytes go as 26, 26, 26 and 22.
constexpr uint8_t kChunk = 26;
// Tries in each of the two reconnect rounds, so up to 10 in all.
constexpr int kReconnectTries = 5;
constexpr uint32_t kLoaderSerial = SERIAL_NUMBER_UNKNOWN;
constexpr uint32_t kStartReconnectDelayMs = 500;
constexpr uint8_t kUEIDataOption = 10;
constexpr uint8_t kUEISetFlag = 0x80;
constexpr uint32_t kPooledWrites = 0x80000000u;
// One step of the reboot wait; the longest wait is kMaxRebootWaits of these steps.
constexpr uint64_t kRebootStepMs = 250;

// Reads four bytes most significant first: 12 34 56 78 gives 0x12345678.
uint32_t bigEndian32(const uint8_t* b) {
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}

// A plain byte sum that wraps past 2^32; it is the value compared with the module's answer to SUM.
uint32_t sum(const uint8_t* data, uint32_t length) {
  uint32_t total = 0;
  for (uint32_t i = 0; i < length; ++i) total += data[i];
  return total;
}

}  // namespace

// The text is cut at 255 characters; err is returned unchanged so callers can write return
// fail(...).
aErr UpdaterEntity::fail(aErr err, const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  failure = text;
  return err;
}

// Resets the state of a run: chunked DATA until CheckUEIDataSupport finds UEI support, no loader
// count and no failure text. The module stored here is the one every later call uses; those that
// check it give aErrInitialization while it is null.
void UpdaterEntity::init(Marlovex::Tessaloom::Module* target, uint8_t index, bool validate, bool skipWait) {
  EntityClass::init(target, cmdUPGRADE, index);
  module = target;
  validateTransfers = validate;
  skipRebootWait = skipWait;
  useUEIData = false;
  loadersBeforeStart = 0;
  failure.clear();
}

aErr UpdaterEntity::send(uint8_t subCommand, const uint8_t* bytes, uint8_t length) {
  // A reply that came too late for an earlier request must not answer this one.
  Marlovex::Tessaloom::Link* link = module != nullptr ? module->getLink() : nullptr;
  if (link != nullptr) {
    // INIT, DATA and LOAD are answered under their own sub-command; all other requests are
    // answered with STATUS, so queued packets from this module with that prefix are dropped first.
    const bool ownReply =
        subCommand == val_UPGRADE_INIT || subCommand == val_UPGRADE_DATA || subCommand == val_UPGRADE_LOAD;
    const uint8_t awaited = ownReply ? subCommand : uint8_t{val_UPGRADE_STATUS};
    const uint8_t prefix[] = {cmdUPGRADE, awaited};
    link->dropPackets(module->getModuleAddress(), prefix, sizeof prefix);
  }
  // The sub-command is the first byte and length bytes follow, so a PREPARE with 5 bytes sends 6;
  // length must be at most aPACKET_MAX_DATA minus 2 to fit.
  uint8_t payload[aPACKET_MAX_DATA - 1] = {subCommand};
  if (length > 0) std::copy(bytes, bytes + length, payload + 1);
  return sendPacket(cmdUPGRADE, static_cast<uint8_t>(length + 1), payload);
}

aErr UpdaterEntity::await(uint8_t prefix, uint8_t* reply, uint8_t* length) {
  // length goes in as the two bytes to match and comes back as the reply's size; callers read
  // status and data from reply[2] on.
  const uint8_t match[] = {cmdUPGRADE, prefix};
  *length = sizeof match;
  return receivePacket(match, length, reply, aPACKET_MAX_DATA);
}

aErr UpdaterEntity::LoaderInit() {
  Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Initialization {cmdUPGRADE, val_UPGRADE_INIT}\n");
  aErr err = send(val_UPGRADE_INIT);
  if (err != aErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_INIT (%d)\n", static_cast<int>(err));
    return fail(err, "could not be sent INIT (%s)", aError_GetErrorDescription(err));
  }
  uint8_t reply[aPACKET_MAX_DATA];
  uint8_t n = 0;
  err = await(val_UPGRADE_INIT, reply, &n);
  if (err != aErrNone) return fail(err, "did not answer INIT");
  // The load base is bytes 2 to 5: a reply of six bytes holds it, a shorter one does not.
  if (n < 6) return fail(aErrPacket, "answered INIT with %d bytes, too few to hold its load base", n);
  // The load base is only logged, not kept.
  const uint32_t base = bigEndian32(reply + 2);
  Log::log(DEBUG_Network_FIRM, "NETWORK: load base = %d [%08X]\n", static_cast<int>(base), base);
  return aErrNone;
}

// data starts with a four-byte big-endian address, sent after the flags. A reply with status 0 at
// byte 2 and bytes 3 and 4 of 01 00 gives a block size of 256; blockSize is only written on
// success.
aErr UpdaterEntity::TransferPrepare(const uint8_t* data, uint32_t length, uint8_t flags, uint16_t& blockSize) {
  Log::log(DEBUG_Network_FIRM, "NETWORK: TransferPrepare(..., %d, %02X, %d)\n", static_cast<int>(length), flags,
           static_cast<int>(blockSize));
  // Bad arguments return aErrParam without setting failure text.
  if (data == nullptr || length < 4) return aErrParam;
  const uint32_t address = bigEndian32(data);
  Log::log(DEBUG_Network_FIRM, "NETWORK: TransferPrepare {cmdUPGRADE, val_UPGRADE_PREPARE, %02X, [%02X %02X %02X %02X]} \n",
           flags, data[0], data[1], data[2], data[3]);
  Log::log(DEBUG_Network_FIRM, "NETWORK: Address: %d\n", static_cast<int>(address));
  const uint8_t request[] = {flags, data[0], data[1], data[2], data[3]};
  aErr err = send(val_UPGRADE_PREPARE, request, sizeof request);
  if (err != aErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_PREPARE (%d)\n", static_cast<int>(err));
    return fail(err, "could not be sent PREPARE (%s)", aError_GetErrorDescription(err));
  }
  uint8_t reply[aPACKET_MAX_DATA];
  uint8_t n = 0;
  err = await(val_UPGRADE_STATUS, reply, &n);
  if (err != aErrNone) return fail(err, "did not answer PREPARE for address %08X", address);
  const uint16_t size = n >= 5 ? static_cast<uint16_t>(reply[3] << 8 | reply[4]) : 0;
  // A block size of 0 could never move a byte: as wrong as a failed status. A reply too short to
  // hold the size is damaged rather than a refusal, so a second try may get a whole one.
  if (n < 5 || reply[2] != 0 || size == 0) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Invalid or error reply when initializing loader for firmware.\n");
    if (n < 5) return fail(aErrPacket, "answered PREPARE for address %08X with %d bytes, too few", address, n);
    if (reply[2] != 0)
      return fail(aErrInvalidOption, "refused PREPARE for address %08X with status %d", address, reply[2]);
    return fail(aErrInvalidOption, "answered PREPARE for address %08X with a block size of 0", address);
  }
  blockSize = size;
  Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated firmware init [%d block size]\n", static_cast<int>(blockSize));
  return aErrNone;
}

aErr UpdaterEntity::LoaderStart() {
  Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Start {cmdUPGRADE, val_UPGRADE_LOAD}\n");
  // Counted before LOAD is sent so _reconnect can tell whether a module answering as the loader
  // serial could belong to another device.
  loadersBeforeStart = count_on_usb(kLoaderSerial);
  aErr err = send(val_UPGRADE_LOAD);
  if (err != aErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_LOAD (%d)\n", static_cast<int>(err));
    return fail(err, "could not be sent LOAD (%s)", aError_GetErrorDescription(err));
  }
  uint8_t reply[aPACKET_MAX_DATA];
  uint8_t n = 0;
  if (await(val_UPGRADE_LOAD, reply, &n) == aErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated start\n");
    return aErrNone;
  }
  // The module may leave the bus while it starts its loader.
  err = _reconnect(kStartReconnectDelayMs);
  if (err != aErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Invalid or reply when starting loader. [%d, %s]\n", static_cast<int>(err),
             aError_GetErrorText(err));
    return fail(aErrTimeout, "did not answer LOAD and could not be reached again (%s)", aError_GetErrorDescription(err));
  }
  // After a reconnect the LOAD reply is awaited once more; a reconnect error is reported as
  // aErrTimeout.
  err = await(val_UPGRADE_LOAD, reply, &n);
  if (err == aErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated start (Reconnect)\n");
    return aErrNone;
  }
  Log::log(DEBUG_Network_FIRM, "NETWORK: Invalid or reply when starting loader (Reconnect). [%d, %s]\n",
           static_cast<int>(err), aError_GetErrorText(err));
  return fail(aErrTimeout, "did not answer LOAD");
}

// Two rounds: first the module's own reconnect, then a USB connection to the loader serial. A
// round that fails without being cancelled is followed by one more wait, and a wait that returns
// false turns its result into aErrCancel, so the second round is skipped.
aErr UpdaterEntity::_reconnect(uint32_t delayMs) {
  if (module == nullptr) return aErrInitialization;
  module->disconnect();
  // Every failed try is followed by the delay, the last of each round too.
  const auto wait = [delayMs](uint64_t) {
    Log::log(DEBUG_Network, "NETWORK: Couldn't reconnect to device delaying: %d ms\n", static_cast<int>(delayMs));
    return Interrupts::Sleep(delayMs);
  };
  aRetryPolicy policy;
  policy.tries = kReconnectTries;
  policy.waitMs = delayMs;
  aRetrySteps steps;
  steps.wait = wait;
  steps.cancelled = [] { return Interrupts::AbortRequested(); };
  const auto round = [&](const std::function<aErr(int)>& attempt) {
    steps.attempt = [&](int n) {
      const aErr err = attempt(n);
      if (err == aErrNone) Log::log(DEBUG_Network, "NETWORK: Reconnected to device\n");
      return err;
    };
    aErr err = aRetry_Run(policy, steps);
    if (err != aErrNone && err != aErrCancel && !wait(delayMs)) err = aErrCancel;
    return err;
  };
  aErr err = round([&](int attempt) {
    Log::log(DEBUG_Network, "NETWORK: Attempting to reconnect. Attempt: %d of %d\n", attempt, kReconnectTries);
    // A try that linked but found no module keeps its link id; the next one starts afresh.
    module->disconnect();
    return module->reconnect();
  });
  // Success or cancellation ends here, without the second round.
  if (err == aErrNone || err == aErrCancel) return err;
  return round([&](int attempt) {
    Log::log(DEBUG_Network, "NETWORK: Attempting to reconnect DEFAULT sn. Attempt: %d of %d\n", attempt,
             kReconnectTries);
    module->disconnect();
    // Any module's loader answers to this serial number: take it only when it cannot be another's,
    // that is when it is the only one and none answered before this module's loader started.
    const size_t loaders = count_on_usb(kLoaderSerial);
    // With no loaders before the start, 1 answering loader is taken, 0 gives aErrNotFound and 2 or
    // more give aErrDuplicate; any loader counted before the start makes every try aErrDuplicate.
    if (loadersBeforeStart != 0) {
      Log::log(DEBUG_Network, "NETWORK: %d modules answered as %08X before the loader started; not reconnecting to one of them.\n",
               static_cast<int>(loadersBeforeStart), kLoaderSerial);
      return aErrDuplicate;
    }
    if (loaders != 1) {
      Log::log(DEBUG_Network, "NETWORK: %d modules answer as %08X; not reconnecting to one of them.\n",
               static_cast<int>(loaders), kLoaderSerial);
      return loaders == 0 ? aErrNotFound : aErrDuplicate;
    }
    return module->connect(USB, kLoaderSerial);
  });
}

aErr UpdaterEntity::CheckUEIDataSupport() {
  if (module == nullptr) return aErrInitialization;
  const aErr answer = module->hasUEI(cmdUPGRADE, kUEIDataOption, 0, kUEISetFlag);
  Log::log(DEBUG_Network_FIRM, "NETWORK: CheckUEIDataSupport: Error: %d\n", static_cast<int>(answer));
  // useUEIData is only ever set here, on aErrNone; any other answer leaves transfers on chunked
  // DATA until init resets it.
  if (answer == aErrNone) useUEIData = true;
  return answer;
}

aErr UpdaterEntity::CheckPooledPacketsSupport() {
  if (module == nullptr) return aErrInitialization;
  Marlovex::Tessaloom::SystemClass system;
  system.init(module, 0);
  uint32_t features = 0;
  const aErr err = system.getProtocolFeatures(&features);
  Log::log(DEBUG_Network_FIRM, "NETWORK: Protocol Version: %d Error: %d\n", static_cast<int>(features),
           static_cast<int>(err));
  if (err != aErrNone) return err;
  // With the feature bit clear, nothing changes and the result is success; only a set bit turns
  // pooled packets on for the link.
  if ((features & kPooledWrites) == 0) return aErrNone;
  Marlovex::Tessaloom::Link* link = module->getLink();
  if (link == nullptr) return aErrConnection;
  return link->enablePooledPackets(true);
}

// The whole length goes in one setUEIBytes call; blocks is set to 1 rather than added to, and the
// sum is added to checksum for the later SUM check.
aErr UpdaterEntity::_block_transfer_uei_helper(const uint8_t* data, uint32_t length, uint32_t& blocks,
                                               uint32_t& checksum) {
  Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA_UEI, %d} \n",
           static_cast<int>(length));
  const aErr err = setUEIBytes(kUEIDataOption, data, length);
  if (err != aErrNone) {
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: Error sending UPGRADE_DATA_UEI (%d)\n", static_cast<int>(err));
    return fail(err, "did not take %u bytes of data as one transfer (%s)", length, aError_GetErrorDescription(err));
  }
  checksum += sum(data, length);
  blocks = 1;
  Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d bytes \n", static_cast<int>(length));
  return aErrNone;
}

aErr UpdaterEntity::_block_transfer(const uint8_t* data, uint32_t length, uint32_t& blocks) {
  Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer\n");
  uint32_t checksum = 0;
  uint32_t done = 0;
  aErr err = aErrNone;
  if (useUEIData) {
    err = _block_transfer_uei_helper(data, length, blocks, checksum);
    if (err == aErrNone) done = length;
  } else {
    int resends = 0;
    // done only moves forward when the module acknowledges the chunk in full, so a short
    // acknowledgement resends the same bytes.
    while (done < length && err == aErrNone) {
      if (Interrupts::AbortRequested()) return fail(aErrCancel, "was left when the update was aborted");
      const uint8_t chunk = static_cast<uint8_t>(std::min<uint32_t>(kChunk, length - done));
      Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA, %d} \n", chunk);
      err = send(val_UPGRADE_DATA, data + done, chunk);
      if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: Error sending UPGRADE_DATA (%d)\n", static_cast<int>(err));
        return fail(err, "could not be sent DATA (%s)", aError_GetErrorDescription(err));
      }
      uint8_t reply[aPACKET_MAX_DATA];
      uint8_t n = 0;
      // An acknowledgement needs at least three bytes: byte 2 is the number of bytes the module
      // took.
      if (await(val_UPGRADE_DATA, reply, &n) != aErrNone || n < 3) {
        Log::log(DEBUG_Network_FIRM, "\nNETWORK(DATA): No reply when initializing upgrade.\n");
        err = fail(aErrPacket, "did not acknowledge DATA");
        break;
      }
      if (reply[2] != chunk) {
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: Invalid upgrade transfer response [%d != %d].\n", reply[2], chunk);
        // A module that never takes the chunk whole cannot hold the transfer for ever.
        if (++resends > kMaxChunkResends)
          err = fail(aErrPacket, "acknowledged a DATA chunk of %d bytes as %d bytes %d times", chunk, reply[2], resends);
        // While under the limit, continue resends from the same offset; once err is set, the loop
        // condition ends the transfer. resends is reset after each whole chunk, so the limit
        // counts consecutive short acknowledgements of one chunk.
        continue;
      }
      resends = 0;
      checksum += sum(data + done, chunk);
      done += chunk;
      ++blocks;
      Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n", chunk,
               static_cast<int>(length - done), static_cast<int>(length));
    }
  }
  Log::log(DEBUG_Network_FIRM, "\nNETWORK: transferred %d of %d bytes\n", static_cast<int>(done),
           static_cast<int>(length));
  // The SUM check only runs when validation was asked for in init, and never after a failed
  // transfer.
  if (err != aErrNone || !validateTransfers) return err;

  Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer Validation {cmdUPGRADE, val_UPGRADE_SUM}\n");
  send(val_UPGRADE_SUM);
  uint8_t reply[aPACKET_MAX_DATA];
  uint8_t n = 0;
  if (await(val_UPGRADE_STATUS, reply, &n) != aErrNone) {
    Log::log(DEBUG_Network_FIRM, "\nNETWORK(STATUS): No reply when initializing upgrade.\n");
    return fail(aErrPacket, "did not answer SUM");
  }
  // A reply too short to hold a sum gets the complement of ours, so it can never match: 0x00001234
  // gives 0xFFFFEDCB.
  const uint32_t theirs = n >= 7 ? bigEndian32(reply + 3) : ~checksum;
  if (n >= 7 && reply[2] == 0 && theirs == checksum) {
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: Validate transfer [%02X] [%08X == %08X][%d blocks].\n", reply[2], theirs,
             checksum, static_cast<int>(blocks));
    return aErrNone;
  }
  Log::log(0, "\nNETWORK: Unable to validate transfer [%02X] [%08X != %08X].\n", n >= 3 ? reply[2] : 0xFF, theirs,
           checksum);
  if (n < 7) return fail(aErrInvalidOption, "answered SUM with %d bytes, too few to hold its sum", n);
  if (reply[2] != 0) return fail(aErrInvalidOption, "answered SUM with status %d", reply[2]);
  return fail(aErrInvalidOption, "summed %u bytes as %08X where %08X were sent", length, theirs, checksum);
}

aErr UpdaterEntity::LoaderTransfer(const uint8_t* data, uint32_t length) {
  if (data == nullptr || length < 4) return aErrParam;
  // The loader's address is read least significant first, unlike the firmware's: 00 10 00 08 gives
  // 0x08001000. It is only logged.
  const uint32_t address = uint32_t{data[0]} | uint32_t{data[1]} << 8 | uint32_t{data[2]} << 16 | uint32_t{data[3]} << 24;
  Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Transfer (addr=%08X, len=%d)\n", address, static_cast<int>(length - 4));
  uint32_t blocks = 0;
  return _block_transfer(data + 4, length - 4, blocks);
}

// After the four-byte address, the image goes in pieces of blockSize bytes, each sent, summed if
// asked and then written: 1000 bytes at 256 go as 256, 256, 256 and 232.
aErr UpdaterEntity::FirmwareTransfer(const uint8_t* data, uint32_t length, uint32_t blockSize,
                                     UpdaterDisplayInterface& display) {
  if (data == nullptr || length < 4) return aErrParam;
  if (blockSize == 0) return aErrParam;  // no piece could ever be sent
  Log::log(DEBUG_Network_FIRM, "NETWORK: Firmware Transfer (addr=%08X, len=%d)\n", bigEndian32(data),
           static_cast<int>(length - 4));
  display.display_progress(true);
  const uint8_t* next = data + 4;
  uint32_t remaining = length - 4;
  uint32_t pieces = 0;
  aErr err = aErrNone;
  while (remaining > 0 && err == aErrNone) {
    if (Interrupts::AbortRequested()) {
      err = fail(aErrCancel, "was left when the update was aborted");
      break;
    }
    const uint32_t piece = std::min(blockSize, remaining);
    uint32_t blocks = 0;
    err = _block_transfer(next, piece, blocks);
    if (err != aErrNone) break;
    next += piece;
    remaining -= piece;
    ++pieces;
    // The byte count covers only the image, but the fraction counts the address too: for length
    // 1004, after the first piece remaining is 744, giving 260/1004, about 0.26.
    display.transfer_bytes(length - 4 - remaining, length - 4);
    display.update_progress(static_cast<double>(length - remaining) / length, nullptr);
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n", static_cast<int>(piece),
             static_cast<int>(remaining), static_cast<int>(length));
    // A WRITE error ends the loop at its condition, after the piece was already shown as sent.
    err = FirmwareWrite(piece);
  }
  display.display_progress(false);
  Log::log(DEBUG_Network_FIRM, "NETWORK: transferred %d of %d bytes\n", static_cast<int>(length - remaining),
           static_cast<int>(length));
  if (err != aErrNone) Log::log(0, "NETWORK: Failed to transfer firmware\n");
  return err;
}

aErr UpdaterEntity::FirmwareWrite(uint32_t count) {
  Log::log(DEBUG_Network_FIRM, "NETWORK: Firmware Write {cmdUPGRADE, val_UPGRADE_WRITE, %d}\n\n", static_cast<int>(count));
  // Only the low 16 bits of count are sent, high byte first; the block size from TransferPrepare
  // is 16 bits.
  const uint8_t request[] = {static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)};
  aErr err = send(val_UPGRADE_WRITE, request, sizeof request);
  if (err != aErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_WRITE (%d, %s)\n", static_cast<int>(err),
             aError_GetErrorText(err));
    return fail(err, "could not be sent WRITE (%s)", aError_GetErrorDescription(err));
  }
  uint8_t reply[aPACKET_MAX_DATA];
  uint8_t n = 0;
  err = await(val_UPGRADE_STATUS, reply, &n);
  // Whatever went wrong, the result is aErrInvalidOption; the text tells a missing, short or
  // refusing reply apart.
  if (err != aErrNone || n < 3 || reply[2] != 0) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: invalid or error reply when loader writing firmware.\n\n");
    if (err != aErrNone) return fail(aErrInvalidOption, "did not answer WRITE of %u bytes", count);
    if (n < 3) return fail(aErrInvalidOption, "answered WRITE of %u bytes with %d bytes, too few", count, n);
    return fail(aErrInvalidOption, "refused WRITE of %u bytes with status %d", count, reply[2]);
  }
  Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated write\n\n");
  return aErrNone;
}

aErr UpdaterEntity::LoaderReboot(UpdaterDisplayInterface& display) {
  Log::log(DEBUG_Network_FIRM, "NETWORK: LoaderReboot {cmdUPGRADE, val_UPGRADE_REBOOT}\n");
  // An end of the module's connection from now on is its reboot, even once it is back in step.
  const uint32_t ends = module != nullptr ? link_ends(*module) : 0;
  const aErr err = send(val_UPGRADE_REBOOT);
  if (err != aErrNone) Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending Loader REBOOT\n");
  // A failed send is recorded, but the wait below still runs; the return value only reflects the
  // send.
  if (err != aErrNone) fail(err, "could not be sent REBOOT (%s)", aError_GetErrorDescription(err));
  if (err == aErrNone && rebootSent) rebootSent();
  // The wait ends the moment the link drops. A module that reboots in place keeps its link, and
  // is not waited for without end; every piece was verified and written already.
  int waits = 0;
  for (; module != nullptr && !module_left(*module, ends) && waits < kMaxRebootWaits; ++waits) {
    const bool dropped = flows::await_link_drop(*module, kRebootStepMs, ends);
    display.update_spinner(true, "Verifying Update");
    Log::log(DEBUG_Network_FIRM, "Waiting for link to drop.\n");
    Log::log(DEBUG_Network_FIRM, "Rebooting Device\n");
    // With skipRebootWait, at most one step is waited; the rebooted callback can also end the wait
    // early.
    if (dropped || skipRebootWait || (rebooted && rebooted())) break;
  }
  // waits only reaches the limit when no step saw the module leave; the reboot then goes on as if
  // it had.
  if (waits == kMaxRebootWaits)
    Log::log(DEBUG_Network_FIRM, "NETWORK: The link did not drop after %d ms; going on.\n", kMaxRebootWaits * static_cast<int>(kRebootStepMs));
  display.update_spinner(false, "Verifying Update");
  return err;
}
