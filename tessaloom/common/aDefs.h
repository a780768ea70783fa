#pragma once
#include <cstdint>
#include <string>

// Display name of a module model code; "Unknown" for codes without a name.
const char* aDefs_GetModelName(uint32_t model);

// A serial number as modules, the store and the server name it: 8 upper-case hex digits.
std::string aDefs_SerialText(uint32_t serial);
