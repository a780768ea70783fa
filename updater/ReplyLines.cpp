/*
 * Splits arriving bytes at line feeds with memchr, keeping a line cut across Take calls in
 * partial_ until its end comes. line() takes the first nonempty line as the verdict and hands the
 * rest on, numbered lines_ - 1, only when that verdict began with "ok".
 */
#include "updater/ReplyLines.h"

#include <cstring>

void ReplyLines::Take(const char* data, size_t length) {
  while (length > 0) {
    const void* found = std::memchr(data, '\n', length);
    if (found == nullptr) {
      partial_.append(data, length);
      return;
    }
    const size_t end = static_cast<size_t>(static_cast<const char*>(found) - data);
    // A line that arrived whole in this piece is handed on without a copy.
    if (partial_.empty()) {
      line(std::string_view(data, end));
    } else {
      partial_.append(data, end);
      line(partial_);
      partial_.clear();
    }
    data += end + 1;
    length -= end + 1;
  }
}

void ReplyLines::Finish() {
  if (partial_.empty()) return;
  line(partial_);
  partial_.clear();
}

void ReplyLines::line(std::string_view text) {
  if (text.empty()) return;
  if (lines_++ == 0) {
    verdict_ = std::string(text.substr(0, kVerdictLength));
    // A verdict shorter than two bytes, such as "o", compares unequal, so it is no "ok".
    ok_ = text.compare(0, 2, "ok") == 0;
    return;
  }
  if (ok_ && each_) each_(lines_ - 1, text);
}
