#pragma once
// The console shared by the workers of several modules updated at once: every line a worker
// prints starts with its module's serial number, and on a terminal each module in progress has
// a line of its own under the messages, redrawn as it moves. Off a terminal there are no
// progress lines. Safe from any thread.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "app/TransferPace.h"
#include "ui/UpdaterDisplayInterface.h"

class FleetConsole {
 public:
  // terminal: standard output is one (progress lines are drawn); reserved: standard output is
  // kept for a document, so every line goes to standard error.
  FleetConsole(bool terminal, bool reserved);

  // One message of a worker's, each of its lines as "40F5849A: text"; errors to standard error.
  void Line(uint32_t serial, int level, const char* text);
  // A module's progress line: a fraction from 0 to 1, or below 0 for a step without one.
  // pace: the rate and the time left, when known ("48.2 KB/s, 0:14 left").
  void Progress(uint32_t serial, double fraction, const char* label, const std::string& pace = "");
  void EndProgress(uint32_t serial);

 private:
  struct Board {
    uint32_t serial;
    std::string text;
  };
  void clearBoard();
  void drawBoard();

  std::mutex lock_;
  const bool terminal_;
  const bool reserved_;
  std::vector<Board> board_;
  size_t drawn_ = 0;  // progress lines on the screen now
};

// One worker's display: its messages go to the shared console under its serial number.
class WorkerDisplay : public UpdaterDisplayInterface {
 public:
  WorkerDisplay(FleetConsole& console, uint32_t serial) : console_(console), serial_(serial) {}

  void display_progress(bool show) override;
  void update_progress(double fraction, const char* label) override;
  void update_spinner(bool on, const char* label) override;
  void info_message(const char* text) override;
  void error_message(const char* text) override;
  void transfer_bytes(uint64_t done, uint64_t total) override;


 private:
  TransferPace pace_;
  FleetConsole& console_;
  const uint32_t serial_;
};
