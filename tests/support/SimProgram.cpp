#include "support/SimProgram.h"

#include <fcntl.h>
#include <sched.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "support/Eventually.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWaitMs = int(kEventuallyLimit.count());

int ms_left(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? int(left) : 0;
}

// Reads until the limit, end of file, or silence through the rest of its single deadline.
std::string read_some(int fd, size_t limit) {
  std::string text;
  const auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
  while (text.size() < limit) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms_left(deadline)) <= 0) break;
    char buffer[256];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    text.append(buffer, size_t(got));
  }
  return text;
}

}  // namespace

SimProgram::SimProgram(std::vector<const char*> arguments, const char* program, const char* netns) {
  int i[2], o[2], e[2];
  // If a pipe cannot be made, pid stays -1 and port 0, and no child exists.
  if (pipe2(i, O_CLOEXEC) != 0 || pipe2(o, O_CLOEXEC) != 0 || pipe2(e, O_CLOEXEC) != 0) return;
  arguments.insert(arguments.begin(), program);
  arguments.push_back(nullptr);
  pid = fork();
  if (pid == 0) {
    dup2(i[0], 0);
    dup2(o[1], 1);
    dup2(e[1], 2);
    if (netns != nullptr) {
      const int ns = open(netns, O_RDONLY | O_CLOEXEC);
      if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) _exit(126);
    }
    execv(program, const_cast<char* const*>(arguments.data()));
    _exit(127);
  }
  close(i[0]);
  close(o[1]);
  close(e[1]);
  in = i[1];
  out = o[0];
  err = e[0];
  const auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
  for (char c = 0; pid > 0 && line.find('\n') == std::string::npos;) {
    pollfd p{out, POLLIN, 0};
    // One byte per read, so nothing past the ready line is taken from the pipe.
    if (poll(&p, 1, ms_left(deadline)) <= 0 || read(out, &c, 1) != 1) break;
    line += c;
  }
  // A ready line not of the form "port N" leaves port at 0.
  if (std::sscanf(line.c_str(), "port %u", &port) != 1) port = 0;
}

bool SimProgram::WaitForLine(const std::string& wanted) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
  std::string current;
  for (char c = 0; pid > 0;) {
    pollfd p{out, POLLIN, 0};
    if (poll(&p, 1, ms_left(deadline)) <= 0 || read(out, &c, 1) != 1) return false;
    if (c != '\n') {
      current += c;
      continue;
    }
    if (current == wanted) return true;
    current.clear();
  }
  return false;
}

std::pair<int, std::string> SimProgram::Finish() {
  // Closing standard input lets the program see end of file before the wait below.
  close(in);
  int status = -1;
  const auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
  while (pid > 0 && waitpid(pid, &status, WNOHANG) == 0) {
    if (ms_left(deadline) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      status = -1;
      break;
    }
    usleep(10000);
  }
  // Standard error is read only after the child has ended, up to 64 KiB.
  const std::string said = read_some(err, 1 << 16);
  close(out);
  close(err);
  pid = -1;
  return {status, said};
}

SimProgram::~SimProgram() {
  if (pid > 0) Finish();
}
