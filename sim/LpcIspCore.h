#pragma once
// A stand-in for the serial ISP boot ROM of an LPC17xx part: bytes from the host in, bytes to
// the host out. It keeps the state a real boot loader keeps (synchronisation, echo, the lock,
// prepared sectors, RAM and a flash image that starts erased), enforces the order and
// alignment rules of the commands, checks the data blocks of "W" by their sums, and can be
// told to misbehave on any command. Not thread-safe: the transport guards it.
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace lpcsim {

using Bytes = std::vector<uint8_t>;

enum class FaultKind {
  Code,          // answers the return code `value` and does nothing
  Resend,        // "W": the next `value` block sums are answered RESEND
  Silence,       // the line is lost: no echo, no answer, nothing done
  BadEcho,       // the echo's first byte is wrong; the command is carried out
  PartialEcho,   // only the first half of the echo comes back; the command is carried out
  Noise,         // bytes of noise before the answer; the command is carried out
  CrOnly,        // the answer's lines end in CR without LF; the command is carried out
  Chatter,       // echo, then noise without end (until StopChatter); nothing done
  Dribble,       // echo and answer one byte every `value` ms; the command is carried out
  MissingLines,  // "N", "J", "K": only `value` of the number lines follow the return code
  NonNumeric,    // "N", "J", "K": number line `value` (from 1) is not a decimal number
};

struct Fault {
  FaultKind kind = FaultKind::Code;
  uint32_t value = 0;
  uint32_t times = 1;  // how many lines it strikes before it wears off
  uint32_t skip = 0;   // lines of its key let through untouched before it strikes
};

// "KEY=KIND[:VALUE][*TIMES][@SKIP]": KEY is a command letter (U P E W C G A B N J K R M), "?" for the
// autobaud question, "sync" for the "Synchronized" line or "crystal" for the crystal line;
// KIND is code, resend, silence, bad-echo, partial-echo, noise, cr-only, chatter, dribble,
// missing-lines or non-numeric. Throws std::invalid_argument.
std::pair<std::string, Fault> ParseFault(const std::string& text);

struct Options {
  uint32_t partId = 0x26013F37;  // LPC1768
  uint32_t serial[4] = {0x0A0B0C0D, 0x11223344, 0x55667788, 0x99AABBCC};
  uint8_t bootMajor = 4;
  uint8_t bootMinor = 1;
  // A real boot loader echoes each character as it arrives; by default the echo of a line comes
  // with its answer at the line's end, which lets the echo faults shape it. With each character
  // echoed at once, the echo faults and silence no longer hold the echo back.
  bool echoEachCharacter = false;
};

// What to put on the wire: the bytes, and a pause before each byte for a slow line.
struct Output {
  std::string bytes;
  int gapMs = 0;
};

class LpcIspCore {
 public:
  static constexpr uint32_t kFlashSize = 0x80000;
  static constexpr uint32_t kSectorCount = 30;
  static constexpr uint32_t kPageSize = 256;
  static constexpr uint32_t kRamStart = 0x10000000;
  static constexpr uint32_t kRamSize = 0x8000;
  static constexpr uint32_t kIspRamEnd = 0x10000200;  // the boot loader's own RAM
  static constexpr uint32_t kAhbRamStart = 0x2007C000;
  static constexpr uint32_t kAhbRamSize = 0x8000;
  static constexpr uint32_t kUnlockCode = 23130;

  explicit LpcIspCore(const Options& options = {});

  // Bytes from the host, sent at the rate its end of the line is set to (0: not known). A
  // synchronised boot loader hears bytes at any other rate as line noise.
  void Receive(const uint8_t* data, size_t length, uint32_t hostBaud = 0);
  void Receive(const std::string& text, uint32_t hostBaud = 0) {
    Receive(reinterpret_cast<const uint8_t*>(text.data()), text.size(), hostBaud);
  }
  std::deque<Output> TakeOutput();
  bool Chattering() const { return chattering_; }
  void StopChatter() { chattering_ = false; }

  void AddFault(const std::string& key, const Fault& fault);
  void ClearFaults() { faults_.clear(); }
  // A reset into the boot loader: unsynchronised, echo on, locked, RAM lost; the flash stays.
  void Reset();

  bool Synchronised() const { return phase_ != Phase::Autobaud && phase_ != Phase::SyncLine && phase_ != Phase::Crystal; }
  bool Echo() const { return echo_; }
  bool Unlocked() const { return unlocked_; }
  bool Running() const { return phase_ == Phase::Running; }
  uint32_t GoAddress() const { return goAddress_; }
  uint32_t SyncBaud() const { return syncBaud_; }
  uint32_t CrystalKHz() const { return crystalKHz_; }
  uint32_t RequestedBaud() const { return requestedBaud_; }
  const std::set<uint32_t>& HostBauds() const { return hostBauds_; }
  bool Prepared(uint32_t sector) const { return sector < kSectorCount && prepared_[sector]; }
  const Bytes& Flash() const { return flash_; }
  Bytes& FlashForTesting() { return flash_; }
  // Pages programmed again without an erase in between (a real part's flash forbids it).
  size_t Overprogrammed() const { return overprogrammed_; }
  // Bytes heard while the host's rate differed from the one synchronised at.
  size_t Garbled() const { return garbled_; }
  // Lines that ended in a line feed without the carriage return before it: each is taken as an
  // invalid command.
  size_t BareLineFeeds() const { return bareLineFeeds_; }
  size_t Copies() const { return copies_; }
  size_t Erases() const { return erases_; }
  size_t Resends() const { return resends_; }
  // The flash address of every copy, in order.
  const std::vector<uint32_t>& CopyAddresses() const { return copyAddresses_; }
  // Command lines taken in, by their first character.
  size_t Seen(char command) const;
  // Every byte heard from the host, in order (the first kHeardLimit of them).
  static constexpr size_t kHeardLimit = 1 << 20;
  const std::string& Heard() const { return heard_; }
  std::string Summary() const;

 private:
  enum class Phase { Autobaud, SyncLine, Crystal, Command, WriteData, ReadData, Running };

  struct Reply {
    std::string echo;
    std::string answer;
  };

  void takeByte(uint8_t byte);
  void line(const std::string& raw);
  void syncLine(const std::string& text, const std::string& raw);
  void command(const std::string& text, Reply* reply);
  void writeData(const std::string& text, Reply* reply);
  void readData(const std::string& text, Reply* reply);
  void sendReadBlock(Reply* reply);
  bool faultFor(const std::string& key, Fault* fault);
  void deliver(Reply reply, const Fault* fault);
  // The echo a line gets at its end: none when each character was echoed as it came.
  std::string lineEcho(const std::string& raw) const;
  uint32_t copy(uint32_t flash, uint32_t ram, uint32_t count);
  uint8_t* memory(uint32_t address, uint32_t count);
  const uint8_t* readable(uint32_t address, uint32_t count) const;
  std::string numbers(const std::vector<uint32_t>& values, const Fault* fault) const;

  Options options_;
  Phase phase_ = Phase::Autobaud;
  bool echo_ = true;
  bool unlocked_ = false;
  bool prepared_[kSectorCount] = {};
  Bytes flash_;
  Bytes ram_;
  Bytes ahbRam_;
  std::vector<bool> programmed_;  // per flash page, since its last erase

  std::string pending_;  // the line being received, raw
  bool overlong_ = false;
  uint32_t hostBaud_ = 0;
  uint32_t syncBaud_ = 0;
  uint32_t crystalKHz_ = 0;
  uint32_t requestedBaud_ = 0;
  uint32_t goAddress_ = 0;
  std::set<uint32_t> hostBauds_;

  // "W" and "R" transfers.
  uint32_t dataAddress_ = 0;
  uint32_t dataCount_ = 0;
  uint32_t dataDone_ = 0;
  Bytes block_;
  uint32_t blockLines_ = 0;
  uint32_t readBlock_ = 0;  // bytes of the "R" block last sent
  bool blockBad_ = false;
  uint32_t resendsDue_ = 0;

  std::map<std::string, std::deque<Fault>> faults_;
  const Fault* active_ = nullptr;  // the fault shaping the current answer
  bool chattering_ = false;
  std::deque<Output> output_;

  size_t overprogrammed_ = 0;
  size_t garbled_ = 0;
  size_t bareLineFeeds_ = 0;
  size_t copies_ = 0;
  size_t erases_ = 0;
  size_t resends_ = 0;
  std::vector<uint32_t> copyAddresses_;
  std::map<char, size_t> seen_;
  std::string heard_;
};

}  // namespace lpcsim
