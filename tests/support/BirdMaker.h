#pragma once
// BIRD files for the tests, made by the stand-ins' writer from a description of their blocks.
#include <gtest/gtest.h>

#include <string>

#include "support/Process.h"

// Writes the description beside the file (as FILE.txt) and makes the file from it: the file's
// path, or empty (and a failure of the test) when the writer refused.
inline std::string MakeBird(const std::string& file, const std::string& description) {
  WriteFile(file + ".txt", description);
  const ProcessResult made = RunProcess({BIRDWRITER_BINARY, "-o", file, file + ".txt"});
  if (made.status == 0) return file;
  ADD_FAILURE() << "the BIRD writer refused " << file << ": " << made.err;
  return "";
}

// Build 1400 (2.12.2) for the module 40F5849A of model Shuttle (5): one loader block and two
// firmware blocks, as most update tests send.
inline std::string ShuttleBuild(const std::string& loaderAddress = "0x10000000") {
  return "info 1400 2.12.2 40F5849A Shuttle\nloader " + loaderAddress +
         " code:300:1\nfirmware 0x00000000 code:3000:2\nfirmware 0x00010000 code:700:3\n";
}
