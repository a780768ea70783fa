#pragma once
// The serial port a stand-in offers a host: a pseudo-terminal whose master side is the
// device's and whose slave path is what the host opens as its port.
#include <cstdint>
#include <string>

namespace simpty {

class PseudoTerminal {
 public:
  // Raw line settings, master non-blocking. Throws std::runtime_error, naming who asked.
  explicit PseudoTerminal(const std::string& owner);
  ~PseudoTerminal();
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  int Master() const { return master_; }
  int Slave() const { return slave_; }
  const std::string& Path() const { return path_; }
  // The rate the host last set on its port, or 0 for none this table knows.
  uint32_t HostSpeed() const;

 private:
  std::string path_;
  int master_ = -1;
  int slave_ = -1;  // held open so reads on the master do not fail while no host has the port
};

}  // namespace simpty
