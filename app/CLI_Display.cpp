/*
 * Draws the console's output for a single-device run: messages go to stdout or stderr, and on a
 * terminal a one-line progress bar or spinner is redrawn in place with carriage returns. Transfer
 * byte counts feed the TransferPace member, whose text update_progress appends to the bar and
 * takes out of the bar's width. Error lines are printed and also gathered under a mutex, so
 * command handlers can take them with TakeErrors as the cause of a failure. Once
 * ReserveStandardOutput is called, nothing is drawn and info lines move to stderr.
 */
#include "app/CLI_Display.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "tessaloom/unix/aTime.h"

namespace {

constexpr char kBar[] = "=====================================================================";
// Length without the terminating NUL. The bar's '=' run is printed as a prefix of this string, so
// no bar can be wider than this.
constexpr int kBarWidth = sizeof kBar - 1;
static_assert(kBarWidth == 69);
constexpr int kClearWidth = 88;
constexpr int kNarrowestBar = 20;
constexpr const char* kSpinnerFrames[] = {".", "..", "...", "....", ".....", "....", "...", ".."};
constexpr unsigned kSpinnerFrameCount = sizeof kSpinnerFrames / sizeof kSpinnerFrames[0];

// Shared by every display, as there is only one console.
unsigned g_spinnerPosition = 0;

bool on_terminal() { return isatty(fileno(stdout)) == 1; }

// Overwrites kClearWidth columns with spaces and returns to column 0, so a bar or spinner leaves
// nothing behind.
void clear_line() { std::printf("\r%*s\r", kClearWidth, " "); }

}  // namespace

CLI_Display::CLI_Display() {
  // Unbuffered so each carriage-return redraw appears at once, not when a buffer fills.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
}

void CLI_Display::display_progress(bool show) {
  if (reserved || !on_terminal() || show) return;
  clear_line();
}

void CLI_Display::update_progress(double fraction, const char* label) {
  if (reserved || !on_terminal()) return;
  if (!(fraction >= 0.0)) fraction = 0.0;  // also catches NaN
  if (fraction > 1.0) fraction = 1.0;
  const bool labelled = label != nullptr && label[0] != '\0';
  // The rate and the time left take their room from the bar, so the line still fits 80 columns.
  const std::string rate = pace.Text();
  const int room = kBarWidth - static_cast<int>(rate.size());
  int width = rate.empty() ? kBarWidth : std::max(room, kNarrowestBar);
  if (labelled) {
    const size_t length = std::strlen(label);
    // Example: a 20-character rate gives width max(69 - 20, 20) = 49. A 5-character label then
    // leaves 49 - 5 - 4 = 40. A fraction of 0.5 draws 20 '=', then '>', then 19 spaces.
    width = length >= static_cast<size_t>(width) ? 1 : width - static_cast<int>(length) - 4;
    if (width < 1) width = 1;
  }
  const int filled = static_cast<int>(width * fraction);
  const int percent = static_cast<int>(fraction * 100.0);
  if (labelled)
    std::printf("\r (%s) [%.*s>%*s] (%3d%% ) %s", label, filled, kBar, width - filled - 1, "", percent, rate.c_str());
  else
    std::printf("\r[%.*s>%*s] (%3d%% ) %s", filled, kBar, width - filled - 1, "", percent, rate.c_str());
}

void CLI_Display::update_spinner(bool on, const char* label) {
  if (reserved || !on_terminal()) return;
  if (!on) {
    clear_line();
    return;
  }
  const char* frame = kSpinnerFrames[g_spinnerPosition];
  if (label != nullptr && label[0] != '\0')
    std::printf("\r (%s) %s      \r", label, frame);
  else
    std::printf("\r %s      \r", frame);
  // Advances modulo the frame count, so the dots grow to five and shrink back before repeating.
  g_spinnerPosition = (g_spinnerPosition + 1) % kSpinnerFrameCount;
}

void CLI_Display::transfer_bytes(uint64_t done, uint64_t total) { pace.Sample(done, total, aTime_GetMSTicks()); }

void CLI_Display::info_message(const char* text) { std::fprintf(reserved ? stderr : stdout, "%s\n", text); }

void CLI_Display::error_message(const char* text) {
  {
    std::lock_guard<std::mutex> hold(errorsLock);
    // The first error is stored bare and each later one is joined with "; ", so the taken cause
    // reads as one line.
    errors += (errors.empty() ? "" : "; ") + std::string(text);
  }
  std::fprintf(stderr, "%s\n", text);
}

std::string CLI_Display::TakeErrors() {
  std::lock_guard<std::mutex> hold(errorsLock);
  std::string taken;
  taken.swap(errors);
  return taken;
}
