#pragma once
// An update-server reply read line by line as it arrives: lines end at line feeds and empty
// lines vanish. The first line is the verdict ("ok" or the server's refusal); once it said "ok",
// each later line goes to the handler as soon as it is whole, numbered from 1. Only the line
// being read is held, so a reply costs what its longest line does, however many lines it has.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

class ReplyLines {
 public:
  using Line = std::function<void(size_t number, std::string_view line)>;
  explicit ReplyLines(Line each = nullptr) : each_(std::move(each)) {}

  void Take(const char* data, size_t length);
  // The reply ended: a last line without its line feed counts too.
  void Finish();

  // Whether a first line arrived, and whether it begins with "ok".
  bool Answered() const { return lines_ > 0; }
  bool SaysOk() const { return ok_; }
  // The beginning of the first line (at most kVerdictLength bytes), for the words of a refusal.
  const std::string& Verdict() const { return verdict_; }
  static constexpr size_t kVerdictLength = 80;
  // Bytes held now: the line that has not ended yet.
  size_t Held() const { return partial_.size(); }

 private:
  void line(std::string_view text);

  Line each_;
  std::string partial_;
  size_t lines_ = 0;
  bool ok_ = false;
  std::string verdict_;
};
