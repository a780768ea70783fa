#include "support/ThreadState.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>

pid_t ThisThreadId() { return pid_t(syscall(SYS_gettid)); }

bool WaitingOnFutex(pid_t thread) {
  // The first field is the number of the system call the thread is blocked in.
  std::ifstream in("/proc/self/task/" + std::to_string(thread) + "/syscall");
  long number = -1;
  return bool(in >> number) && number == SYS_futex;
}
