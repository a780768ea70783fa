/*
 * Opens a pseudo-terminal pair in the constructor one step at a time; a failing step closes
 * whatever is already open and throws std::runtime_error prefixed with the owner's name. HostSpeed
 * maps the speed code the host set back to a baud number through kSpeeds.
 */
#include "sim/PseudoTerminal.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <stdexcept>

namespace simpty {
namespace {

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

}  // namespace

PseudoTerminal::PseudoTerminal(const std::string& owner) {
  const auto fail = [&](const char* what) { throw std::runtime_error(owner + ": pseudo-terminal: " + what); };
  // O_NOCTTY keeps the terminal from becoming this process's controlling terminal; O_CLOEXEC keeps
  // the descriptor out of programs this process execs.
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0) fail("posix_openpt");
  char name[128];
  termios raw{};
  if (grantpt(master_) != 0 || unlockpt(master_) != 0 || ptsname_r(master_, name, sizeof name) != 0 ||
      tcgetattr(master_, &raw) != 0) {
    close(master_);
    fail("setting up the master");
  }
  // Line settings made through the master belong to the slave: raw before any host opens it,
  // so no byte is echoed, translated or held back for a line end.
  cfmakeraw(&raw);
  path_ = name;
  // The slave can be opened only after grantpt and unlockpt have succeeded.
  slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  // A non-blocking master lets the I/O thread's reads and writes return at once instead of
  // waiting.
  if (slave_ < 0 || tcsetattr(master_, TCSANOW, &raw) != 0 || fcntl(master_, F_SETFL, O_NONBLOCK) != 0) {
    if (slave_ >= 0) close(slave_);
    close(master_);
    fail("opening the slave");
  }
}

PseudoTerminal::~PseudoTerminal() {
  close(slave_);
  close(master_);
}

uint32_t PseudoTerminal::HostSpeed() const {
  termios t{};
  if (tcgetattr(master_, &t) != 0) return 0;
  // Only the input speed is read; a failing tcgetattr and an unlisted code both give 0.
  const speed_t speed = cfgetispeed(&t);
  for (const auto& s : kSpeeds)
    if (s.code == speed) return s.baud;
  return 0;
}

}  // namespace simpty
