/*
 * Serializes output from several update workers onto one console under a mutex. Each message is
 * printed with its module's serial prefix. On a terminal, a board of per-module progress lines
 * sits below the messages, and every change erases the board with cursor escape sequences and
 * reprints it, so messages scroll above it. WorkerDisplay adapts the updater's display calls to
 * this console for one module and keeps its own transfer pace.
 */
#include "app/FleetConsole.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "tessaloom/common/aDefs.h"
#include "tessaloom/unix/aTime.h"

namespace {

constexpr int kBarWidth = 40;
constexpr char kBar[] = "========================================";
static_assert(sizeof kBar - 1 == kBarWidth);

}  // namespace

// A reserved stdout also turns progress lines off, and Line then sends every message to stderr.
FleetConsole::FleetConsole(bool terminal, bool reserved) : terminal_(terminal && !reserved), reserved_(reserved) {}

void FleetConsole::clearBoard() {
  if (drawn_ == 0) return;
  // Up to the board's first line, then everything below it goes.
  std::printf("\033[%zuF\033[J", drawn_);
  std::fflush(stdout);
  drawn_ = 0;
}

void FleetConsole::drawBoard() {
  for (const Board& line : board_) std::printf("%s\n", line.text.c_str());
  // Remembers how many lines the next clear must move up.
  drawn_ = board_.size();
}

void FleetConsole::Line(uint32_t serial, int level, const char* text) {
  const std::string prefix = aDefs_SerialText(serial) + ": ";
  std::lock_guard<std::mutex> hold(lock_);
  clearBoard();
  FILE* out = level == UpdaterDisplayInterface::LEVEL_ERROR || reserved_ ? stderr : stdout;
  const std::string all = text;
  size_t start = 0;
  // Splits on newlines and prefixes each piece. For example, "a\nb" prints two lines, while "a\n"
  // prints "a" and then a line holding only the prefix. Empty text prints one prefix line.
  do {
    const size_t end = all.find('\n', start);
    const std::string line = all.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::fprintf(out, "%s%s\n", prefix.c_str(), line.c_str());
    start = end == std::string::npos ? all.size() + 1 : end + 1;
  } while (start <= all.size());
  // The board is reprinted below the new message, so it stays at the bottom.
  if (terminal_) drawBoard();
  std::fflush(stdout);  // both streams share the terminal: each write lands where it is made
}

void FleetConsole::Progress(uint32_t serial, double fraction, const char* label, const std::string& pace) {
  if (!terminal_) return;
  char text[200];
  const std::string name = aDefs_SerialText(serial);
  const char* what = label != nullptr && label[0] != '\0' ? label : "";
  // A negative or NaN fraction draws a step without a bar.
  if (fraction < 0.0 || std::isnan(fraction)) {
    std::snprintf(text, sizeof text, "%s: (%s) ...", name.c_str(), what);
  } else {
    fraction = std::min(fraction, 1.0);
    const int filled = static_cast<int>(kBarWidth * fraction);
    // For example, a fraction of 0.25 gives 10 '=', then '>', then 30 spaces. snprintf cuts an
    // overlong line to fit the buffer.
    std::snprintf(text, sizeof text, "%s: [%.*s>%*s] (%3d%%) %s%s%s", name.c_str(), filled, kBar, kBarWidth - filled,
                  "", static_cast<int>(fraction * 100.0), pace.c_str(), !pace.empty() && what[0] != '\0' ? " " : "",
                  what);
  }
  std::lock_guard<std::mutex> hold(lock_);
  const auto found = std::find_if(board_.begin(), board_.end(), [&](const Board& b) { return b.serial == serial; });
  // An unchanged line is not redrawn, which spares output when repeated updates show the same
  // text.
  if (found != board_.end() && found->text == text) return;
  clearBoard();
  // A module keeps its place on the board; a new module is added at the bottom.
  if (found != board_.end())
    found->text = text;
  else
    board_.push_back({serial, text});
  drawBoard();
  std::fflush(stdout);
}

void FleetConsole::EndProgress(uint32_t serial) {
  if (!terminal_) return;
  std::lock_guard<std::mutex> hold(lock_);
  const auto found = std::find_if(board_.begin(), board_.end(), [&](const Board& b) { return b.serial == serial; });
  if (found == board_.end()) return;
  clearBoard();
  board_.erase(found);
  drawBoard();
  std::fflush(stdout);
}

void WorkerDisplay::display_progress(bool show) {
  // show true does nothing here, because the line appears with the first Progress call.
  if (!show) console_.EndProgress(serial_);
}

void WorkerDisplay::update_progress(double fraction, const char* label) {
  console_.Progress(serial_, fraction, label, pace_.Text());
}

void WorkerDisplay::transfer_bytes(uint64_t done, uint64_t total) { pace_.Sample(done, total, aTime_GetMSTicks()); }

void WorkerDisplay::update_spinner(bool on, const char* label) {
  if (on)
    console_.Progress(serial_, -1.0, label);
  else
    console_.EndProgress(serial_);
}

void WorkerDisplay::info_message(const char* text) { console_.Line(serial_, LEVEL_INFO, text); }

void WorkerDisplay::error_message(const char* text) {
  console_.Line(serial_, LEVEL_ERROR, text);
}
