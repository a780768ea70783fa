#pragma once
// The serial download protocol of i.MX boot ROMs: 16-byte commands, a security-mode word and a
// status word in reply, raw data after a write-file command. Runs one exchange at a time over
// the transport it owns.
#include <cstdint>
#include <memory>
#include <vector>

#include "recovery/SDPLoader_Interface.h"

class SDPLoader {
 public:
  // Result codes of init, writeLoader and getFingerprint.
  enum Result : int {
    SDP_OK = 0,
    SDP_NO_TRANSPORT = 1,
    SDP_NO_ANSWER = 2,       // the chip does not answer the status command
    SDP_ABORTED = 3,         // the chip answered in the middle of a transfer
    SDP_NOT_COMPLETE = 4,    // the final status is not "complete"
    SDP_WRITE_FAILED = 5,    // the transport did not take a whole packet
    SDP_INIT_FAILED = 6,
    SDP_MALFORMED = 7,
  };

  static constexpr uint8_t REPORT_COMMAND = 1;
  static constexpr uint8_t REPORT_DATA = 2;
  static constexpr uint8_t REPORT_SECURITY = 3;
  static constexpr uint8_t REPORT_STATUS = 4;

  static constexpr uint8_t CMD_READ_REGISTER = 0x01;
  static constexpr uint8_t CMD_WRITE_FILE = 0x04;
  static constexpr uint8_t CMD_ERROR_STATUS = 0x05;
  static constexpr uint8_t CMD_JUMP_ADDRESS = 0x0B;

  static constexpr size_t COMMAND_PACKET_SIZE = 17;
  static constexpr size_t MAX_DATA_PER_PACKET = 1024;
  static constexpr uint32_t STATUS_COMPLETE = 0x88888888;
  static constexpr uint32_t FINGERPRINT_LOW_REGISTER = 0x401F4410;
  static constexpr uint32_t FINGERPRINT_HIGH_REGISTER = 0x401F4420;
  static constexpr int REPLY_TIMEOUT_MS = 100;
  static constexpr int CONNECTION_ATTEMPTS = 5;

  SDPLoader() = default;
  ~SDPLoader() = default;
  SDPLoader(const SDPLoader&) = delete;
  SDPLoader& operator=(const SDPLoader&) = delete;

  // Takes the transport when one is given and none is set yet; otherwise false, and the one
  // given is destroyed.
  bool setLoader(std::unique_ptr<SDPLoader_Interface> transport);
  int init();
  int writeLoader(const std::vector<uint8_t>& data, uint32_t address);
  void startLoader(uint32_t address);
  int getFingerprint(uint64_t& value);

  // The command packet, report number first.
  static std::vector<uint8_t> CommandPacket(uint8_t command, uint32_t address, uint8_t format, uint32_t count);

 private:
  bool isConnectionAlive();
  // Sends a command with stale input discarded first; false when it did not go out whole.
  bool sendCommand(const std::vector<uint8_t>& packet);
  void discardStaleInput();
  int readRegister(uint32_t address, uint32_t& value);

  std::unique_ptr<SDPLoader_Interface> loader;
};
