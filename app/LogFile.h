#pragma once
// -k FILE: the diagnostic log appended to a file, each line stamped with the time, instead of
// written to standard error.
#include <cstdio>
#include <string>

#include "ui/UpdaterDisplayInterface.h"

struct LogFileChoice {
  bool given = false;    // -k was on the command line
  std::string name;
  FILE* file = nullptr;  // open for appending when given and it could be opened
  std::string error;     // why it could not be opened
};

// Reads the command line quietly (nothing on the console, nothing logged, no log package left
// on) to learn whether -k names a file, and opens it. The real reading comes after, so that
// what it logs already goes where -k says. argv is not changed.
LogFileChoice ChooseLogFile(UpdaterDisplayInterface& display, int argc, char** argv);

// Sends the log where the choice says: the file with time stamps, standard error without -k,
// nowhere when the file could not be opened (the run stops with an error line).
void ApplyLogFile(const LogFileChoice& choice);
