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

// n bytes that do not repeat within 64 KiB, so a byte lost or moved shows; another seed gives
// other bytes everywhere.
inline std::vector<uint8_t> Pattern(size_t n, unsigned seed = 3) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 7 + seed + i / 256);
  return b;
}

}  // namespace bytetest
