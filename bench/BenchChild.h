#pragma once
// The programs a benchmark runs as children: started with their standard input and output on
// pipes, their first line read, their end awaited with a limit, and their peak memory taken.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace bench {

struct Child {
  pid_t pid = -1;
  int in = -1;   // its standard input
  int out = -1;  // its standard output
};

// With errors set, the child's standard error goes to that file instead.
inline Child start(const std::vector<std::string>& args, bool quiet, const std::string& errors = "") {
  int i[2], o[2];
  if (pipe2(i, O_CLOEXEC) != 0 || pipe2(o, O_CLOEXEC) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(i[0], 0);
    dup2(o[1], 1);
    if (!errors.empty()) {
      const int file = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(file, 2);
    } else if (quiet) {
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
    }
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(i[0]);
  close(o[1]);
  return {pid, i[1], o[0]};
}

// The first line the child writes, waiting at most 10 s.
inline std::string first_line(const Child& c) {
  using Clock = std::chrono::steady_clock;
  std::string line;
  const auto until = Clock::now() + std::chrono::seconds(10);
  for (char ch = 0; line.find('\n') == std::string::npos && Clock::now() < until;) {
    pollfd p{c.out, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    if (read(c.out, &ch, 1) != 1) break;
    line += ch;
  }
  return line;
}

// Waits for the child (at most limit seconds, then kills it); its status and peak memory.
inline int finish(Child& c, int limitSeconds, long* maxRssKb = nullptr) {
  using Clock = std::chrono::steady_clock;
  if (c.in >= 0) close(c.in);
  const auto until = Clock::now() + std::chrono::seconds(limitSeconds);
  int status = -1;
  rusage usage{};
  for (;;) {
    const pid_t done = wait4(c.pid, &status, WNOHANG, &usage);
    if (done == c.pid) break;
    if (Clock::now() > until) kill(c.pid, SIGKILL);
    usleep(2000);
  }
  if (c.out >= 0) close(c.out);
  if (maxRssKb != nullptr) *maxRssKb = usage.ru_maxrss;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace bench
