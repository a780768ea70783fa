#pragma once
// The query of one update-server request, read as the client must write it: every key as
// key=value followed by "&", the keys in ascending byte order, exactly the keys of its "op",
// every value percent-encoded (letters, digits, "-", ".", "_" and "~" as they are, every other
// byte as "%" and two upper-case hex digits), serial numbers as eight upper-case hex digits, the
// fingerprint as four such words joined by spaces (so "%20" on the wire), and the fixed values
// the protocol gives. Anything else is refused with the reason.
#include <cstdint>
#include <map>
#include <string>
#include <variant>

namespace updatesim {

struct UpdateQuery {
  std::string op;
  // Values decoded: a fingerprint's "%20" are spaces, a firmware tag's "%26" an "&".
  std::map<std::string, std::string> values;
  uint32_t serial = 0;  // when the op has "sn"

  // The query of a request target ("/cgi/u?..."): the request, or why it is malformed.
  static std::variant<UpdateQuery, std::string> Read(const std::string& target);
};

// The number "%08X" writes, or nothing for any other text (lower case, "0x", blanks, signs,
// another length).
bool ParseSerialText(const std::string& text, uint32_t* serial);

}  // namespace updatesim
