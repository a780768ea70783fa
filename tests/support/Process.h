#pragma once
// Runs a program with captured output and a hard time limit, and makes scratch directories.
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal
  bool timedOut = false;
  std::string out;
  std::string err;
};

struct ProcessOptions {
  // "NAME=value" sets, "NAME" alone removes a variable from the inherited environment.
  std::vector<std::string> env;
  std::string workingDirectory;
  int timeoutMs = 20000;
  // When non-zero, the largest file the program may write (RLIMIT_FSIZE), with SIGXFSZ ignored
  // so that a write beyond it fails instead of killing the program.
  unsigned long fileSizeLimit = 0;
  // Called with everything the program wrote so far each time more arrived; it may signal the
  // program (kill) at the moment its output shows it has come to some point.
  std::function<void(pid_t pid, const std::string& out, const std::string& err)> onOutput;
  // The program's waits between tries run fast: the test clock library is preloaded into it (see
  // tests/support/TestClock.cpp; TESSALOOM_TEST_CLOCK_SCALE in env sets another factor).
  bool fastRetries = false;
};

inline ProcessOptions WithEnv(std::vector<std::string> env) {
  ProcessOptions options;
  options.env = std::move(env);
  return options;
}

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// Runs body in a forked child and answers its exit status (its return value), or 128 + signal.
// With a time limit, a child still running after it is killed (128 + SIGKILL): a body that
// would block for ever fails the test instead of hanging it.
int RunInChild(const std::function<int()>& body, int timeoutMs = 0);

// Runs the updater binary under test.
ProcessResult RunUpdater(const std::vector<std::string>& args, const ProcessOptions& options = {});

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
std::vector<std::string> ListDirectory(const std::string& path);  // sorted, without . and ..
