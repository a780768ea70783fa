#pragma once
// A ring of N slots for exactly one producer thread and one consumer thread, without a lock.
// It holds at most N - 1 entries: a full ring and an empty one must look different.
#include <atomic>
#include <cstdint>

namespace Marlovex {
namespace Tessaloom {

template <typename T, uint16_t N>
class LocklessQueue_SPSC {
  static_assert(N >= 2, "a ring needs two slots to hold one entry");

 public:
  bool push(const T& item) {
    const uint16_t write = m_write.load(std::memory_order_relaxed);
    const uint16_t next = static_cast<uint16_t>((write + 1) % N);
    if (next == m_read.load(std::memory_order_acquire)) return false;
    m_slots[next] = item;
    m_write.store(next, std::memory_order_release);
    return true;
  }

  bool pop(T* item) {
    const uint16_t read = m_read.load(std::memory_order_relaxed);
    if (read == m_write.load(std::memory_order_acquire)) return false;
    const uint16_t next = static_cast<uint16_t>((read + 1) % N);
    *item = m_slots[next];
    m_read.store(next, std::memory_order_release);
    return true;
  }

  bool empty() const { return m_read.load(std::memory_order_acquire) == m_write.load(std::memory_order_acquire); }

 private:
  T m_slots[N] = {};
  std::atomic<uint16_t> m_write{0};
  std::atomic<uint16_t> m_read{0};
};

}  // namespace Tessaloom
}  // namespace Marlovex
