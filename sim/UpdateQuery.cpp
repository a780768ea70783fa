/*
 * Checks the query of an update request against the exact form the client writes: keys in
 * ascending order, values percent-encoded only where needed and with upper-case digits, a closing
 * "&", and for each op exactly its own keys. Read returns the parsed query or a message naming the
 * first departure from that form. ParseSerialText reads serial numbers for sn and for each word of
 * fp.
 */
#include "sim/UpdateQuery.h"

#include <vector>

namespace updatesim {
namespace {

struct OpKeys {
  const char* op;
  std::vector<const char*> keys;  // ascending, as they must arrive
};

// Built once on first use; each op's keys are listed in the order a query must carry them.
const std::vector<OpKeys>& op_keys() {
  static const std::vector<OpKeys> table = {
      {"hi", {"op", "rv"}},
      {"qu", {"op", "sn"}},
      {"bird", {"bld", "fw", "no_cal", "op", "sn"}},
      {"builds", {"op", "sn"}},
      {"fix", {"brief", "fp", "op"}},
      {"ent_jwt", {"json", "op", "sn"}},
  };
  return table;
}

bool decimal(const std::string& text) {
  // Only length and digits are checked, so up to ten digits pass.
  if (text.empty() || text.size() > 10) return false;
  for (const char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// Four serial-number texts joined by single spaces.
bool fingerprint(const std::string& text) {
  // 35 characters: words at 0, 9, 18 and 27, with a space after each of the first three.
  if (text.size() != 4 * 8 + 3) return false;
  for (size_t i = 0; i < 4; ++i) {
    const size_t at = i * 9;
    uint32_t word = 0;
    // The parsed word is discarded; only the form matters here.
    if (!ParseSerialText(text.substr(at, 8), &word)) return false;
    if (i < 3 && text[at + 8] != ' ') return false;
  }
  return true;
}

bool unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower case is not how the client writes it
}

// The value a percent-encoded text stands for, or nothing when the client would not have written
// it so: a byte left bare that it encodes, an unreserved one it encoded, lower-case digits.
bool decode(const std::string& text, std::string* value) {
  value->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (unreserved(text[i])) {
      *value += text[i];
      continue;
    }
    // A '%' needs two more characters after it.
    if (text[i] != '%' || i + 2 >= text.size()) return false;
    const int high = hex_digit(text[i + 1]), low = hex_digit(text[i + 2]);
    if (high < 0 || low < 0) return false;
    const char c = static_cast<char>(high << 4 | low);
    // For example, "%41" is refused, since the client writes 'A' bare.
    if (unreserved(c)) return false;
    *value += c;
    i += 2;
  }
  return true;
}

}  // namespace

bool ParseSerialText(const std::string& text, uint32_t* serial) {
  // Exactly eight upper-case hex digits: "0000ABCD" gives 0xABCD, while lower case or a sign
  // fails.
  if (text.size() != 8) return false;
  uint32_t value = 0;
  for (const char c : text) {
    uint32_t digit = 0;
    if (c >= '0' && c <= '9')
      digit = uint32_t(c - '0');
    else if (c >= 'A' && c <= 'F')
      digit = uint32_t(c - 'A' + 10);
    else
      return false;
    value = value << 4 | digit;
  }
  *serial = value;
  return true;
}

std::variant<UpdateQuery, std::string> UpdateQuery::Read(const std::string& target) {
  const size_t mark = target.find('?');
  if (mark == std::string::npos) return std::string("no query");
  const std::string query = target.substr(mark + 1);
  // With the closing "&", every pair ends in one, so the find below never returns npos.
  if (query.empty() || query.back() != '&') return std::string("the query does not end with \"&\"");
  std::vector<std::pair<std::string, std::string>> pairs;
  for (size_t at = 0; at < query.size();) {
    const size_t end = query.find('&', at);
    const std::string piece = query.substr(at, end - at);
    const size_t equals = piece.find('=');
    // An empty key is refused but an empty value ("k=&") passes; an empty piece from "&&" has no
    // '=' and fails here.
    if (equals == std::string::npos || equals == 0) return "not key=value: \"" + piece + "\"";
    std::string value;
    if (!decode(piece.substr(equals + 1), &value))
      return "value not percent-encoded as the client writes it: \"" + piece + "\"";
    pairs.emplace_back(piece.substr(0, equals), value);
    at = end + 1;
  }
  // Strict order also refuses a repeated key, and std::string compares byte by byte, so "no_cal"
  // comes before "op".
  for (size_t i = 1; i < pairs.size(); ++i)
    if (!(pairs[i - 1].first < pairs[i].first))
      return "key \"" + pairs[i].first + "\" out of order after \"" + pairs[i - 1].first + "\"";

  UpdateQuery q;
  for (const auto& [key, value] : pairs) q.values[key] = value;
  // A missing op becomes empty and fails as an unknown op below.
  q.op = q.values.count("op") != 0 ? q.values["op"] : "";
  const OpKeys* keys = nullptr;
  for (const OpKeys& k : op_keys())
    if (q.op == k.op) keys = &k;
  if (keys == nullptr) return "unknown op \"" + q.op + "\"";
  // With keys sorted and unique, the same count and the same key at each position mean exactly the
  // op's key set.
  if (pairs.size() != keys->keys.size()) return "op " + q.op + " takes " + std::to_string(keys->keys.size()) + " keys";
  for (size_t i = 0; i < pairs.size(); ++i)
    if (pairs[i].first != keys->keys[i]) return "op " + q.op + " does not take \"" + pairs[i].first + "\"";

  const auto& v = q.values;
  // The serial is stored in q.serial as well as left as text in values.
  if (v.count("sn") != 0 && !ParseSerialText(v.at("sn"), &q.serial)) return "serial number not %08X: " + v.at("sn");
  if (v.count("rv") != 0 && v.at("rv") != "2") return "rv is not 2";
  if (v.count("brief") != 0 && v.at("brief") != "true") return "brief is not true";
  if (v.count("json") != 0 && v.at("json") != "false") return "json is not false";
  if (v.count("no_cal") != 0 && v.at("no_cal") != "true" && v.at("no_cal") != "false")
    return "no_cal is neither true nor false";
  if (v.count("bld") != 0 && !decimal(v.at("bld"))) return "bld is not a decimal number: " + v.at("bld");
  // Percent decoding has already turned each %20 into a space.
  if (v.count("fp") != 0 && !fingerprint(v.at("fp")))
    return "fingerprint not four %08X words joined by %20: " + v.at("fp");
  return q;
}

}  // namespace updatesim
