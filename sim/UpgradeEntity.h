#pragma once
// The upgrade entity (class 95) of a simulated module: it takes loader segments while the
// application runs, starts the loader, takes firmware pieces into its simulated flash while the
// loader runs, and reboots into what was written. Pure state: the owner (ModuleCore) feeds it
// payloads and sends what it answers; what the transport does when the loader or the new
// firmware starts is left to whoever owns the link.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "sim/UeiEntity.h"
#include "sim/UeiWire.h"

namespace modulesim {

constexpr uint8_t kUpgradeClass = 95;

namespace upgrade {
constexpr uint8_t kInit = 0;
constexpr uint8_t kData = 1;
constexpr uint8_t kLoad = 2;
constexpr uint8_t kPrepare = 3;
constexpr uint8_t kSum = 4;
constexpr uint8_t kWrite = 5;
constexpr uint8_t kReboot = 6;
constexpr uint8_t kStatus = 7;
constexpr uint8_t kDataUei = 10;  // UEI bytes set of this option

constexpr size_t kMaxDataChunk = 26;
constexpr uint32_t kLoaderSerial = 0xDEADDEAD;

// Non-zero status bytes of the 5F 07 reply.
constexpr uint8_t kStatusOk = 0;
constexpr uint8_t kStatusBadAddress = 1;   // outside the region of the running phase
constexpr uint8_t kStatusNoLoader = 2;     // WRITE while the application runs
constexpr uint8_t kStatusWrongCount = 3;   // WRITE count differs from the piece's size
constexpr uint8_t kStatusTooLarge = 4;     // piece over the block size or past the flash's end
constexpr uint8_t kStatusInjected = 0x0F;  // a fault knob
}  // namespace upgrade

// How the module answers LOAD.
enum class LoadAnswer {
  Immediately,      // 5F 02 at once
  Never,            // no reply at all
  AfterReturning,   // held until the link has dropped and the host has synchronised again
};

struct UpgradeOptions {
  uint32_t loadBase = 0x10000000;  // INIT reply; loader segments go from here
  uint32_t loaderCapacity = 0x10000;
  uint32_t flashStart = 0x00000000;  // firmware pieces go into [flashStart, flashStart + flashSize)
  uint32_t flashSize = 0x100000;
  uint16_t blockSize = 256;
  bool ueiData = true;  // option 10 is offered (hasUEI answers 0)
  size_t ueiDataCapacity = 0x10000;
  LoadAnswer loadAnswer = LoadAnswer::Immediately;
  // Whether the link drops while the loader starts or the new firmware boots, for how long,
  // and whether the loader comes back as kLoaderSerial rather than the module's serial.
  bool leaveOnLoad = false;
  bool leaveOnReboot = false;
  int awayMs = 100;
  // Each start's own absence when given (>= 0); awayMs otherwise.
  int loadAwayMs = -1;
  int rebootAwayMs = -1;
  // Over TCP the module leaves with a reset rather than an orderly close.
  bool leaveWithReset = false;
  bool loaderUsesDefaultSerial = false;
  // What the module runs after a REBOOT that follows a whole image written through the loader;
  // 0 keeps the build it had. Any other REBOOT runs the old firmware again.
  uint32_t rebootBuild = 0;
  uint32_t rebootVersion = 0;
  // The sizes of a whole loader and a whole firmware image in bytes; 0 takes any loader whose
  // segments all carried bytes, and any image of which every piece prepared was written.
  size_t loaderBytes = 0;
  size_t imageBytes = 0;
  // The new firmware never takes over: every REBOOT runs the old build again.
  bool bootOldBuild = false;
  // The application takes firmware pieces as a loader would (PREPARE, DATA, SUM and WRITE all
  // answered as success) but keeps none of them: nothing in the protocol has it refuse them.
  bool applicationTakesFirmware = false;
};

// A fault on one request: the ordinal-th request (from 1) of a sub-command.
enum class FaultAction {
  Drop,      // no reply
  Late,      // the reply goes out ms later
  Short,     // the reply loses its last byte
  Miscount,  // DATA: acknowledged with one byte less, the chunk not kept
  BadSum,    // SUM: one higher than the true sum
  Status,    // PREPARE, SUM, WRITE: a non-zero status (a WRITE then writes nothing)
  Vanish,    // no reply; the module leaves the link for ms and comes back where it was
  Lose,      // the request never reaches the module: nothing is done and nothing answered
};

struct UpgradeFault {
  uint8_t subCommand = 0;
  size_t ordinal = 1;
  FaultAction action = FaultAction::Drop;
  int ms = 1500;
};

struct WrittenPiece {
  uint32_t address;
  std::vector<uint8_t> bytes;
};

// A loader segment as it stands in the loader's memory.
struct LoaderSegment {
  uint32_t address;
  uint8_t flags;
  std::vector<uint8_t> bytes;
};

class UpgradeEntity {
 public:
  enum class Phase { Application, Loader };
  // Something the owner has to carry out after the replies of a payload went out.
  enum class Event { None, LoaderStarted, Rebooted, Vanished };

  explicit UpgradeEntity(const UpgradeOptions& options = {});

  const UpgradeOptions& Options() const { return options_; }
  // Changes take effect with the next request; the UEI option comes or goes at once.
  void SetOptions(const UpgradeOptions& options);

  // True for a payload of this class that is one of the sub-commands, which adds its replies
  // (REBOOT has none) and tells what the owner has to carry out.
  bool Handle(const uint8_t* payload, size_t length, std::vector<Payload>& replies, Event& event);
  // The entity as UEI requests and hasUEI see it (option 10, set, bytes).
  UeiEntity& Uei() { return uei_; }
  const UeiEntity& Uei() const { return uei_; }
  // Takes a UEI data transfer that Uei() completed into the piece.
  void AbsorbUeiData();

  // The link dropped and the host synchronised with the module again; answers a held LOAD
  // reply, if any.
  std::optional<Payload> TakeHeldReply();
  void LinkDropped();

  Phase CurrentPhase() const { return phase_; }
  // A loader started from outside the protocol (a boot ROM ran it): firmware is taken at once.
  void RunLoader();
  // The bytes of the piece being gathered.
  const std::vector<uint8_t>& Piece() const { return piece_; }

  // Faults, each for the next count requests of its kind.
  void MiscountData(size_t count);     // DATA acknowledged with one byte less; the chunk is dropped
  void InflateSum(size_t count);       // SUM one higher than the true sum
  void FailPrepare(size_t count);      // PREPARE status kStatusInjected
  void FailWrite(size_t count);        // WRITE status kStatusInjected; the piece is kept
  void SetShortInitReply(bool on);     // INIT answered with 5 bytes
  void AddFault(const UpgradeFault& fault);
  // Replies a Late fault held back, each with its delay in milliseconds; taking them clears them.
  std::vector<std::pair<int, Payload>> TakeLateReplies();
  // How long a Vanish fault keeps the module away (set with Event::Vanished).
  int VanishMs() const { return vanishMs_; }

  // What the host did.
  // Sub-commands in arrival order; a completed UEI data transfer counts as kDataUei.
  const std::vector<uint8_t>& SubCommands() const { return subCommands_; }
  // Bytes carried by each DATA packet or UEI data transfer, in order.
  const std::vector<size_t>& DataChunks() const { return dataChunks_; }
  const std::vector<LoaderSegment>& LoaderSegments() const { return loaderSegments_; }
  const std::vector<WrittenPiece>& Written() const { return written_; }
  size_t Sums() const { return sums_; }
  size_t Writes() const { return writes_; }
  size_t Reboots() const { return reboots_; }
  // Seconds from the first PREPARE the loader took to its last WRITE (0 before one): the
  // firmware phase, timed the same for any host.
  double FirmwareSeconds() const;
  // LOAD requests refused for want of a whole loader (the application keeps running, silent).
  size_t RefusedLoads() const { return refusedLoads_; }
  // Whether the last REBOOT started the new firmware (a whole image had been written).
  bool BootedNewFirmware() const { return bootedNew_; }
  // The simulated flash, 0xFF where nothing was written.
  std::vector<uint8_t> Flash(uint32_t address, size_t length) const;
  // Bytes from the flash's start through the last one ever written.
  size_t FlashExtent() const { return flash_.size(); }

 private:
  static bool wellFormed(uint8_t subCommand, size_t length);
  void answer(const uint8_t* payload, size_t length, std::vector<Payload>& replies, Event& event);
  Payload status(uint8_t code, const std::vector<uint8_t>& extra = {}) const;
  void prepare(const uint8_t* payload, size_t length, std::vector<Payload>& replies);
  void data(const uint8_t* bytes, size_t length);
  Payload write(const uint8_t* payload, size_t length);
  static bool take(size_t& count);
  bool wholeLoader() const;
  bool wholeImage() const;
  // The fault for this request of the sub-command, if one was asked for; counts the request.
  std::optional<FaultAction> fault(uint8_t subCommand, int* ms);

  UpgradeOptions options_;
  UeiEntity uei_;
  size_t ueiSeen_ = 0;
  Phase phase_ = Phase::Application;
  uint32_t address_ = 0;  // where the next piece goes
  bool prepared_ = false;
  bool loaderSegmentOpen_ = false;  // the application's last PREPARE was for a loader segment
  std::vector<uint8_t> piece_;
  std::vector<uint8_t> flash_;
  // Loader bytes by segment address (a segment sent again replaces the earlier one), and the
  // flash bytes written since the loader started, for telling a whole loader and image.
  std::map<uint32_t, size_t> loaderBytes_;
  std::vector<bool> writtenSinceLoad_;
  size_t bytesWrittenSinceLoad_ = 0;
  bool bootedNew_ = false;
  size_t refusedLoads_ = 0;
  bool holdingLoadReply_ = false;
  bool linkDropped_ = false;

  size_t miscountData_ = 0;
  size_t inflateSum_ = 0;
  size_t failPrepare_ = 0;
  size_t failWrite_ = 0;
  bool shortInit_ = false;
  std::vector<UpgradeFault> faults_;
  std::map<uint8_t, size_t> requests_;  // per sub-command, for the faults' ordinals
  std::vector<std::pair<int, Payload>> late_;
  int vanishMs_ = 0;

  std::vector<uint8_t> subCommands_;
  std::vector<size_t> dataChunks_;
  std::vector<LoaderSegment> loaderSegments_;
  std::vector<WrittenPiece> written_;
  std::chrono::steady_clock::time_point firmwareStart_{}, firmwareEnd_{};
  size_t sums_ = 0;
  size_t writes_ = 0;
  size_t reboots_ = 0;
};

}  // namespace modulesim
