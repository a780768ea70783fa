#include "sim/ImxPtyRom.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace imxsim {
namespace {

constexpr int kPollMs = 5;
constexpr size_t kChatterBytes = 32;
// Silence this long in the middle of a command drops what came of it.
constexpr auto kCommandGap = std::chrono::milliseconds(100);

struct SpeedName {
  speed_t code;
  uint32_t baud;
};
constexpr SpeedName kSpeeds[] = {
    {B9600, 9600},     {B19200, 19200},   {B38400, 38400},   {B57600, 57600},     {B115200, 115200},
    {B230400, 230400}, {B460800, 460800}, {B921600, 921600}, {B1000000, 1000000},
};

void fail(const char* what) { throw std::runtime_error(std::string("i.MX serial ROM: ") + what); }

void append_words(std::vector<uint8_t>& wire, const SdpReply& reply) {
  for (int i = 0; i < 4; ++i) wire.push_back(uint8_t(reply.security >> (8 * i)));
  size_t length = reply.payload.size();
  if (reply.cut && length > 2) length = 2;
  wire.insert(wire.end(), reply.payload.begin(), reply.payload.begin() + std::ptrdiff_t(length));
}

}  // namespace

ImxPtyRom::ImxPtyRom(const SdpRomOptions& options) : rom_(options) {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0) fail("posix_openpt");
  char name[128];
  termios raw{};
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

ImxPtyRom::~ImxPtyRom() {
  stop_.store(true);
  thread_.join();
  close(slave_);
  close(master_);
}

uint32_t ImxPtyRom::HostSpeed() const {
  termios t{};
  if (tcgetattr(master_, &t) != 0) return 0;
  const speed_t speed = cfgetispeed(&t);
  for (const auto& s : kSpeeds)
    if (s.code == speed) return s.baud;
  return 0;
}

void ImxPtyRom::InjectBytes(const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> lock(lock_);
  wire_.insert(wire_.end(), bytes.begin(), bytes.end());
}

std::vector<uint8_t> ImxPtyRom::Received() const {
  std::lock_guard<std::mutex> lock(lock_);
  return received_;
}

void ImxPtyRom::run() {
  auto lastByte = std::chrono::steady_clock::now();
  while (!stop_.load()) {
    bool pending = false;
    {
      std::lock_guard<std::mutex> lock(lock_);
      if (std::chrono::steady_clock::now() - lastByte > kCommandGap) rom_.DropPartialCommand();
      if (rom_.Options().fault == SdpFault::Chatter && !rom_.Running() && wire_.size() < 4 * kChatterBytes)
        wire_.insert(wire_.end(), kChatterBytes, 0x5A);
      pending = !wire_.empty();
    }
    pollfd p{master_, short(POLLIN | (pending ? POLLOUT : 0)), 0};
    if (poll(&p, 1, kPollMs) <= 0) continue;
    std::lock_guard<std::mutex> lock(lock_);
    if ((p.revents & POLLIN) != 0) {
      uint8_t buffer[2048];
      const ssize_t n = read(master_, buffer, sizeof buffer);
      if (n > 0) {
        lastByte = std::chrono::steady_clock::now();
        received_.insert(received_.end(), buffer, buffer + n);
        rom_.Receive(buffer, size_t(n));
        for (const SdpReply& reply : rom_.TakeReplies()) append_words(wire_, reply);
      }
    }
    if ((p.revents & POLLOUT) != 0 && !wire_.empty()) {
      const ssize_t n = write(master_, wire_.data(), wire_.size());
      if (n > 0) wire_.erase(wire_.begin(), wire_.begin() + n);
    }
    if ((p.revents & (POLLIN | POLLOUT)) == 0) usleep(kPollMs * 1000);
  }
}

}  // namespace imxsim
