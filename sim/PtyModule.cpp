#include "sim/PtyModule.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "tessaloom/common/aCOBS.h"
#include "tessaloom/common/aCOBSStream.h"
#include "tessaloom/common/aPacket.h"

namespace modulesim {
namespace {

constexpr int kPollMs = 10;

struct SpeedName {
  speed_t code;
  uint32_t baud;
};
constexpr SpeedName kSpeeds[] = {
    {B50, 50},           {B75, 75},           {B110, 110},         {B134, 134},         {B150, 150},
    {B200, 200},         {B300, 300},         {B600, 600},         {B1200, 1200},       {B1800, 1800},
    {B2400, 2400},       {B4800, 4800},       {B9600, 9600},       {B19200, 19200},     {B38400, 38400},
    {B57600, 57600},     {B115200, 115200},   {B230400, 230400},   {B460800, 460800},   {B500000, 500000},
    {B576000, 576000},   {B921600, 921600},   {B1000000, 1000000}, {B1152000, 1152000}, {B1500000, 1500000},
    {B2000000, 2000000}, {B2500000, 2500000}, {B3000000, 3000000}, {B3500000, 3500000}, {B4000000, 4000000},
};

void fail(const char* what) { throw std::runtime_error(std::string("pseudo-terminal: ") + what); }

}  // namespace

PtyModule::PtyModule(const ModuleIdentity& identity) : core_(identity) {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0) fail("posix_openpt");
  char name[128];
  termios raw{};
  // Line settings made through the master belong to the slave: raw before any host opens it,
  // so no byte of a frame is echoed, translated or held back for a line end.
  if (grantpt(master_) != 0 || unlockpt(master_) != 0 || ptsname_r(master_, name, sizeof name) != 0 ||
      tcgetattr(master_, &raw) != 0) {
    close(master_);
    fail("setting up the master");
  }
  cfmakeraw(&raw);
  path_ = name;
  slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_ < 0 || tcsetattr(master_, TCSANOW, &raw) != 0 || fcntl(master_, F_SETFL, O_NONBLOCK) != 0) {
    if (slave_ >= 0) close(slave_);
    close(master_);
    fail("opening the slave");
  }
  thread_ = std::thread([this] { run(); });
}

PtyModule::~PtyModule() {
  stop_.store(true);
  thread_.join();
  close(slave_);
  close(master_);
}

uint32_t PtyModule::HostSpeed() const {
  termios t{};
  if (tcgetattr(master_, &t) != 0) return 0;
  const speed_t speed = cfgetispeed(&t);
  for (const auto& s : kSpeeds)
    if (s.code == speed) return s.baud;
  return 0;
}

void PtyModule::InjectFrameBytes(const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> lock(lock_);
  takeFramesLocked();
  wire_.insert(wire_.end(), bytes.begin(), bytes.end());
}

void PtyModule::CorruptNextFrameCrc() {
  std::lock_guard<std::mutex> lock(lock_);
  takeFramesLocked();
  corruptNext_ = true;
}

void PtyModule::run() {
  while (!stop_.load()) {
    bool pending = false;
    {
      std::lock_guard<std::mutex> lock(lock_);
      takeFramesLocked();
      pending = !wire_.empty();
    }
    pollfd p{master_, short(POLLIN | (pending ? POLLOUT : 0)), 0};
    if (poll(&p, 1, kPollMs) <= 0) continue;
    if ((p.revents & POLLIN) != 0) readHost();
    if ((p.revents & POLLOUT) != 0) writeHost();
    // Only a hang-up or an error woke us; waiting keeps that from becoming a spin.
    if ((p.revents & (POLLIN | POLLOUT)) == 0) usleep(kPollMs * 1000);
  }
}

void PtyModule::readHost() {
  uint8_t buffer[256];
  const ssize_t n = read(master_, buffer, sizeof buffer);
  if (n <= 0) return;
  for (ssize_t i = 0; i < n; ++i) {
    if (buffer[i] != 0) {
      if (frame_.size() < aCOBS_MAX_ENCODED_FRAME)
        frame_.push_back(buffer[i]);
      else
        frameOverflow_ = true;
      continue;
    }
    if (frame_.empty() && !frameOverflow_) continue;  // delimiters between frames
    uint8_t decoded[aCOBS_MAX_ENCODED_FRAME];
    const size_t size = frameOverflow_ ? 0 : cobs_decode(frame_.data(), frame_.size(), decoded);
    frame_.clear();
    frameOverflow_ = false;
    const bool good = size >= 3 && decoded[1] <= aPACKET_MAX_DATA && size_t{decoded[1]} + 3 == size &&
                      decoded[size - 1] == crc8_create(decoded, size - 1);
    if (!good) {
      badFrames_.fetch_add(1);
      continue;
    }
    std::lock_guard<std::mutex> lock(lock_);
    core_.Receive(decoded, size - 1);
  }
}

void PtyModule::takeFramesLocked() {
  for (auto& frame : core_.TakeFrames()) frameLocked(std::move(frame));
  const auto now = std::chrono::steady_clock::now();
  for (auto& [ms, packet] : core_.TakeLateOutput()) late_.emplace_back(now + std::chrono::milliseconds(ms), std::move(packet));
  for (auto it = late_.begin(); it != late_.end();) {
    if (now < it->first) {
      ++it;
      continue;
    }
    frameLocked(std::move(it->second));
    it = late_.erase(it);
  }
}

void PtyModule::frameLocked(std::vector<uint8_t> frame) {
  uint8_t crc = crc8_create(frame.data(), frame.size());
  if (corruptNext_) {
    crc ^= 0xFF;
    corruptNext_ = false;
  }
  frame.push_back(crc);
  std::vector<uint8_t> encoded(frame.size() + frame.size() / 254 + 2);
  encoded.resize(cobs_encode(frame.data(), frame.size(), encoded.data()));
  encoded.push_back(0);
  wire_.insert(wire_.end(), encoded.begin(), encoded.end());
}

void PtyModule::writeHost() {
  std::lock_guard<std::mutex> lock(lock_);
  if (wire_.empty()) return;
  const ssize_t n = write(master_, wire_.data(), wire_.size());
  if (n > 0) wire_.erase(wire_.begin(), wire_.begin() + n);
}

}  // namespace modulesim
