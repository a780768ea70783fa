#pragma once
// A build number as every part of the program reads it (-b, the build -G fetched, the server's
// latest build and build list): the decimal digits a text begins with, as long as their value
// fits in 32 bits. What follows the digits ("1300.bird", a line's carriage return) is not part
// of it.
#include <cstdint>
#include <string>

// False, with *build left as it was, for a text that does not begin with a digit or whose number
// does not fit.
bool ParseBuildNumber(const std::string& text, uint32_t* build);
// The number, or 0 (no build) when the text names none.
uint32_t BuildNumberOf(const std::string& text);
