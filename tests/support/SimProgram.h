#pragma once
// module_sim (or another of our stand-in programs) in a child process: its ready line read, its
// end awaited after its standard input closes, bounded throughout (a program that will not end
// is killed). With a network namespace (a /proc/PID/ns/net path) the program runs inside it.
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

struct SimProgram {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;
  unsigned port = 0;  // from a "port N" ready line
  std::string line;   // the ready line

  explicit SimProgram(std::vector<const char*> arguments, const char* program = MODULE_SIM_BINARY,
                      const char* netns = nullptr);
  ~SimProgram();
  SimProgram(const SimProgram&) = delete;
  SimProgram& operator=(const SimProgram&) = delete;

  // Reads standard output up to and including this line (without its line feed), within the
  // one limit of waits; false when it did not come.
  bool WaitForLine(const std::string& wanted);

  // Closes standard input and answers the exit status (-1 if it had to be killed) and what the
  // program wrote to standard error.
  std::pair<int, std::string> Finish();
};
