#pragma once
// A byte stream with a test on the other end of the wire: bytes fed here reach the reader,
// every write is recorded as one block, and writes can be failed or held. Safe to use from
// the link's threads and the test at once; the stream may outlive this object or the other
// way round.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "tessaloom/common/aStream.h"

using Bytes = std::vector<uint8_t>;

class WireStream {
 public:
  WireStream();
  ~WireStream();
  WireStream(const WireStream&) = delete;
  WireStream& operator=(const WireStream&) = delete;

  // A stream over this wire; the caller (or the link it is given to) owns it.
  aStreamRef MakeStream();

  void Feed(const Bytes& bytes);
  // The next reads answer this code once each.
  void FailReads(aErr code, int times);
  void FailWrites(aErr code);
  // While held, a write waits (at most 10 s) before it is recorded.
  void HoldWrites(bool hold);
  // Waits (at most ms) until a write is waiting on the hold.
  bool WaitForHeldWrite(int ms = 10000) const;

  std::vector<Bytes> Writes() const;
  Bytes Written() const;
  size_t Deletes() const;
  // Every write call, failed or not.
  size_t WriteAttempts() const;
  // Waits (at most ms) until the bytes written contain `part`.
  bool WaitForWritten(const Bytes& part, int ms = 3000) const;
  bool WaitFor(const std::function<bool(const Bytes& written)>& condition, int ms = 3000) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Where `part` first occurs in `whole`, or std::string::npos.
size_t FindBytes(const Bytes& whole, const Bytes& part, size_t from = 0);
size_t CountBytes(const Bytes& whole, const Bytes& part);
