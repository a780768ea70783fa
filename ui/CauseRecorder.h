#pragma once
// A display that passes everything on to another and keeps the last error line: the cause of
// the operation that printed it, which then travels with that operation's outcome rather than
// being read back from whichever display the caller happens to hold.
#include <cstdint>
#include <string>

#include "ui/UpdaterDisplayInterface.h"

class CauseRecorder : public UpdaterDisplayInterface {
 public:
  explicit CauseRecorder(UpdaterDisplayInterface& to) : to_(to) {}

  void display_progress(bool show) override { to_.display_progress(show); }
  void update_progress(double fraction, const char* label) override { to_.update_progress(fraction, label); }
  void update_spinner(bool on, const char* label) override { to_.update_spinner(on, label); }
  void info_message(const char* text) override { to_.info_message(text); }
  void error_message(const char* text) override {
    last_ = text;
    to_.error_message(text);
  }
  void transfer_bytes(uint64_t done, uint64_t total) override { to_.transfer_bytes(done, total); }

  // The last error line it passed on; empty when there was none.
  const std::string& LastError() const { return last_; }

 private:
  UpdaterDisplayInterface& to_;
  std::string last_;
};
