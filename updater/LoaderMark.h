#pragma once
// A module whose loader this program started and has not yet rebooted out of. Nothing a module
// answers tells its loader from its application when the loader keeps the module's serial
// number; sending loader blocks to a running loader would have it take them as firmware. So the
// update flow leaves this mark in the device's folder (".loader") just before LOAD goes out and
// takes it away once REBOOT went out: a later update that finds it sends the firmware alone.
#include <cstdint>
#include <optional>
#include <string>

class LoaderMark {
 public:
  // The device's folder in the store.
  explicit LoaderMark(std::string deviceFolder);

  bool Present() const;
  // When the loader was started and with which file, as recorded; empty when there is no mark.
  std::string Description() const;
  // False (with nothing left behind) when the mark cannot be written.
  bool Set(const std::string& file);
  // Adds what the module's uptime read once its loader ran: a module whose uptime is lower later
  // has restarted since, and runs no loader of this program's any more.
  bool NoteUptime(uint32_t uptime);
  // The uptime noted, if any.
  std::optional<uint32_t> Uptime() const;
  void Clear();

 private:
  std::string folder_;
  std::string written_;  // what Set wrote
};
