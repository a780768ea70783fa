#pragma once
#include <mutex>
#include <string>

#include "app/TransferPace.h"
#include "ui/UpdaterDisplayInterface.h"

// The console: messages to stdout/stderr, bar and spinner only when stdout is a terminal.
class CLI_Display : public UpdaterDisplayInterface {
 public:
  CLI_Display();

  // Standard output is kept for a document (--json): every line goes to standard error, and no
  // bar or spinner is drawn.
  void ReserveStandardOutput() { reserved = true; }
  bool StandardOutputReserved() const { return reserved; }
  // The error lines written since the last call, joined with "; " (the cause of a failure).
  std::string TakeErrors();

  void display_progress(bool show) override;
  void update_progress(double fraction, const char* label) override;
  void update_spinner(bool on, const char* label) override;
  void info_message(const char* text) override;
  void error_message(const char* text) override;
  void transfer_bytes(uint64_t done, uint64_t total) override;

 private:
  TransferPace pace;
  bool reserved = false;
  std::mutex errorsLock;
  std::string errors;
};
