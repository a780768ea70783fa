// Firmware bytes per second of `updater -U` into a simulated network module, against the bound
// of the same exchange done by a minimal raw-socket client in the same run: 26-byte UPGRADE_DATA
// chunks with one reply each (-m 0), or each piece streamed one way as one UEI bytes value
// (-m 1); in both, PREPARE, SUM and WRITE per piece. Also the updater's peak memory for an 8 MiB
// build that does not compress (the timed one) and one that compresses well, each against its
// bound of 1.5 x the build + 4 MiB, beside the peak of the same update of a 4 KiB build: what
// the program takes whatever the build (mostly its shared libraries' pages).
//
// The update finds its module by network discovery, so this runs only inside a network namespace
// with 10.199.0.2 on an interface of its own (.ci/run makes one); the updater's figure includes
// everything a real update does (discovery, checks, the loader, finding the module again, the
// reboot), the bound only the firmware. The ratio is of the firmware phase as the module times
// it (first PREPARE its loader took to its last WRITE), the same clock for both; the whole
// update's time is printed beside it. The rest of a whole update is mostly the module's own
// absences and the design's waits for them (the LOAD answer it never sends, the reconnect's
// 500 ms steps, the reboot), which no client can shorten.
//
// What limits the updater: a request through the link engine goes out from the caller's thread
// and its reply is read by the caller itself (see link_bench), so a 26-byte chunk, which waits
// for its reply, costs a raw round trip and the engine's own work on it. Streaming UEI bytes
// waits for nothing but the end of each piece.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/BenchChild.h"

namespace {

using bench::Child;
using bench::finish;
using bench::first_line;
using bench::start;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t kAddress = 4;
constexpr uint32_t kPiece = 4096;  // the block size the module answers PREPARE with
constexpr size_t kChunk = 26;
constexpr size_t kUeiChunk = 24;

bool write_all(int fd, const Bytes& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

bool read_exactly(int fd, uint8_t* into, size_t length) {
  size_t done = 0;
  while (done < length) {
    const ssize_t n = recv(fd, into + done, length - done, 0);
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// One packet to the module, in wire form.
bool put(int fd, const Bytes& payload) {
  Bytes wire{kAddress, uint8_t(payload.size())};
  wire.insert(wire.end(), payload.begin(), payload.end());
  return write_all(fd, wire);
}

// The next packet's payload from the module.
bool get(int fd, Bytes& payload) {
  uint8_t head[2];
  if (!read_exactly(fd, head, 2)) return false;
  payload.resize(head[1]);
  return read_exactly(fd, payload.data(), head[1]);
}

bool exchange(int fd, const Bytes& request, uint8_t expectedSub) {
  Bytes reply;
  return put(fd, request) && get(fd, reply) && reply.size() >= 2 && reply[0] == 0x5F && reply[1] == expectedSub;
}

// The firmware phase done by hand: LOAD (after a loader segment), then per piece PREPARE, its
// data, SUM and WRITE.
// Answers the seconds it took, or a negative number when the module refused something.
double raw_firmware(uint16_t port, const Bytes& firmware, bool uei) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // An answer that never comes fails this run instead of holding up the whole benchmark.
  const timeval patience{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return -1;
  // A loader segment first, outside the time: the module starts only a loader it got whole.
  bool ok = exchange(fd, {0x5F, 0x03, 0, 0x10, 0, 0, 0}, 0x07) && exchange(fd, {0x5F, 0x01, 0xC0, 0xDE}, 0x01);
  const auto started = Clock::now();
  ok = ok && exchange(fd, {0x5F, 0x02}, 0x02);
  for (uint32_t at = 0; ok && at < firmware.size(); at += kPiece) {
    const uint32_t piece = std::min<uint32_t>(kPiece, uint32_t(firmware.size() - at));
    ok = exchange(fd, {0x5F, 0x03, 0, uint8_t(at >> 24), uint8_t(at >> 16), uint8_t(at >> 8), uint8_t(at)}, 0x07);
    if (uei) {
      // The module takes pooled packets: the whole piece goes in as few writes as the socket
      // allows, which is what the fastest client would do.
      Bytes wire;
      uint8_t sequence = 0;
      for (uint32_t done = 0; done < piece;) {
        const uint32_t n = std::min<uint32_t>(kUeiChunk, piece - done);
        wire.insert(wire.end(), {kAddress, uint8_t(n + 4), 0x5F, 0x8A, 0x20});
        wire.insert(wire.end(), firmware.begin() + at + done, firmware.begin() + at + done + n);
        done += n;
        wire.push_back(uint8_t((sequence++ & 0x7F) | (done < piece ? 0x80 : 0)));
      }
      ok = write_all(fd, wire);
      Bytes reply;
      ok = ok && get(fd, reply);  // the set's own reply, once the whole value is in
    } else {
      for (uint32_t done = 0; ok && done < piece; done += kChunk) {
        const uint32_t n = std::min<uint32_t>(kChunk, piece - done);
        Bytes p{0x5F, 0x01};
        p.insert(p.end(), firmware.begin() + at + done, firmware.begin() + at + done + n);
        ok = exchange(fd, p, 0x01);
      }
    }
    ok = ok && exchange(fd, {0x5F, 0x04}, 0x07) && exchange(fd, {0x5F, 0x05, uint8_t(piece >> 8), uint8_t(piece)}, 0x07);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  close(fd);
  return ok ? seconds : -1;
}

std::vector<std::string> module_args(const std::string& dump) {
  return {MODULE_SIM_BINARY, "--tcp", "--serial", "40F5849A", "--model", "5", "--address", "4", "--block-size",
          std::to_string(kPiece), "--flash", "0,1000000", "--features", "80000000", "--flash-dump", dump};
}

struct Figures {
  double seconds = -1;  // the whole run
  double phase = -1;    // the firmware phase, as the module timed it
  long maxRssKb = 0;
};

// The firmware phase the module reports when it ends (first PREPARE its loader took to its last
// WRITE); negative when it reports none.
double firmware_phase(const std::string& errors) {
  FILE* in = std::fopen(errors.c_str(), "r");
  if (in == nullptr) return -1;
  char line[512];
  double seconds = -1;
  while (std::fgets(line, sizeof line, in) != nullptr)
    if (std::sscanf(line, "module_sim: firmware phase %lf s", &seconds) == 1) break;
  std::fclose(in);
  return seconds > 0 ? seconds : -1;
}

Figures updater_run(const std::string& dir, const std::string& file, bool uei) {
  std::vector<std::string> sim = module_args(dir + "/flash");
  // Away long enough after the reboot for the updater, which looks every 250 ms, to see the
  // link drop; the loader restart it watches more closely.
  sim.insert(sim.end(), {"--discovery", "10.199.0.2", "--leave-on-load", "20", "--leave-on-reboot", "600"});
  // It comes back running the file's build, which the updater checks before it says it is done.
  sim.insert(sim.end(), {"--reboot-build", "1400", "--reboot-version", "2.12.2"});
  Child module = start(sim, true, dir + "/module.err");
  if (first_line(module).rfind("port ", 0) != 0) return {};
  const auto started = Clock::now();
  Child updater = start({UPDATER_BINARY, "-i", dir, "-U", "-d", "40F5849A", "-f", file, "-m", uei ? "1" : "0"}, true);
  Figures f;
  const int status = finish(updater, 600, &f.maxRssKb);
  f.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  finish(module, 10);
  f.phase = firmware_phase(dir + "/module.err");
  if (status != 0) f.seconds = f.phase = -1;
  return f;
}

// The raw client's firmware phase, as the module timed it.
double bound_run(const std::string& dir, const Bytes& firmware, bool uei) {
  Child module = start(module_args(dir + "/flash-bound"), true, dir + "/module-bound.err");
  unsigned port = 0;
  if (std::sscanf(first_line(module).c_str(), "port %u", &port) != 1) return -1;
  const double seconds = raw_firmware(uint16_t(port), firmware, uei);
  finish(module, 10);
  return seconds > 0 ? firmware_phase(dir + "/module-bound.err") : -1;
}

// Firmware that compresses well (about 4 x), as code does: words from a small vocabulary.
Bytes compressible(size_t length) {
  uint32_t words[64];
  uint32_t y = 0x9E3779B9;
  for (auto& w : words) w = y = y * 1103515245 + 12345;
  Bytes b(length);
  uint32_t x = 0x12345678;
  for (size_t i = 0; i < length; i += 4) {
    x = x * 1103515245 + 12345;
    const uint32_t w = words[(x >> 16) & 63];
    for (size_t k = 0; k < 4 && i + k < length; ++k) b[i + k] = uint8_t(w >> (8 * k));
  }
  return b;
}

Bytes pattern(size_t length) {
  Bytes b(length);
  uint32_t x = 0x12345678;
  for (auto& v : b) {
    x = x * 1103515245 + 12345;
    v = uint8_t(x >> 16);
  }
  return b;
}

// A BIRD file of one small loader block and one firmware block of these bytes at address 0.
std::string bird_file(const std::string& dir, const std::string& name, const Bytes& firmware) {
  const std::string payload = dir + "/" + name + ".bin";
  FILE* out = std::fopen(payload.c_str(), "wb");
  if (out == nullptr) return "";
  std::fwrite(firmware.data(), 1, firmware.size(), out);
  std::fclose(out);
  const std::string description = dir + "/" + name + ".txt";
  out = std::fopen(description.c_str(), "w");
  if (out == nullptr) return "";
  std::fprintf(out, "info 1400 2.12.2 40F5849A Shuttle\nloader 0x10000000 code:300:1\nfirmware 0x00000000 file:%s\n",
               payload.c_str());
  std::fclose(out);
  const std::string file = dir + "/" + name + ".bird";
  Child writer = start({BIRDWRITER_BINARY, "-o", file, description}, false);
  return finish(writer, 60) == 0 ? file : "";
}

void report_memory(const char* what, size_t build, long peakKb) {
  const double bound = 1.5 * double(build) + 4.0 * 1024 * 1024;
  if (peakKb <= 0) {
    std::printf("peak memory of -U, %s: failed\n", what);
    return;
  }
  std::printf("peak memory of -U, %s: %.1f MiB, bound 1.5 x %.1f MiB + 4 MiB = %.1f MiB, ratio %.2f\n", what,
              double(peakKb) / 1024, double(build) / (1024 * 1024), bound / (1024 * 1024), double(peakKb) * 1024 / bound);
}

void report(const char* what, size_t bytes, const Figures& updater, double bound) {
  if (updater.phase <= 0 || bound <= 0) {
    std::printf("%-28s failed (updater %.3f s, bound %.3f s)\n", what, updater.phase, bound);
    return;
  }
  const double mine = double(bytes) / updater.phase, raw = double(bytes) / bound;
  std::printf("%-28s updater %8.1f KB/s  bound %8.1f KB/s  ratio %.2f  (whole update %.2f s)\n", what, mine / 1024,
              raw / 1024, mine / raw, updater.seconds);
}

}  // namespace

int main() {
  char pattern_dir[] = "/tmp/update-bench-XXXXXX";
  if (mkdtemp(pattern_dir) == nullptr) return 1;
  const std::string dir = pattern_dir;
  const Bytes small = pattern(512 * 1024);
  const Bytes large = pattern(8 * 1024 * 1024);
  const std::string smallFile = bird_file(dir, "small", small);
  const std::string largeFile = bird_file(dir, "large", large);
  const std::string packedFile = bird_file(dir, "packed", compressible(large.size()));
  const std::string tinyFile = bird_file(dir, "tiny", pattern(4096));
  if (smallFile.empty() || largeFile.empty() || packedFile.empty() || tinyFile.empty()) {
    std::printf("update_bench: cannot make the BIRD files\n");
    return 1;
  }
  // Best of three, alternating, so that another process's burst of work weighs on both sides.
  Figures chunks, streamed;
  double chunksBound = -1, streamedBound = -1;
  const auto best = [](double& kept, double seconds) {
    if (seconds > 0 && (kept <= 0 || seconds < kept)) kept = seconds;
  };
  for (int round = 0; round < 3; ++round) {
    best(chunksBound, bound_run(dir, small, false));
    const Figures c = updater_run(dir, smallFile, false);
    best(chunks.seconds, c.seconds);
    best(chunks.phase, c.phase);
    best(streamedBound, bound_run(dir, large, true));
    const Figures u = updater_run(dir, largeFile, true);
    best(streamed.seconds, u.seconds);
    best(streamed.phase, u.phase);
    streamed.maxRssKb = std::max(streamed.maxRssKb, u.maxRssKb);
  }
  report("-U -m 0 (26-byte chunks)", small.size(), chunks, chunksBound);
  report("-U -m 1 (UEI bytes)", large.size(), streamed, streamedBound);
  // Memory only, so once each.
  const Figures packed = updater_run(dir, packedFile, true);
  const Figures tiny = updater_run(dir, tinyFile, true);
  const auto packedSize = std::filesystem::file_size(packedFile), largeSize = std::filesystem::file_size(largeFile);
  char what[128];
  std::snprintf(what, sizeof what, "8 MiB build that compresses well (file %.1f MiB)", double(packedSize) / (1024 * 1024));
  report_memory(what, large.size(), packed.seconds > 0 ? packed.maxRssKb : 0);
  std::snprintf(what, sizeof what, "8 MiB build that does not compress (file %.1f MiB)", double(largeSize) / (1024 * 1024));
  report_memory(what, large.size(), streamed.maxRssKb);
  std::printf("peak memory of -U, 4 KiB build (the program's own share): %.1f MiB\n",
              tiny.seconds > 0 ? double(tiny.maxRssKb) / 1024 : 0.0);
  std::filesystem::remove_all(dir);
  return 0;
}
