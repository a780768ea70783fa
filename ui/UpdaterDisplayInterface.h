#pragma once
// What the operator sees: one-line messages at two levels, a progress bar and a spinner.
#include <cstdint>
#include <string>
#include <string_view>

class UpdaterDisplayInterface {
 public:
  enum Level { LEVEL_INFO = 0, LEVEL_ERROR = 1 };
  static constexpr size_t BUFFER_SIZE = 2048;

  virtual void display_progress(bool show) = 0;
  virtual void update_progress(double fraction, const char* label) = 0;
  virtual void update_spinner(bool on, const char* label) = 0;
  virtual void info_message(const char* text) = 0;
  virtual void error_message(const char* text) = 0;
  // Bytes the transfer in progress has moved of its total, given before the progress update they
  // go with; a display that draws the bar may add the rate and the time left from them.
  virtual void transfer_bytes(uint64_t done, uint64_t total) {
    (void)done;
    (void)total;
  }

  void message(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void mute_messages(bool mute) { muted = mute; }

  // Text that came from a device, a server or the command line, made safe to print: anything
  // but printable ASCII becomes '?', so a hostile name cannot send escape sequences to the
  // terminal, a log or a document. The one rule for all of them; the diagnostic log, which is
  // lines anyway, may keep line feeds.
  static std::string printable(std::string_view text, bool keepLineFeeds = false);
  // A secret (a token) for the diagnostic log: its first few characters, made printable, and
  // its length; never the whole of it.
  static std::string withheld(std::string_view secret);

 protected:
  UpdaterDisplayInterface() = default;
  ~UpdaterDisplayInterface() = default;

  bool muted = false;
};
