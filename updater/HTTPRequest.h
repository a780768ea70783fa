#pragma once
// HTTP GET with query parameters over libcurl.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>

class HTTPResponse {
 public:
  explicit HTTPResponse(std::string url) : request(std::move(url)) {}
  // A reply as if it had been received: for parsing bodies that came some other way.
  HTTPResponse(std::string url, int64_t code, std::string body)
      : request(std::move(url)), status(code), response(std::move(body)) {}

  const char* get_request() const { return request.c_str(); }
  int64_t get_status() const { return status; }
  // The reason phrase of the status line ("Not Found") as the server sent it, cut to a line's
  // length; empty when the server sent none. Print it only through the printable rule.
  const std::string& reason() const { return reasonPhrase; }
  void set_reason(std::string text) { reasonPhrase = std::move(text); }
  // Mutable so callers may tokenise the body in place.
  char* get_response() { return response.data(); }
  const std::string& body() const { return response; }
  std::string& body() { return response; }
  void set_status(int64_t code) { status = code; }
  void process(const char* data, size_t length) { response.append(data, length); }

  // Set when the body outgrew the limit; the transfer was stopped there.
  bool overflowed = false;
  // Set when the body of an answer other than 200 was cut at the limit: its status still counts.
  bool cutShort = false;
  // Why a body reader stopped the transfer; empty while it has not.
  std::string refusal;
  // Body bytes received so far, wherever they went; the limit counts these.
  uint64_t received = 0;
  // The libcurl handle while the transfer runs, so the body callback can ask for its size.
  void* transfer = nullptr;

 private:
  std::string request;
  int64_t status = 0;
  std::string reasonPhrase;
  std::string response;
};

using HTTPParameters = std::map<std::string, std::string>;

class HTTPRequest {
 public:
  // What a request expects back. A reply (anything but a build) is small: it must arrive whole
  // within the reply deadline and within the reply cap. A build may be large and slow: it has no
  // overall deadline, only a throughput floor, and the larger cap.
  enum class Expect { Reply, Build };
  // Takes the body of a 200 answer piece by piece as it arrives, in place of process(); it may
  // keep what it likes in the response's body, and stops the transfer by throwing a
  // std::runtime_error, whose text becomes the request's error. Other answers are kept as ever,
  // up to the reply cap.
  using BodyReader = std::function<void(HTTPResponse& response, const char* data, size_t length)>;
  struct Options {
    Expect expect = Expect::Build;
    BodyReader reader;
    // The body is a secret (a token): the diagnostic log shows only its beginning and length.
    bool secret = false;
  };

  // Throws std::runtime_error on any transport failure, a scheme other than http and https, a
  // deadline or floor missed and a body over its cap; other statuses than 200 are returned.
  static HTTPResponse GET(const char* url, const HTTPParameters& parameters);
  static HTTPResponse GET(const char* url, const HTTPParameters& parameters, const BodyReader& reader);
  static HTTPResponse GET(const char* url, const HTTPParameters& parameters, const Options& options);
  // The URL with the query: each key and value percent-encoded, every pair followed by "&".
  static std::string BuildURL(const char* url, const HTTPParameters& parameters);
  // Every byte but the unreserved ones (letters, digits, "-", ".", "_", "~") as %XX.
  static std::string PercentEncode(std::string_view text);
  // The URL's scheme, in lower case, as libcurl would take it: "http" for a URL without one.
  static std::string SchemeOf(std::string_view url);

  // How long a request may take and how much it may bring.
  struct Limits {
    long connectTimeoutMs = 30000;
    // A reply, connecting included, must be whole within this time, and no larger than this.
    long replyTimeoutMs = 60000;
    size_t maxReplyBytes = size_t{64} << 10;
    // A build is given up when it stays below this many bytes a second for this many seconds.
    long lowSpeedBytesPerSecond = 1024;
    long lowSpeedTimeSeconds = 60;
    size_t maxBodyBytes = size_t{256} << 20;
  };
  static Limits GetLimits();
  // --server-timeout: the reply deadline and the build's throughput window, in seconds; the
  // connect time-out is the shorter of its default and this.
  static void SetServerTimeout(long seconds);
  // For tests only: shorter waits and smaller bodies, so stalls are seen in seconds.
  static void SetLimitsForTesting(const Limits& limits);
};
