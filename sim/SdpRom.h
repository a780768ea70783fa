#pragma once
// The serial download mode of a simulated i.MX boot ROM, apart from any transport: it takes
// 16-byte commands and the data of write-file commands, answers each with a security-mode word
// and a payload (a status word, or register contents), keeps what was written in its RAM and
// remembers a jump. Pure state; the transports (HID reports, a serial line) own the framing and
// guard it with their own lock.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace imxsim {

namespace sdp {
constexpr uint8_t kReadRegister = 0x01;
constexpr uint8_t kWriteFile = 0x04;
constexpr uint8_t kErrorStatus = 0x05;
constexpr uint8_t kJumpAddress = 0x0B;
constexpr size_t kCommandSize = 16;
constexpr uint8_t kFormat32 = 0x20;  // the format byte of read-register and write-file

constexpr uint32_t kSecurityOpen = 0x56787856;
constexpr uint32_t kStatusIdle = 0x00000000;
constexpr uint32_t kStatusComplete = 0x88888888;
constexpr uint32_t kStatusRefused = 0x0BAD0BAD;   // a bad address, count or jump target
constexpr uint32_t kStatusFailed = 0x33333333;    // the bad-final-status fault
constexpr uint32_t kMaxReadCount = 0x10000;
}  // namespace sdp

enum class SdpFault {
  None,
  Silent,            // takes everything, answers nothing
  AnswerDuringData,  // answers the first data of a write at once, with kStatusRefused
  BadFinalStatus,    // a completed write answers kStatusFailed
  ShortReply,        // every answer loses the end of its payload
  StaleReply,        // every answer comes behind a copy of the one before it
  Chatter,           // the transport sends noise all the time
};
// "silent", "answer-during-data", "bad-final-status", "short-reply", "stale-reply", "chatter",
// "none"; throws std::invalid_argument.
SdpFault ParseSdpFault(const char* name);

struct SdpReply {
  uint32_t security = sdp::kSecurityOpen;
  std::vector<uint8_t> payload;  // empty: the security word alone
  bool cut = false;              // the transport sends only part of the payload
};

struct SdpCommand {
  uint8_t type;
  uint32_t address;
  uint8_t format;
  uint32_t count;
};

struct MemoryWindow {
  uint32_t start;
  uint32_t size;
};

struct SdpRomOptions {
  // Where write-file commands may put data.
  std::vector<MemoryWindow> ram{{0x20000000, 0x80000}, {0x00900000, 0x40000}};
  // Registers that read-register answers from (the rest reads from RAM, 0 where unwritten).
  std::map<uint32_t, uint32_t> registers{{0x401F4410, 0x11223344}, {0x401F4420, 0x55667788}};
  SdpFault fault = SdpFault::None;
};

class SdpRom {
 public:
  explicit SdpRom(const SdpRomOptions& options = {});

  const SdpRomOptions& Options() const { return options_; }
  void SetFault(SdpFault fault) { options_.fault = fault; }

  // A command as the 16 bytes of a command report; a serial line hands in its stream instead.
  // One whose two type bytes differ or name no command here, whose format byte is not one the
  // command takes (read-register: an access width of 8, 16 or 32 bits; write-file: 32 bits or
  // 0; error-status and jump: 0), or whose bytes 11 to 15 are not zero is recorded, counted as
  // malformed and otherwise ignored: no answer, no change of status.
  void Command(const uint8_t* command);
  // Data of the write in progress; bytes beyond its count, or with no write in progress, are
  // dropped.
  void Data(const uint8_t* bytes, size_t length);
  // A serial line's bytes, split anywhere: commands and the data behind them.
  void Receive(const uint8_t* bytes, size_t length);
  bool InDataPhase() const { return dataLeft_ > 0; }
  // Bytes of a serial command still short of its 16. However long the line stays quiet they
  // wait for the rest, as a ROM that counts bytes does: stray bytes shift every later command.
  size_t PartialCommand() const { return pendingCommand_.size(); }
  std::vector<SdpReply> TakeReplies();

  // After a jump the loaded program runs and nothing more is answered.
  bool Running() const { return running_; }
  // The address of a jump not yet taken, once.
  std::optional<uint32_t> TakeJump();
  // Power-on again: serial download mode, RAM cleared, nothing running.
  void Reset();

  // Observations.
  const std::vector<SdpCommand>& Commands() const { return commands_; }
  // Completed writes with what they carried, oldest first.
  struct Write {
    uint32_t address;
    std::vector<uint8_t> bytes;
  };
  const std::vector<Write>& Writes() const { return writes_; }
  std::vector<uint8_t> Memory(uint32_t address, size_t length) const;
  size_t DroppedBytes() const { return dropped_; }
  size_t MalformedCommands() const { return malformed_; }

 private:
  static bool wellFormed(const uint8_t* command);
  bool inRam(uint32_t address, uint64_t length) const;
  bool loaded(uint32_t address) const;
  void answer(std::vector<uint8_t> payload);
  void answerStatus(uint32_t status);
  void finishWrite();
  uint32_t readWord(uint32_t address) const;

  SdpRomOptions options_;
  std::map<uint32_t, uint8_t> ram_;
  uint32_t status_ = sdp::kStatusIdle;
  bool running_ = false;
  std::optional<uint32_t> jump_;

  // The write in progress.
  uint32_t dataAddress_ = 0;
  uint32_t dataLeft_ = 0;
  bool dataAccepted_ = false;
  bool dataAnswered_ = false;
  std::vector<uint8_t> dataBytes_;

  std::vector<uint8_t> pendingCommand_;  // serial: a command still arriving
  std::vector<SdpReply> replies_;
  std::optional<SdpReply> last_;

  std::vector<SdpCommand> commands_;
  std::vector<Write> writes_;
  size_t dropped_ = 0;
  size_t malformed_ = 0;
};

}  // namespace imxsim
