// Update-server replies as they arrive: arbitrary bodies cut into arbitrary pieces, read line by
// line (the small replies) and as a build answer (the payload handed on), under a cap. Whatever
// the cut, the lines and verdict are those of the whole body, nothing held outgrows what the
// cap lets in, and a build answer's payload is the one the whole-body parser cuts out.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "updater/BuildReplyReader.h"
#include "updater/ReplyLines.h"
#include "updater/UpdateServerRequest.h"

namespace {

using Lines = std::vector<std::pair<size_t, std::string>>;

struct Read {
  Lines lines;
  bool answered = false, ok = false;
  std::string verdict;
  size_t mostHeld = 0;
};

// Piece lengths from the seed: 1 to 64 bytes, repeating.
std::vector<size_t> pieces(uint8_t seed, size_t total) {
  std::vector<size_t> lengths;
  uint32_t state = seed * 2654435761u + 1;
  for (size_t used = 0; used < total;) {
    state = state * 1103515245u + 12345u;
    const size_t length = std::min<size_t>(1 + (state >> 16) % 64, total - used);
    lengths.push_back(length);
    used += length;
  }
  return lengths;
}

Read read_lines(const std::string& body, const std::vector<size_t>& lengths) {
  Read r;
  ReplyLines lines([&r](size_t number, std::string_view line) { r.lines.emplace_back(number, line); });
  size_t at = 0;
  for (const size_t length : lengths) {
    lines.Take(body.data() + at, length);
    at += length;
    r.mostHeld = std::max(r.mostHeld, lines.Held());
  }
  lines.Finish();
  r.answered = lines.Answered();
  r.ok = lines.SaysOk();
  r.verdict = lines.Verdict();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t seed = data[0];
  const size_t cap = 16 + size_t{data[1]} * 16;
  // What a transfer lets in before its cap stops it.
  const std::string body(reinterpret_cast<const char*>(data + 2), std::min(size - 2, cap));

  const Read whole = read_lines(body, {body.size()});
  const Read cut = read_lines(body, pieces(seed, body.size()));
  if (cut.lines != whole.lines || cut.answered != whole.answered || cut.ok != whole.ok || cut.verdict != whole.verdict)
    abort();
  if (cut.mostHeld > body.size() || whole.verdict.size() > ReplyLines::kVerdictLength) abort();
  for (const auto& [number, line] : whole.lines)
    if (line.empty() || line.find('\n') != std::string::npos || number == 0) abort();

  // The same bytes as a build answer, with the cap as its head limit.
  std::string head, payload;
  BuildReplyReader reader([&payload](const char* text, size_t length) { payload.append(text, length); }, cap / 2);
  bool stopped = false;
  size_t at = 0;
  size_t largest = 0;
  try {
    for (const size_t length : pieces(static_cast<uint8_t>(seed ^ 0x5A), body.size())) {
      largest = std::max(largest, length);
      reader.Take(head, body.data() + at, length);
      at += length;
      if (head.size() > cap / 2 + largest) abort();
    }
  } catch (const std::runtime_error&) {
    stopped = true;
  }
  HTTPResponse response("http://127.0.0.1/cgi/u", 200, body);
  std::string expected = "untouched";
  const bool ok = UpdateServerRequest::ParseGetBuild(response, expected);
  if (!stopped && ok && body.find('\n', body.find("ok")) != std::string::npos && payload != expected) abort();
  if (!ok && !payload.empty()) abort();
  return 0;
}
