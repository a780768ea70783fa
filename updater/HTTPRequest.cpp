#include "updater/HTTPRequest.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "ui/Log.h"
#include "ui/UpdaterDisplayInterface.h"
#include "updater/CurlLibrary.h"

namespace {

using Display = UpdaterDisplayInterface;

std::mutex g_limitsLock;
HTTPRequest::Limits g_limits;

// Headers are a few hundred bytes from any honest server; more is refused, not collected.
constexpr size_t kMaxHeaderBytes = size_t{64} << 10;
// A reason phrase is a few words; the rest of a longer one is dropped.
constexpr size_t kMaxReason = 200;
constexpr char kProtocols[] = "http,https";

struct Transfer {
  HTTPResponse* response;
  const HTTPRequest::Options* options;
  size_t cap;          // the body of a 200 answer
  size_t refusalCap;   // the words of any other answer
  size_t headerBytes = 0;
};

struct CurlHandle {
  explicit CurlHandle(const CurlLibrary& library) : curl(library), handle(library.easy_init()) {}
  ~CurlHandle() {
    if (handle != nullptr) curl.easy_cleanup(handle);
  }
  CurlHandle(const CurlHandle&) = delete;
  CurlHandle& operator=(const CurlHandle&) = delete;
  const CurlLibrary& curl;
  CURL* handle;
};

std::string seconds_text(long ms) {
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ms) / 1000.0);
  return text;
}

void log_piece(const Transfer& transfer, const char* data, size_t size, size_t count) {
  if (!Log::IsActive(DEBUG_ServerComm)) return;
  const size_t bytes = size * count;
  const std::string_view piece(data, bytes);
  const std::string shown = transfer.options->secret ? Display::withheld(piece)
                                                     : Display::printable(piece.substr(0, 100), true);
  Log::log(DEBUG_ServerComm, "rcv_data called (..., %d, %d, %08X) [%100.100s]\n", static_cast<int>(size),
           static_cast<int>(count), static_cast<unsigned>(reinterpret_cast<uintptr_t>(transfer.response)),
           shown.c_str());
}

size_t _rcv_data(char* data, size_t size, size_t count, void* target) {
  auto* transfer = static_cast<Transfer*>(target);
  HTTPResponse* response = transfer->response;
  const size_t bytes = size * count;
  log_piece(*transfer, data, size, count);
  // Nothing may be thrown through libcurl's C frames; answering 0 stops the transfer.
  try {
    // Loaded already: this runs inside one of its transfers.
    const CurlLibrary* c = Curl(nullptr);
    CURL* curl = c != nullptr ? static_cast<CURL*>(response->transfer) : nullptr;
    if (response->received == 0 && curl != nullptr) {
      long status = 0;
      if (c->easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK) response->set_status(status);
    }
    if (response->get_status() != 200) {
      // A refusal is kept for its words, as far as a reply may go; its status is what counts.
      const size_t room = transfer->refusalCap - std::min<size_t>(transfer->refusalCap, response->received);
      response->process(data, std::min(room, bytes));
      response->received += std::min(room, bytes);
      if (bytes > room) {
        response->cutShort = true;
        return 0;
      }
    } else if (response->received + bytes > transfer->cap) {
      response->overflowed = true;
      return 0;
    } else if (transfer->options->reader) {
      response->received += bytes;
      transfer->options->reader(*response, data, bytes);
    } else {
      if (response->received == 0 && curl != nullptr) {
        // A size announced by the server avoids growing (and copying) the buffer repeatedly.
        curl_off_t expected = -1;
        if (c->easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected) == CURLE_OK && expected > 0 &&
            static_cast<uint64_t>(expected) <= transfer->cap)
          response->body().reserve(static_cast<size_t>(expected));
      }
      response->received += bytes;
      response->process(data, bytes);
    }
  } catch (const std::exception& e) {
    response->refusal = *e.what() != '\0' ? e.what() : "the reply could not be read";
    return 0;
  } catch (...) {
    response->refusal = "the reply could not be read";
    return 0;
  }
  Log::log(DEBUG_ServerComm, "rcv_data returns %d\n", static_cast<int>(bytes));
  return bytes;
}

// Keeps the reason phrase of the last status line ("HTTP/1.1 404 Not Found"): after an
// interim 100 the last one is the answer's.
size_t _rcv_header(char* data, size_t size, size_t count, void* target) {
  auto* transfer = static_cast<Transfer*>(target);
  const size_t bytes = size * count;
  transfer->headerBytes += bytes;
  if (transfer->headerBytes > kMaxHeaderBytes) {
    transfer->response->refusal = "the server's headers are larger than " + std::to_string(kMaxHeaderBytes) + " bytes";
    return 0;
  }
  try {
    std::string line(data, std::min(bytes, kMaxReason + 32));
    if (line.compare(0, 5, "HTTP/") == 0) {
      line.erase(line.find_last_not_of("\r\n") + 1);
      const size_t code = line.find(' ');
      const size_t reason = code == std::string::npos ? code : line.find(' ', code + 1);
      transfer->response->set_reason(reason == std::string::npos ? std::string() : line.substr(reason + 1, kMaxReason));
    }
  } catch (...) {
    return 0;
  }
  return bytes;
}

// A request that ran out of time, in words that say which limit it ran into.
std::string timed_out(const CurlLibrary& c, CURL* h, HTTPRequest::Expect expect, const HTTPRequest::Limits& limits) {
  curl_off_t connected = 0;
  if (c.easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected) != CURLE_OK) connected = 0;
  if (connected == 0) {
    const long ms = expect == HTTPRequest::Expect::Reply ? std::min(limits.connectTimeoutMs, limits.replyTimeoutMs)
                                                         : limits.connectTimeoutMs;
    return "could not connect to the server within " + seconds_text(ms);
  }
  if (expect == HTTPRequest::Expect::Reply)
    return "the server did not answer in full within " + seconds_text(limits.replyTimeoutMs);
  return "the download stayed below " + std::to_string(limits.lowSpeedBytesPerSecond) + " bytes a second for " +
         seconds_text(limits.lowSpeedTimeSeconds * 1000);
}

std::string refused_scheme(const std::string& scheme) {
  return "the URL's scheme \"" + Display::printable(scheme) + "\" is not http or https";
}

}  // namespace

HTTPRequest::Limits HTTPRequest::GetLimits() {
  std::lock_guard<std::mutex> hold(g_limitsLock);
  return g_limits;
}

void HTTPRequest::SetServerTimeout(long seconds) {
  std::lock_guard<std::mutex> hold(g_limitsLock);
  const Limits defaults;
  g_limits.replyTimeoutMs = seconds * 1000;
  g_limits.lowSpeedTimeSeconds = seconds;
  g_limits.connectTimeoutMs = std::min(defaults.connectTimeoutMs, seconds * 1000);
}

void HTTPRequest::SetLimitsForTesting(const Limits& limits) {
  std::lock_guard<std::mutex> hold(g_limitsLock);
  g_limits = limits;
}

std::string HTTPRequest::PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0x0F];
    }
  }
  return out;
}

std::string HTTPRequest::SchemeOf(std::string_view url) {
  // As libcurl reads it: letters, digits, "+", "-" and "." before a ":" that a "/" follows; a
  // URL without one is taken as http (the default protocol each request names).
  constexpr size_t kLongestScheme = 40;
  size_t i = 0;
  while (i < url.size() && i < kLongestScheme &&
         (std::isalnum(static_cast<unsigned char>(url[i])) != 0 || url[i] == '+' || url[i] == '-' || url[i] == '.'))
    ++i;
  if (i == 0 || i + 1 >= url.size() || url[i] != ':' || url[i + 1] != '/') return "http";
  std::string scheme(url.substr(0, i));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme;
}

std::string HTTPRequest::BuildURL(const char* url, const HTTPParameters& parameters) {
  std::string full = url != nullptr ? url : "";
  if (!parameters.empty()) full += "?";
  for (const auto& [key, value] : parameters) full += PercentEncode(key) + "=" + PercentEncode(value) + "&";
  return full;
}

HTTPResponse HTTPRequest::GET(const char* url, const HTTPParameters& parameters) {
  return GET(url, parameters, Options());
}

HTTPResponse HTTPRequest::GET(const char* url, const HTTPParameters& parameters, const BodyReader& reader) {
  Options options;
  options.reader = reader;
  return GET(url, parameters, options);
}

HTTPResponse HTTPRequest::GET(const char* url, const HTTPParameters& parameters, const Options& options) {
  // Refused before libcurl sees it, which knows file, dict, gopher and more.
  if (const std::string scheme = SchemeOf(url != nullptr ? url : ""); scheme != "http" && scheme != "https")
    throw std::runtime_error(refused_scheme(scheme));
  std::string unavailable;
  const CurlLibrary* library = Curl(&unavailable);
  if (library == nullptr) throw std::runtime_error(unavailable);
  const CurlLibrary& c = *library;
  CurlHandle curl(c);
  const std::string full = BuildURL(url, parameters);
  HTTPResponse response(full);
  if (curl.handle == nullptr) throw std::runtime_error("Could not create curl instance");
  const Limits limits = GetLimits();
  const bool reply = options.expect == Expect::Reply;

  CURL* h = curl.handle;
  response.transfer = h;
  Transfer transfer{&response, &options, reply ? limits.maxReplyBytes : limits.maxBodyBytes,
                    std::min(limits.maxReplyBytes, limits.maxBodyBytes)};
  CURLcode rc = c.easy_setopt(h, CURLOPT_WRITEFUNCTION, _rcv_data);
  if (rc == CURLE_OK) rc = c.easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  if (rc == CURLE_OK) rc = c.easy_setopt(h, CURLOPT_HEADERFUNCTION, _rcv_header);
  if (rc == CURLE_OK) rc = c.easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  if (rc == CURLE_OK) rc = c.easy_setopt(h, CURLOPT_URL, full.c_str());
  // http and https only, also where a URL names none; redirects are not followed at all, and
  // would be held to the same two if they ever were.
  if (rc == CURLE_OK) rc = c.easy_setopt(h, CURLOPT_DEFAULT_PROTOCOL, "http");
  if (rc == CURLE_OK) rc = c.easy_setopt(h, CURLOPT_PROTOCOLS_STR, kProtocols);
  if (rc == CURLE_OK) rc = c.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, kProtocols);
  if (rc == CURLE_OK) rc = c.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  if (rc == CURLE_OK) rc = c.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Firmware from a peer nobody authenticated is exactly what an attacker would serve.
  if (rc == CURLE_OK) rc = c.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  if (rc == CURLE_OK) rc = c.easy_setopt(h, CURLOPT_SSL_VERIFYSTATUS, 0L);
  // A private certificate authority is named the way OpenSSL programs name it.
  if (const char* file = std::getenv("SSL_CERT_FILE"); rc == CURLE_OK && file != nullptr && *file != '\0')
    rc = c.easy_setopt(h, CURLOPT_CAINFO, file);
  if (const char* dir = std::getenv("SSL_CERT_DIR"); rc == CURLE_OK && dir != nullptr && *dir != '\0')
    rc = c.easy_setopt(h, CURLOPT_CAPATH, dir);
  // Every request ends: a reply within its deadline, a build while it keeps its floor. Requests
  // run on a worker thread too, where libcurl must not use signals.
  if (rc == CURLE_OK) rc = c.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  if (rc == CURLE_OK) rc = c.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, limits.connectTimeoutMs);
  if (rc == CURLE_OK && reply) rc = c.easy_setopt(h, CURLOPT_TIMEOUT_MS, limits.replyTimeoutMs);
  if (rc == CURLE_OK && !reply) rc = c.easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, limits.lowSpeedBytesPerSecond);
  if (rc == CURLE_OK && !reply) rc = c.easy_setopt(h, CURLOPT_LOW_SPEED_TIME, limits.lowSpeedTimeSeconds);
  // A body announced larger than the cap is refused before any of it is read.
  if (rc == CURLE_OK) rc = c.easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(transfer.cap));
  if (rc == CURLE_OK) {
    Log::log(DEBUG_ServerComm, "GET(%s)\n", Display::printable(full).c_str());
    rc = c.easy_perform(h);
  }
  response.transfer = nullptr;
  long status = 0;
  if (c.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) status = 0;
  if (!response.refusal.empty()) throw std::runtime_error(response.refusal);
  // An answer other than 200 is that answer, however long its words ran.
  if (status != 0 && status != 200 && (response.cutShort || rc == CURLE_FILESIZE_EXCEEDED)) rc = CURLE_OK;
  if (response.overflowed || rc == CURLE_FILESIZE_EXCEEDED)
    throw std::runtime_error("Response body larger than " + std::to_string(transfer.cap) + " bytes");
  if (rc == CURLE_OPERATION_TIMEDOUT) throw std::runtime_error(timed_out(c, h, options.expect, limits));
  // The scheme was checked above: what libcurl calls an unsupported protocol here is an answer
  // without a status line (HTTP/0.9, or no HTTP at all), which it does not take.
  if (rc == CURLE_UNSUPPORTED_PROTOCOL) throw std::runtime_error("the server's answer has no valid HTTP status line");
  if (rc != CURLE_OK) throw std::runtime_error(c.easy_strerror(rc));
  response.set_status(status);
  return response;
}
