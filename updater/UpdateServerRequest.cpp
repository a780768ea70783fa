/*
 * Sends the update server's requests as HTTP GETs and turns each answer into results. Each request
 * builds its query, reads the answer with ReplyLines through a small line handler (BuildQuery,
 * BuildListing, RecoveryAnswer, TokenAnswer), and lets accepted check status 200 and the "ok"
 * verdict before any output is written. GetBuild streams the payload through BuildReplyReader
 * instead. The Parse functions run the same handlers over a whole response already held. Version
 * texts become three-byte keys that order SortBuildsByVersion.
 */
#include "updater/UpdateServerRequest.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>

#include "ui/Log.h"
#include "ui/UpdaterDisplayInterface.h"
#include "tessaloom/common/aDefs.h"
#include "tessaloom/common/aVersion.h"
#include "updater/ReplyLines.h"

namespace {

using VersionKey = std::array<uint8_t, 3>;
using Display = UpdaterDisplayInterface;

// A null URL selects UPDATER_DEFAULT_URL; any other pointer is used as given.
const char* server(const char* url) { return url != nullptr ? url : UPDATER_DEFAULT_URL; }

// Where the first non-empty line begins (empty lines vanish in the split, so a reply may
// start with some).
size_t first_line(const std::string& body) {
  const size_t start = body.find_first_not_of('\n');
  // An empty body, or one of only newlines, gives body.size(), so a compare from there sees no
  // "ok"; "\n\nok\n" gives 2.
  return start == std::string::npos ? body.size() : start;
}

// Writes the cause only when one was given and always answers false, so callers can write "return
// failed(...)" or "... || failed(...)".
bool failed(std::string* cause, const std::string& why) {
  if (cause != nullptr) *cause = why;
  return false;
}

// Only two characters are compared from the first non-empty line, so "ok 1" and "okay" both pass.
bool says_ok(const std::string& body) { return body.compare(first_line(body), 2, "ok") == 0; }

std::string cut_at_line_end(std::string_view text) { return std::string(text.substr(0, text.find_first_of("\r\n"))); }

// The words of an answer whose first line is not "ok".
std::string refusal(std::string_view verdict) {
  // The verdict is clipped to kVerdictLength, then to its first line end, then made printable
  // before it is quoted.
  const std::string line = Display::printable(cut_at_line_end(verdict.substr(0, ReplyLines::kVerdictLength)));
  return line.empty() ? "the server's answer was empty" : "the server answered \"" + line + "\" instead of \"ok\"";
}

// The checks every answer gets that did arrive: status 200, and a first line "ok" (which the
// caller read, whole or as it came).
bool accepted(const char* name, const HTTPResponse& response, const ReplyLines& lines, std::string* cause) {
  // The status is checked before the verdict, so a refusal's words are only ever taken from a 200
  // answer.
  if (response.get_status() != 200) {
    const std::string words = Display::printable(response.body(), true);
    if (std::strcmp(name, "ping") == 0)
      Log::log(DEBUG_ServerComm, "PING ==> [%d] [%s]\n", static_cast<int>(response.get_status()), words.c_str());
    else
      Log::log(DEBUG_ServerComm, "%s ==> [%d] [%s]\n", name, static_cast<int>(response.get_status()), words.c_str());
    // Gives causes such as "HTTP 404 Not Found", or just "HTTP 500" when the reason is empty.
    return failed(cause, "HTTP " + std::to_string(response.get_status()) +
                             (response.reason().empty() ? std::string() : " " + Display::printable(response.reason())));
  }
  if (!lines.SaysOk()) {
    Log::log(DEBUG_ServerComm, "ServerCommClass: %s failed [%s]\n", name,
             Display::printable(response.get_request()).c_str());
    return failed(cause, refusal(lines.Verdict()));
  }
  return true;
}

// One request whose answer is a reply: small, read line by line as it arrives into lines. True
// when it said "ok"; the lines after it have then been handed on.
bool ask(const char* name, const char* url, const HTTPParameters& parameters, ReplyLines& lines, std::string* cause,
         bool secret = false) {
  HTTPRequest::Options options;
  options.expect = HTTPRequest::Expect::Reply;
  options.secret = secret;
  // Each chunk is handed to lines as it arrives; lines is the caller's, so it outlives the GET
  // that uses it.
  options.reader = [&lines](HTTPResponse&, const char* data, size_t length) { lines.Take(data, length); };
  try {
    const HTTPResponse response = HTTPRequest::GET(server(url), parameters, options);
    // Finish runs before accepted asks SaysOk, so the verdict is read from the whole reply.
    lines.Finish();
    return accepted(name, response, lines, cause);
  } catch (const std::exception& e) {
    Log::log(DEBUG_ServerComm, "%s ==> [%s]\n", name, e.what());
    return failed(cause, e.what());
  }
}

// A whole body through the same reading as a request's.
ReplyLines& read_whole(ReplyLines& lines, const HTTPResponse& response) {
  // The same Take and Finish pair as a live request, so a whole body and a streamed one read
  // alike.
  lines.Take(response.body().data(), response.body().size());
  lines.Finish();
  return lines;
}

struct BuildQuery {
  std::optional<std::string> build, tag;
  void operator()(size_t number, std::string_view line) {
    if (number == 1) build = std::string(line);
    if (number == 2) tag = cut_at_line_end(line);
  }
  void into(std::string& buildOut, std::string& tagOut) const {
    if (build) buildOut = *build;
    if (tag) tagOut = *tag;
  }
};

struct BuildListing {
  BuildMap builds;
  void operator()(size_t, std::string_view line) {
    Log::log(DEBUG_ServerComm, "%s processing entry: [%s]\n", "GetBuildList", Display::printable(line).c_str());
    // Lines under three characters are skipped as entries.
    if (line.size() < 3) return;
    // The build runs to the first ';' or '\r': "1234;1.2.3\r" gives build "1234", and "1234" alone
    // gives an empty version.
    const size_t first_end = line.find_first_of(";\r");
    const std::string build(line.substr(0, first_end));
    if (build.empty()) return;
    std::string version;
    if (first_end != std::string_view::npos && line[first_end] == ';') {
      const size_t from = first_end + 1;
      const size_t to = line.find_first_of(";\r", from);
      // With no closing ';' or '\r' the version runs to the end; "1234;1.2.3;x" gives "1.2.3".
      version = std::string(line.substr(from, to == std::string_view::npos ? to : to - from));
    }
    // A repeated build keeps its first version, and only new entries are logged.
    if (builds.emplace(build, version).second)
      Log::log(DEBUG_ServerComm, "%s [%.10s][%.10s]\n", "GetBuildList", Display::printable(build).c_str(),
               Display::printable(version).c_str());
  }
};

struct RecoveryAnswer {
  std::string serial, build;
  size_t lines = 0;
  void operator()(size_t number, std::string_view line) {
    // Records the highest line number seen, so recovery_numbers can require both lines.
    lines = number;
    if (number == 1) serial = std::string(line);
    if (number == 2) build = std::string(line);
  }
};

struct TokenAnswer {
  std::optional<std::string> line;
  void operator()(size_t number, std::string_view text) {
    // Only the first line is kept, and it is logged through withheld so the token text stays out
    // of the log.
    if (number != 1) return;
    Log::log(DEBUG_ServerComm, "%s processing entry: [%s]\n", "GetDeviceJWT", Display::withheld(text).c_str());
    line = std::string(text);
  }
};

// Each piece compares as an unsigned byte, as the modules store it.
std::optional<VersionKey> version_key(const std::string& version) {
  // An empty result means the text did not have exactly three dot-separated pieces.
  const auto parts = UpdateServerRequest::SplitTessaloomVersion(version);
  if (parts.empty()) return std::nullopt;
  try {
    // stoi throws on a piece that starts with no digits; the cast keeps the value modulo 256, so
    // 300 becomes 44.
    return VersionKey{static_cast<uint8_t>(std::stoi(parts[0])), static_cast<uint8_t>(std::stoi(parts[1])),
                      static_cast<uint8_t>(std::stoi(parts[2]))};
  } catch (const std::exception& e) {
    Log::log(DEBUG_ServerComm, "%s: Exception converting version: %s\n", "_sortVersion", e.what());
    return std::nullopt;
  }
}

bool newer(const VersionKey& a, const VersionKey& b) {
  // newer negates aVersion_IsAtLeastCompare with b's pieces first; _sortVersion calls it both
  // ways, so equal keys fall through to build order.
  return !aVersion_IsAtLeastCompare(b[0], b[1], b[2], a[0], a[1], a[2]);
}

// A whole number in the given base, nothing before or after it but a line's carriage return.
bool parse_u32(const std::string& text, int base, uint32_t& out) {
  const std::string digits = cut_at_line_end(text);
  // A leading sign or space is refused here because strtoull would otherwise accept it.
  if (digits.empty() || digits[0] == '-' || digits[0] == '+' || std::isspace(static_cast<unsigned char>(digits[0])))
    return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(digits.c_str(), &end, base);
  // end must reach the terminator, so "1A2B" in base 16 passes but "1A2B x" does not; with base 0,
  // "0x10" reads 16 and "010" reads 8.
  if (errno != 0 || end == digits.c_str() || *end != '\0' || value > UINT32_MAX) return false;
  out = static_cast<uint32_t>(value);
  return true;
}

// The serial number (hexadecimal) and build (any base strtoul takes) of a fix answer.
bool recovery_numbers(const ReplyLines& lines, const RecoveryAnswer& answer, uint32_t* serial, uint32_t* build) {
  Log::log(DEBUG_ServerComm, "%s [%.20s][%.20s][%.20s]\n", "GetRecoveryInfo",
           Display::printable(lines.Verdict()).c_str(), Display::printable(answer.serial.substr(0, 20)).c_str(),
           Display::printable(answer.build.substr(0, 20)).c_str());
  // Both numbers or neither: a recovery must never start from half an answer.
  uint32_t s = 0, b = 0;
  // Fewer than two lines, or either number unreadable, fails before any output is written.
  if (answer.lines < 2 || !parse_u32(answer.serial, 16, s) || !parse_u32(answer.build, 0, b)) return false;
  if (serial != nullptr) *serial = s;
  if (build != nullptr) *build = b;
  return true;
}

// The pieces of a text between its dots (one piece when it has none).
std::vector<std::string> split_dots(std::string_view text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t dot = text.find('.', start);
    // "1.2.3" gives three pieces, "1..2" gives "1", "" and "2", and an empty text gives one empty
    // piece.
    parts.emplace_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// A token of three dot-separated parts of at least two characters each, up to the line's end.
bool token_of(std::string_view line, std::string& token) {
  const std::string candidate = cut_at_line_end(line);
  // Texts of two characters or fewer are refused before splitting.
  if (candidate.size() <= 2) return false;
  const std::vector<std::string> parts = split_dots(candidate);
  if (parts.size() != 3) return false;
  for (const auto& part : parts)
    if (part.size() < 2) return false;
  // token is written only when every check passed; on refusal it keeps its old value.
  token = parts[0] + "." + parts[1] + "." + parts[2];
  return true;
}

}  // namespace

bool UpdateServerRequest::ping(const char* url, std::string* cause) {
  ReplyLines lines;
  // ping has no line handler: only the status and the "ok" verdict decide it.
  return ask("ping", url, {{"op", "hi"}, {"rv", "2"}}, lines, cause);
}

bool UpdateServerRequest::QueryBuild(uint32_t serial, std::string& build, std::string& firmwareTag, const char* url,
                                     std::string* cause) {
  BuildQuery query;
  // std::ref makes ReplyLines call this query object rather than a copy, so query holds the lines
  // once ask returns.
  ReplyLines lines(std::ref(query));
  if (!ask("QueryBuild", url, {{"op", "qu"}, {"sn", aDefs_SerialText(serial)}}, lines, cause)) return false;
  // Outputs change only after a successful request.
  query.into(build, firmwareTag);
  return true;
}

bool UpdateServerRequest::GetBuild(uint32_t serial, const char* firmwareTag, const char* build, std::string& payload,
                                   const char* url, bool noCalibration, std::string* cause) {
  std::string received;
  const auto keep = [&received](const char* text, size_t length) { received.append(text, length); };
  // The streaming overload collects the pieces here; payload is replaced only when the whole
  // transfer succeeded.
  if (!GetBuild(serial, firmwareTag, build, keep, url, noCalibration, cause)) return false;
  payload = std::move(received);
  return true;
}

bool UpdateServerRequest::GetBuild(uint32_t serial, const char* firmwareTag, const char* build,
                                   const BuildReplyReader::Payload& payload, const char* url, bool noCalibration,
                                   std::string* cause) {
  // What comes before the payload is a reply's worth at most.
  BuildReplyReader reader(payload, HTTPRequest::GetLimits().maxReplyBytes);
  HTTPRequest::Options options;
  options.expect = HTTPRequest::Expect::Build;
  options.reader = [&reader](HTTPResponse& response, const char* data, size_t length) {
    // The reader gets the response body along with each chunk, so it can leave the head lines
    // there.
    reader.Take(response.body(), data, length);
  };
  const HTTPParameters parameters = {{"op", "bird"},
                                     {"sn", aDefs_SerialText(serial)},
                                     {"fw", firmwareTag != nullptr ? firmwareTag : ""},
                                     {"bld", build != nullptr ? build : ""},
                                     {"no_cal", noCalibration ? "true" : "false"}};
  try {
    const HTTPResponse response = HTTPRequest::GET(server(url), parameters, options);
    // The reader left the lines up to "ok" in the body: the verdict is read from there.
    ReplyLines head;
    // The head is read only for status 200; any other status fails in accepted before the lines
    // are looked at.
    if (response.get_status() == 200) read_whole(head, response);
    return accepted("GetBuild", response, head, cause);
  } catch (const std::exception& e) {
    Log::log(DEBUG_ServerComm, "%s ==> [%s]\n", "GetBuild", e.what());
    return failed(cause, e.what());
  }
}

bool UpdateServerRequest::GetBuildList(uint32_t serial, BuildMap& builds, const char* url, std::string* cause) {
  // Cleared first, so a failed request leaves the caller an empty map.
  builds.clear();
  BuildListing listing;
  ReplyLines lines(std::ref(listing));
  if (!ask("GetBuildList", url, {{"op", "builds"}, {"sn", aDefs_SerialText(serial)}}, lines, cause)) return false;
  // The listing is handed over only when the reply said "ok".
  builds = std::move(listing.builds);
  return true;
}

bool UpdateServerRequest::GetRecoveryInfo(const uint32_t* fingerprint, uint32_t* serial, uint32_t* build,
                                          const char* url, std::string* cause) {
  // A null fingerprint is refused before any request goes out.
  if (fingerprint == nullptr) return failed(cause, "no fingerprint");
  char fp[64];
  // Four words joined by spaces, which go out as "%20".
  std::snprintf(fp, sizeof fp, "%08X %08X %08X %08X", fingerprint[0], fingerprint[1], fingerprint[2], fingerprint[3]);
  RecoveryAnswer answer;
  ReplyLines lines(std::ref(answer));
  if (!ask("GetRecoveryInfo", url, {{"op", "fix"}, {"fp", fp}, {"brief", "true"}}, lines, cause)) return false;
  // The cause is set here only when the request itself succeeded but the numbers did not.
  return recovery_numbers(lines, answer, serial, build) ||
         failed(cause, "the server's answer names no serial number and build for the fingerprint");
}

bool UpdateServerRequest::GetDeviceJWT(uint32_t serial, std::string& token, const char* url, std::string* cause) {
  TokenAnswer answer;
  ReplyLines lines(std::ref(answer));
  // The final true marks the token request as secret.
  if (!ask("GetDeviceJWT", url, {{"op", "ent_jwt"}, {"sn", aDefs_SerialText(serial)}, {"json", "false"}}, lines,
           cause, true))
    return false;
  // Fails with a cause when the reply had no first line or that line is not a token.
  return (answer.line && token_of(*answer.line, token)) || failed(cause, "the server's answer holds no token");
}

bool UpdateServerRequest::ParseQueryBuild(HTTPResponse& response, std::string& build, std::string& firmwareTag) {
  BuildQuery query;
  ReplyLines lines(std::ref(query));
  // The lines are taken in full before SaysOk is asked, as a live request does.
  if (!read_whole(lines, response).SaysOk()) return false;
  query.into(build, firmwareTag);
  return true;
}

bool UpdateServerRequest::ParseGetBuild(HTTPResponse& response, std::string& payload) {
  // The payload is most of a body of many megabytes: it is cut out in place and moved, never
  // copied line by line.
  std::string& body = response.body();
  // The payload is cleared only after the verdict passed, so a refused body leaves it as it was.
  if (!says_ok(body)) return false;
  payload.clear();
  // Trace "ok\n\nABC\nrest": start is 2 and skips to 4, end is 7, the body becomes "ABC", and
  // "rest" is dropped.
  size_t start = body.find('\n', first_line(body));
  // A reply that is only "ok", with no newline after it, succeeds with an empty payload.
  if (start == std::string::npos) return true;
  while (start < body.size() && body[start] == '\n') ++start;
  if (start >= body.size()) return true;
  const size_t end = body.find('\n', start);
  if (end != std::string::npos) body.resize(end);
  body.erase(0, start);
  payload = std::move(body);
  // After the move the body is cleared so it is left empty.
  body.clear();
  return true;
}

bool UpdateServerRequest::ParseGetBuildList(HTTPResponse& response, BuildMap& builds) {
  BuildListing listing;
  ReplyLines lines(std::ref(listing));
  if (!read_whole(lines, response).SaysOk()) return false;
  // builds is not cleared here; a key already present keeps its old version, since emplace does
  // not overwrite it.
  for (auto& entry : listing.builds) builds.emplace(entry.first, std::move(entry.second));
  return true;
}

bool UpdateServerRequest::ParseGetRecoveryInfo(HTTPResponse& response, uint32_t* serial, uint32_t* build) {
  RecoveryAnswer answer;
  ReplyLines lines(std::ref(answer));
  if (!read_whole(lines, response).SaysOk()) return false;
  return recovery_numbers(lines, answer, serial, build);
}

bool UpdateServerRequest::ParseGetDeviceJWT(HTTPResponse& response, std::string& token) {
  TokenAnswer answer;
  ReplyLines lines(std::ref(answer));
  if (!read_whole(lines, response).SaysOk()) return false;
  return answer.line && token_of(*answer.line, token);
}

std::vector<std::string> UpdateServerRequest::SplitTessaloomVersion(const std::string& version) {
  std::vector<std::string> parts = split_dots(version);
  // Any count other than three becomes an empty list, which version_key reads as unreadable.
  if (parts.size() != 3) parts.clear();
  return parts;
}

bool flows::_sortVersion(const std::pair<std::string, std::string>& a, const std::pair<std::string, std::string>& b) {
  const auto ka = version_key(a.second);
  const auto kb = version_key(b.second);
  // Two readable keys order newest first, so ("99","1.3.0") sorts before ("100","1.2.3"); equal
  // keys order by build text.
  if (ka && kb) {
    if (newer(*ka, *kb)) return true;
    if (newer(*kb, *ka)) return false;
    return a.first < b.first;
  }
  // Exactly one readable: it goes first. Neither readable: build text decides.
  if (ka || kb) return ka.has_value();
  return a.first < b.first;
}

BuildList UpdateServerRequest::SortBuildsByVersion(const BuildMap& builds) {
  BuildList sorted(builds.begin(), builds.end());
  // _sortVersion is a strict weak order, which std::sort requires.
  std::sort(sorted.begin(), sorted.end(), flows::_sortVersion);
  return sorted;
}
