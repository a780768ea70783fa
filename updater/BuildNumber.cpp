/*
 * Parses the leading decimal digits of a text as a 32-bit build number.
 */
#include "updater/BuildNumber.h"

// The bound is checked after each digit, so "4294967296" fails before the value can grow further.
bool ParseBuildNumber(const std::string& text, uint32_t* build) {
  uint64_t value = 0;
  size_t digits = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') break;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > UINT32_MAX) return false;
    ++digits;
  }
  if (digits == 0) return false;
  *build = static_cast<uint32_t>(value);
  return true;
}

uint32_t BuildNumberOf(const std::string& text) {
  uint32_t build = 0;
  return ParseBuildNumber(text, &build) ? build : 0;
}
