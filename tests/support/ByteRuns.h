#pragma once
// Byte strings the transfer tests build their traffic from.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace bytetest {

inline std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// n bytes that repeat only every 256, so a byte lost or moved shows.
inline std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 7 + 3);
  return b;
}

}  // namespace bytetest
