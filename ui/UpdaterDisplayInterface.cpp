/*
 * Shows operator messages and makes outside text printable. message does nothing while muted,
 * formats into a fixed buffer (longer text is cut) and hands it to the error or info output by
 * level.
 */
#include "ui/UpdaterDisplayInterface.h"

#include <cstdarg>
#include <cstdio>
#include <string>

void UpdaterDisplayInterface::message(int level, const char* format, ...) {
  if (muted) return;
  char buffer[BUFFER_SIZE];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (level == LEVEL_ERROR)
    error_message(buffer);
  else
    info_message(buffer);
}

std::string UpdaterDisplayInterface::printable(std::string_view text, bool keepLineFeeds) {
  std::string out(text);
  for (char& c : out)
    if ((static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) && !(keepLineFeeds && c == '\n'))
      c = '?';
  return out;
}

std::string UpdaterDisplayInterface::withheld(std::string_view secret) {
  constexpr size_t kShown = 6;
  // Six characters or fewer would be the whole secret, so only the count shows.
  if (secret.size() <= kShown) return "(" + std::to_string(secret.size()) + " characters withheld)";
  return printable(secret.substr(0, kShown)) + "... (" + std::to_string(secret.size()) + " characters)";
}
