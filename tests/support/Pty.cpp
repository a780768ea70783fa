/*
 * Runs a function in a forkpty child whose terminal is in raw mode. The parent reads the master
 * side, stamping each chunk with the time since the fork. It stops when the child closes its side
 * or the time limit passes. RunWithTerminalOutput concatenates the chunks.
 */
#include "support/Pty.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

std::string RunWithTerminalOutput(const std::function<void()>& body, int timeoutMs) {
  std::string output;
  for (const TerminalPiece& piece : RecordTerminalOutput(body, timeoutMs)) output += piece.bytes;
  return output;
}

std::vector<TerminalPiece> RecordTerminalOutput(const std::function<void()>& body, int timeoutMs) {
  struct termios raw;
  cfmakeraw(&raw);  // no newline translation, so the bytes arrive exactly as written
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, &raw, nullptr);
  if (pid < 0) throw std::runtime_error("forkpty");
  if (pid == 0) {
    // The child flushes stdout itself because _exit skips stdio flushing.
    body();
    std::fflush(stdout);
    _exit(0);
  }
  std::vector<TerminalPiece> output;
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    pollfd fd{master, POLLIN, 0};
    // A timeout or an interrupted poll returns to the deadline check at the top.
    if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[1024];
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) break;  // EIO once the child has closed its side
    const std::chrono::duration<double, std::milli> at = std::chrono::steady_clock::now() - started;
    output.push_back({at.count(), std::string(buffer, static_cast<size_t>(n))});
  }
  close(master);
  // Reaps the child, which on timeout was killed above.
  waitpid(pid, nullptr, 0);
  return output;
}
