#include "updater/BuildReplyReader.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

void BuildReplyReader::Take(std::string& body, const char* data, size_t length) {
  if (state_ == State::Refused) return;
  if (state_ != State::Head) {
    rest(data, length);
    return;
  }
  body.append(data, length);
  head(body);
}

// An answer that is not "ok" is kept whole (up to the head limit), for the words of its refusal.
void BuildReplyReader::head(std::string& body) {
  // Blank lines before the first are dropped as they come, so however many there are they
  // never count against the head limit.
  const size_t blank = body.find_first_not_of('\n');
  body.erase(0, blank == std::string::npos ? body.size() : blank);
  const bool ok = body.size() >= 2 && body.compare(0, 2, "ok") == 0;
  if (!ok) {
    if (body.size() > headLimit_) {
      body.resize(headLimit_);
      state_ = State::Refused;
    }
    return;
  }
  // Only what arrived since the last look is searched, however long the first line grows.
  const size_t end = body.find('\n', searched_);
  searched_ = body.size();
  if (end == std::string::npos) {
    if (body.size() > headLimit_)
      throw std::runtime_error("the server's \"ok\" line is longer than " + std::to_string(headLimit_) + " bytes");
    return;
  }
  state_ = State::Gap;
  if (end + 1 < body.size()) {
    const std::string after = body.substr(end + 1);
    body.resize(end + 1);
    rest(after.data(), after.size());
  }
}

void BuildReplyReader::rest(const char* data, size_t length) {
  size_t i = 0;
  if (state_ == State::Gap) {
    while (i < length && data[i] == '\n') ++i;
    if (i < length) state_ = State::Line;
  }
  if (state_ != State::Line || i >= length) return;
  const void* newline = std::memchr(data + i, '\n', length - i);
  const size_t end = newline != nullptr ? static_cast<size_t>(static_cast<const char*>(newline) - data) : length;
  if (end > i && payload_) payload_(data + i, end - i);
  if (newline != nullptr) state_ = State::Done;
}
