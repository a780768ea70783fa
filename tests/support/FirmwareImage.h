#pragma once
// What a module's flash holds after a correct update, worked out from what the BIRD writer put
// into the file and never through the program's own BIRD reader: each firmware block's payload
// at its load address, with the serial number inserted where the offsets block asks for it
// (four bytes least significant first; its eight hex digits into the even bytes of the
// descriptor), and 0xFF between the blocks; from the flash's start to the end of the last block.
#include <cstdint>
#include <string>

#include "sim/BirdWriter.h"

std::string ExpectedFlash(const birdsim::BirdImage& image, uint32_t serial, uint32_t flashStart = 0);
// The same for a file birdwriter wrote: its blocks are unpacked here, in the writer's layout.
std::string ExpectedFlash(const std::string& birdFile, uint32_t serial, uint32_t flashStart = 0);
