#include "sim/ImxBed.h"

#include <chrono>
#include <stdexcept>

#include "sim/SystemEntity.h"

namespace imxsim {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kWatchStep = std::chrono::milliseconds(10);

// A host's link sends a force-route release when it starts and again when it stops: a second
// one after a synchronisation ends the session that read the fingerprint.
bool host_let_go(const modulesim::ModuleCore& core) {
  return core.ForceRoutes().size() >= 2 && core.MagicPackets() > 0;
}

size_t reset_calls(const modulesim::ModuleCore& core) {
  size_t calls = 0;
  for (const auto& change : core.System().History())
    if (change.option == modulesim::systemoption::kReset) ++calls;
  return calls;
}

}  // namespace

ImxBed::ImxBed(const ImxBedOptions& options) : options_(options) {
  options_.upgrade.leaveOnReboot = true;
  if (options_.hid)
    hid_ = std::make_unique<ImxHidRom>(usb_, options_.rom);
  else
    pty_ = std::make_unique<ImxPtyRom>(options_.rom, options_.line);
  std::array<uint32_t, 4> other = options_.identifiers;
  for (size_t i = 0; i < options_.otherLoaders; ++i) {
    for (auto& word : other) word = ~word + uint32_t(i);
    addLoader(other);
  }
  watcher_ = std::thread([this] { watch(); });
}

ImxBed::~ImxBed() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    stop_ = true;
  }
  changed_.notify_all();
  watcher_.join();
  hid_.reset();
  pty_.reset();
}

std::string ImxBed::Port() const { return hid_ ? "USB" : pty_->Path(); }

uint32_t ImxBed::HostSpeed() const { return pty_ ? pty_->SpeedOfLastBytes() : 0; }

std::optional<size_t> ImxBed::Loader() const {
  std::lock_guard<std::mutex> lock(lock_);
  return loader_;
}

bool ImxBed::WaitForLoader(int timeoutMs) const {
  std::unique_lock<std::mutex> lock(lock_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return loader_.has_value(); });
}

size_t ImxBed::LoaderStarts() const {
  std::lock_guard<std::mutex> lock(lock_);
  return starts_;
}

size_t ImxBed::Resets() const {
  std::lock_guard<std::mutex> lock(lock_);
  return resets_;
}

std::vector<uint8_t> ImxBed::Flash(uint32_t address, size_t length) {
  const std::optional<size_t> loader = Loader();
  if (!loader) return std::vector<uint8_t>(length, 0xFF);
  return usb_.With(*loader, [&](modulesim::ModuleCore& core) { return core.Upgrade().Flash(address, length); });
}

size_t ImxBed::addLoader(const std::array<uint32_t, 4>& identifiers) {
  const size_t module = addLoaderUnannounced(identifiers);
  usb_.Announce({module});
  return module;
}

// Set up whole before any host can see it: identifiers, upgrade options and the hook.
size_t ImxBed::addLoaderUnannounced(const std::array<uint32_t, 4>& identifiers) {
  modulesim::ModuleIdentity identity;
  identity.serial = options_.loaderSerial;
  identity.model = options_.loaderModel;
  identity.name = "Recovery loader";
  const size_t module = usb_.AddModuleUnannounced(identity);
  usb_.With(module, [&](modulesim::ModuleCore& core) {
    for (uint8_t i = 0; i < 4; ++i) core.System().SetValue(modulesim::systemoption::kIdentifiers, identifiers[i], i);
    core.Upgrade().SetOptions(options_.upgrade);
    // The loader runs from the start: it takes firmware at once, without a loader of its own.
    core.Upgrade().RunLoader();
    // The moment the host lets go is what the faults after the fingerprint wait for.
    core.OnForceRoute([this](uint8_t route) {
      if (route != 0) return;
      {
        std::lock_guard<std::mutex> hold(lock_);
        poked_ = true;
      }
      changed_.notify_all();
    });
  });
  return module;
}

void ImxBed::watch() {
  constexpr Clock::time_point kNever = Clock::time_point::max();
  Clock::time_point appearAt = kNever;
  std::unique_lock<std::mutex> lock(lock_);
  while (!stop_) {
    changed_.wait_for(lock, kWatchStep, [this] { return stop_ || poked_; });
    if (stop_) break;
    poked_ = false;
    const std::optional<size_t> loader = loader_;
    lock.unlock();

    if (WithRom([](SdpRom& rom) { return rom.TakeJump(); }) && options_.loaderAppears)
      appearAt = Clock::now() + std::chrono::milliseconds(options_.loaderDelayMs);
    std::optional<size_t> started;
    if (appearAt != kNever && Clock::now() >= appearAt) {
      appearAt = kNever;
      // Another module that starts a loader of its own at the same moment: both appear to the
      // host together.
      std::vector<size_t> loaders = {addLoaderUnannounced(options_.identifiers)};
      started = loaders.front();
      std::array<uint32_t, 4> twin = options_.identifiers;
      for (size_t i = 0; i < options_.loaderTwins; ++i) {
        for (auto& word : twin) word = ~word - uint32_t(i);
        loaders.push_back(addLoaderUnannounced(twin));
      }
      usb_.Announce(loaders);
    }

    bool rebooted = false, bootedNew = false, reset = false, letGo = false;
    size_t resetCount = 0;
    if (loader && usb_.OnBus(*loader)) {
      usb_.With(*loader, [&](modulesim::ModuleCore& core) {
        const auto restart = core.TakeLinkRestart();
        rebooted = restart && restart->reason == modulesim::UpgradeEntity::Event::Rebooted;
        bootedNew = rebooted && core.Upgrade().BootedNewFirmware();
        resetCount = reset_calls(core);
        letGo = host_let_go(core);
      });
    }

    lock.lock();
    if (started) {
      loader_ = started;
      ++starts_;
      resetsSeen_ = 0;
      changed_.notify_all();
      continue;
    }
    if (!loader) continue;
    reset = resetCount > resetsSeen_;
    resetsSeen_ = resetCount;
    if (reset) ++resets_;
    // Once the host has read the fingerprint and let go, before it looks for the loader again:
    // a second loader joins, or another chip's identifiers take the place of the loader's own
    // with no new enumeration to wait for.
    const bool after = !afterDone_ && letGo &&
                       (options_.after == AfterFingerprint::SecondLoader || options_.after == AfterFingerprint::SwapChip);
    if (after) afterDone_ = true;
    lock.unlock();

    if (rebooted || reset) {
      // Rebooted into the new firmware, or back to the ROM: the loader is gone either way.
      // The host may still hold the loader's node: it is unplugged, not taken out of the bus.
      if (usb_.OnBus(*loader)) usb_.Unplug(*loader);
      if (reset) WithRom([](SdpRom& rom) { rom.Reset(); });
      if (bootedNew && options_.recovered) {
        modulesim::ModuleIdentity module = *options_.recovered;
        if (options_.upgrade.rebootBuild != 0) module.build = options_.upgrade.rebootBuild;
        if (options_.upgrade.rebootVersion != 0) module.version = options_.upgrade.rebootVersion;
        usb_.AddModule(module);
      }
    } else if (after) {
      std::array<uint32_t, 4> other = options_.identifiers;
      for (auto& word : other) word = ~word;
      if (options_.after == AfterFingerprint::SwapChip) {
        usb_.With(*loader, [&](modulesim::ModuleCore& core) {
          for (uint8_t i = 0; i < 4; ++i) core.System().SetValue(modulesim::systemoption::kIdentifiers, other[i], i);
        });
      } else {
        addLoader(other);
      }
    }
    lock.lock();
  }
}

}  // namespace imxsim
