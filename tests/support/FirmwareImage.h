#pragma once
// What a module's flash holds after a correct update with a BIRD file.
#include <cstdint>
#include <string>

// Each firmware block's payload at its load address, with the serial number inserted where the
// file asks for it, and 0xFF between the blocks; from the flash's start to the end of the last block.
std::string ExpectedFlash(const std::string& birdFile, uint32_t serial, uint32_t flashStart = 0);
