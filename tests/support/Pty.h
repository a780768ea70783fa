#pragma once
// Runs a piece of code in a child process whose standard output is a pseudo-terminal, and
// answers every byte it wrote there.
#include <functional>
#include <string>
#include <vector>

std::string RunWithTerminalOutput(const std::function<void()>& body, int timeoutMs = 10000);

// The same, with each piece of output as it came and when (ms since the child started).
struct TerminalPiece {
  double ms;
  std::string bytes;
};
std::vector<TerminalPiece> RecordTerminalOutput(const std::function<void()>& body, int timeoutMs = 10000);
