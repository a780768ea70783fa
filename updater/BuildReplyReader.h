#pragma once
// A GetBuild answer read as it arrives: "ok" on its first non-empty line, then the BIRD file as
// one line of base64. The lines up to and with "ok" stay in the response's body, where the
// checks every answer gets look; the payload line goes on piece by piece; whatever follows it
// is dropped. Split anywhere, a body gives the same payload that ParseGetBuild cuts out of it
// whole. With a head limit, the lines before the payload never hold more than it: an "ok" line
// longer than that stops the transfer, and of any other answer only that much is kept.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

class BuildReplyReader {
 public:
  using Payload = std::function<void(const char* text, size_t length)>;
  explicit BuildReplyReader(Payload payload, size_t headLimit = SIZE_MAX)
      : payload_(std::move(payload)), headLimit_(headLimit) {}

  // The next piece of the body; body is the response's. Throws std::runtime_error when the
  // "ok" line goes past the head limit.
  void Take(std::string& body, const char* data, size_t length);

 private:
  enum class State { Head, Gap, Line, Done, Refused };
  void head(std::string& body);
  void rest(const char* data, size_t length);

  Payload payload_;
  size_t headLimit_;
  State state_ = State::Head;
  size_t searched_ = 0;  // the head holds no line end between its first line and here
};
