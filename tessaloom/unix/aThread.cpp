/*
 * Wraps a POSIX thread in a heap handle: create starts entry(argument) and returns null on any
 * failure; destroy joins the thread, then frees the handle and nulls the caller's pointer.
 */
#include "tessaloom/unix/aThread.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <new>

struct aThread {
  pthread_t thread;
};

aThreadHandle aThread_Create(aThreadEntry entry, void* argument) {
  if (entry == nullptr) return nullptr;
  auto* t = new (std::nothrow) aThread{};
  if (t == nullptr) return nullptr;
  if (pthread_create(&t->thread, nullptr, entry, argument) != 0) {
    delete t;
    return nullptr;
  }
  return t;
}

int aThread_Destroy(aThreadHandle* handle) {
  if (handle == nullptr || *handle == nullptr) return EINVAL;
  // The join comes before the delete, so destroy blocks until entry returns; a join error is still
  // returned after the handle is freed.
  const int result = pthread_join((*handle)->thread, nullptr);
  delete *handle;
  *handle = nullptr;
  return result;
}

void aThread_Yield() { usleep(5); }

