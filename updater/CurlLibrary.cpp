/*
 * Loads libcurl with dlopen once per process, binds the six easy functions it needs plus
 * curl_global_init, and runs global init before any handle exists. Curl() hands out the cached
 * table, or the reason loading failed.
 */
#include "updater/CurlLibrary.h"

#include <dlfcn.h>

#include <mutex>

namespace {

struct Loaded {
  CurlLibrary library{};
  bool ok = false;
  std::string failure;
};

// The chain of && calls stops at the first missing symbol, so failure names that symbol alone.
template <class F>
bool bind(void* handle, const char* name, F& function, std::string& failure) {
  function = reinterpret_cast<F>(dlsym(handle, name));
  if (function == nullptr) failure = std::string(CURL_SONAME " lacks ") + name;
  return function != nullptr;
}

Loaded load() {
  Loaded loaded;
  // Kept for the life of the process: transfers may still run on other threads at exit.
  void* handle = dlopen(CURL_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    loaded.failure = std::string(CURL_SONAME " could not be loaded: ") + (reason != nullptr ? reason : "unknown");
    return loaded;
  }
  CurlLibrary& l = loaded.library;
  CURLcode (*global_init)(long) = nullptr;
  std::string& why = loaded.failure;
  const bool bound = bind(handle, "curl_global_init", global_init, why) && bind(handle, "curl_easy_init", l.easy_init, why) &&
                     bind(handle, "curl_easy_setopt", l.easy_setopt, why) &&
                     bind(handle, "curl_easy_perform", l.easy_perform, why) &&
                     bind(handle, "curl_easy_getinfo", l.easy_getinfo, why) &&
                     bind(handle, "curl_easy_strerror", l.easy_strerror, why) &&
                     bind(handle, "curl_easy_cleanup", l.easy_cleanup, why);
  if (!bound) return loaded;
  // Not thread-safe in libcurl itself, so done here once, before any handle exists.
  if (const CURLcode rc = global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    loaded.failure = std::string("libcurl could not be set up: ") + l.easy_strerror(rc);
    return loaded;
  }
  loaded.ok = true;
  return loaded;
}

}  // namespace

const CurlLibrary* Curl(std::string* why) {
  // A function-local static is built once even with concurrent callers; a failure is kept and
  // given to every later call without a retry.
  static const Loaded loaded = load();
  if (!loaded.ok && why != nullptr) *why = loaded.failure;
  return loaded.ok ? &loaded.library : nullptr;
}
