#include "ui/Log.h"

#include <sys/time.h>

#include <cstdarg>
#include <ctime>
#include <mutex>

uint32_t Log::package_bitmask = 0;
FILE* Log::fh = nullptr;

namespace {

// The download's worker logs while the main thread does: a line and its stamp go out whole.
std::mutex g_writing;
bool g_stamped = false;
bool g_atLineStart = true;

}  // namespace

void Log::SetTimeStamps(bool on) {
  std::lock_guard<std::mutex> hold(g_writing);
  g_stamped = on;
  g_atLineStart = true;
}

std::string Log::LineStamp() {
  timeval now{};
  gettimeofday(&now, nullptr);
  tm local{};
  const time_t seconds = now.tv_sec;
  localtime_r(&seconds, &local);
  char text[48];
  const size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  std::snprintf(text + length, sizeof text - length, ".%03d ", static_cast<int>(now.tv_usec / 1000));
  return text;
}

void Log::log(uint32_t package, const char* format, ...) {
  if (!IsActive(package)) return;
  char buffer[BUFFER_SIZE];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  std::lock_guard<std::mutex> hold(g_writing);
  if (fh == nullptr) return;
  if (!g_stamped) {
    std::fputs(buffer, fh);
    return;
  }
  // Every line that starts in this text gets its stamp; one write for the whole text.
  const std::string stamp = LineStamp();
  std::string text;
  for (const char* c = buffer; *c != '\0'; ++c) {
    if (g_atLineStart) text += stamp;
    text += *c;
    g_atLineStart = *c == '\n';
  }
  std::fputs(text.c_str(), fh);
}
