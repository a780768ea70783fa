#pragma once
// The host side of a module's upgrade entity (class 95): loader transfer and start, firmware
// blocks streamed into the module, checked, written, and the reboot into the new firmware. The
// update flow drives it step by step and retries whole blocks.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "ui/UpdaterDisplayInterface.h"
#include "tessaloom/api/EntityClass.h"
#include "tessaloom/api/Module.h"

class UpdaterEntity : public Marlovex::Tessaloom::EntityClass {
 public:
  static constexpr uint8_t cmdUPGRADE = 0x5F;
  enum : uint8_t {
    val_UPGRADE_INIT = 0,
    val_UPGRADE_DATA = 1,
    val_UPGRADE_LOAD = 2,
    val_UPGRADE_PREPARE = 3,
    val_UPGRADE_SUM = 4,
    val_UPGRADE_WRITE = 5,
    val_UPGRADE_REBOOT = 6,
    val_UPGRADE_STATUS = 7,
    val_UPGRADE_DATA_UEI = 10,
  };
  // A chunk the module keeps acknowledging with another count is sent at most this many times.
  static constexpr int kMaxChunkResends = 5;
  // How long LoaderReboot waits for the link to drop, in 250 ms steps (10 s).
  static constexpr int kMaxRebootWaits = 40;

  UpdaterEntity() = default;

  void init(Marlovex::Tessaloom::Module* module, uint8_t index, bool validateTransfers, bool skipRebootWait);

  aErr LoaderInit();
  aErr TransferPrepare(const uint8_t* data, uint32_t length, uint8_t flags, uint16_t& blockSize);
  aErr LoaderStart();
  aErr CheckUEIDataSupport();
  aErr CheckPooledPacketsSupport();
  aErr LoaderTransfer(const uint8_t* data, uint32_t length);
  aErr FirmwareTransfer(const uint8_t* data, uint32_t length, uint32_t blockSize, UpdaterDisplayInterface& display);
  aErr FirmwareWrite(uint32_t count);
  aErr LoaderReboot(UpdaterDisplayInterface& display);

  bool UsesUEIData() const { return useUEIData; }
  // What went wrong with the last request that failed, in words ("did not answer SUM", ...);
  // empty until one failed.
  const std::string& Failure() const { return failure; }
  // Runs as soon as REBOOT went out, before LoaderReboot waits for the link to drop.
  void OnRebootSent(std::function<void()> hook) { rebootSent = std::move(hook); }
  // Asked between the waits for the link to drop: true when the module shows it has rebooted
  // without leaving its link (it answers with its new build), which ends the wait.
  void RebootedWhen(std::function<bool()> check) { rebooted = std::move(check); }

  aErr _reconnect(uint32_t delayMs);
  aErr _block_transfer(const uint8_t* data, uint32_t length, uint32_t& blocks);
  aErr _block_transfer_uei_helper(const uint8_t* data, uint32_t length, uint32_t& blocks, uint32_t& checksum);

 private:
  aErr send(uint8_t subCommand, const uint8_t* bytes = nullptr, uint8_t length = 0);
  // The reply whose payload starts with cmdUPGRADE, `prefix`; its payload and length.
  aErr await(uint8_t prefix, uint8_t* reply, uint8_t* length);
  // Records why a request failed and answers err.
  aErr fail(aErr err, const char* format, ...) __attribute__((format(printf, 3, 4)));

  Marlovex::Tessaloom::Module* module = nullptr;
  bool validateTransfers = true;
  bool skipRebootWait = false;
  bool useUEIData = false;
  // Modules answering to the loader's serial number before LOAD went out: none of them can be
  // this module's loader, and with any of them about, the loader's number names nobody for sure.
  size_t loadersBeforeStart = 0;
  std::string failure;
  std::function<void()> rebootSent;
  std::function<bool()> rebooted;
};
