/*
 * Runs test programs and handles scratch files. RunProcess builds the child's environment from the
 * inherited one plus the option changes, then forks. The child's stdout and stderr go to pipes and
 * its stdin to /dev/null. The parent drains both pipes with poll until each one closes or the
 * deadline passes. On timeout it appends gdb stacks of the child and of this process to err, then
 * kills the child. RunInChild forks to run a function under an optional kill deadline.
 */
#include "support/Process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace {

// Each change first removes every inherited entry whose text starts with its name plus '='. It is
// then appended only if it contains '='. So "PATH=/bin" replaces PATH, and "PATH" alone just
// removes it.
std::vector<std::string> build_environment(const std::vector<std::string>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (const std::string& change : changes) {
    const size_t eq = change.find('=');
    const std::string name = change.substr(0, eq);
    std::erase_if(env, [&](const std::string& v) { return v.compare(0, name.size() + 1, name + "=") == 0; });
    if (eq != std::string::npos) env.push_back(change);
  }
  return env;
}

// Where a process that overran its time is stuck: every thread's stack, as gdb sees it. A hang
// seen only on another machine is otherwise a bare "killed" with nothing to go on.
std::string stacks_of(pid_t pid) {
  if (access("/usr/bin/gdb", X_OK) != 0) return "(gdb is not installed: no stacks)\n";
  // timeout bounds gdb to 30 s, LD_PRELOAD is cleared for gdb itself, and only thread headers and
  // frame lines are kept, at most 200.
  const std::string command = "env -u LD_PRELOAD timeout -s KILL 30 /usr/bin/gdb -nx -p " + std::to_string(pid) +
                              " -batch -ex 'thread apply all bt 30' 2>&1 | grep -E '^(Thread|#)' | head -n 200";
  std::string text;
  if (FILE* f = popen(command.c_str(), "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, f) != nullptr) text += line;
    pclose(f);
  }
  return text;
}

// The nullptr-ended char* array execve expects; it points into strings, so it is valid only while
// they stay unchanged.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  for (auto& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  ProcessResult result;
  int out[2], err[2];
  // The pipes are close-on-exec; dup2 in the child makes copies without that flag, so only fds 1
  // and 2 survive exec.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> args = argv;
  std::vector<std::string> changes = options.env;
  if (options.fastRetries) {
    // After what is preloaded already (umockdev's, say), and past AddressSanitizer's wish to
    // come first.
    const char* preload = std::getenv("LD_PRELOAD");
    const char* asan = std::getenv("ASAN_OPTIONS");
    changes.push_back(std::string("LD_PRELOAD=") + (preload != nullptr && *preload != '\0' ? std::string(preload) + ":" : "") +
                      TEST_CLOCK_LIBRARY);
    changes.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "") +
                      "verify_asan_link_order=0");
  }
  std::vector<std::string> env = build_environment(changes);
  // Everything that allocates is prepared before fork; the child only passes these arrays on.
  auto arg_p = pointers(args);
  auto env_p = pointers(env);

  // Between fork and exec the child may only make plain system calls: under a preload that
  // wraps open, chdir, read and write (umockdev's), those wrappers take locks that another
  // thread of this process may have held at the fork, and the child would wait on them for
  // ever without ever running the program.
  const int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devnull < 0) throw std::runtime_error("/dev/null");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    dup2(devnull, 0);
    // Calling through syscall bypasses any preloaded chdir wrapper. Exit 126 marks a failed
    // directory change, and 127 below marks a failed exec.
    if (!options.workingDirectory.empty() && syscall(SYS_chdir, options.workingDirectory.c_str()) != 0) _exit(126);
    if (options.fileSizeLimit != 0) {
      signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{options.fileSizeLimit, options.fileSizeLimit};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    execve(arg_p[0], arg_p.data(), env_p.data());
    _exit(127);
  }
  // Closing the parent's write ends lets each read end reach end of file once the child's copies
  // are closed.
  close(devnull);
  close(out[1]);
  close(err[1]);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.timeoutMs);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_fds = 2;
  while (open_fds > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      result.err += "\n--- still running after " + std::to_string(options.timeoutMs) + " ms; its threads:\n" +
                    stacks_of(pid) + "--- and this test's own threads:\n" + stacks_of(getpid());
      kill(pid, SIGKILL);
      break;
    }
    // A failed poll, such as one interrupted by a signal, goes round again; the deadline check
    // still ends the loop.
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
        if (options.onOutput) options.onOutput(pid, result.out, result.err);
      } else {
        // A read of zero or an error finishes that pipe; an fd of -1 makes poll ignore it.
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  waitpid(pid, &status, 0);
  // A death by signal maps to 128 plus the signal number; SIGKILL gives 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

int RunInChild(const std::function<int()>& body, int timeoutMs) {
  // Flushing before fork keeps buffered stdio output from being written by both processes.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) _exit(body());
  int status = 0;
  if (timeoutMs > 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        break;
      }
      // Checks every 10 ms until the child has ended or the deadline has passed.
      usleep(10000);
    }
  } else {
    waitpid(pid, &status, 0);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

ProcessResult RunUpdater(const std::vector<std::string>& args, const ProcessOptions& options) {
  std::vector<std::string> argv{UPDATER_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess(argv, options);
}

TempDir::TempDir() {
  // mkdtemp replaces XXXXXX in place with a unique suffix and creates the directory with mode
  // 0700.
  std::string pattern = (std::filesystem::temp_directory_path() / "tessaloom-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload keeps the destructor from throwing; a failed removal is ignored.
  std::filesystem::remove_all(path_, ignored);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::vector<std::string> ListDirectory(const std::string& path) {
  std::vector<std::string> names;
  std::error_code ec;
  // A missing or unreadable directory sets ec and answers an empty list instead of throwing.
  for (const auto& entry : std::filesystem::directory_iterator(path, ec)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}
