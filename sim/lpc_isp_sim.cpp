// lpc_isp_sim: a simulated LPC17xx ISP boot ROM on a pseudo-terminal, for demos and for tests
// that run the updater or another ISP client against a chip.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "sim/CommandLine.h"
#include "sim/LpcIspPty.h"
#include "sim/WarmStart.h"

namespace {

// Set by the signal handler and polled by the main loop; volatile sig_atomic_t is the type a
// handler may write.
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

const char kUsage[] =
    "usage: lpc_isp_sim [--serial W0,W1,W2,W3] [--part-id N] [--boot-version MAJOR.MINOR]\n"
    "                   [--fault KEY=KIND[:VALUE][*TIMES][@SKIP]]... [--dump FILE] [--flash FILE]\n"
    "                   [--echo-each-character]\n"
    "Runs one simulated LPC17xx boot loader in ISP mode and prints \"pty PATH\" once it is ready.\n"
    "--serial gives the four device serial number words (hexadecimal) that \"N\" answers with,\n"
    "--flash an image loaded at address 0 (the rest of the flash is erased), --dump a file that\n"
    "receives the flash when the program ends. --echo-each-character echoes every character as it\n"
    "arrives, as a real boot loader does, instead of each line at its end.\n"
    "A fault KEY is a command letter (U P E W C G A B N J K R M), \"?\" (the autobaud question),\n"
    "\"sync\" or \"crystal\"; KIND is code (VALUE is the return code), resend (VALUE block sums of\n"
    "\"W\" answered RESEND), silence, bad-echo, partial-echo, noise, cr-only, chatter, dribble\n"
    "(VALUE ms a byte), missing-lines (VALUE lines given) or non-numeric (line VALUE). A fault\n"
    "strikes TIMES lines (default 1) after letting SKIP lines of its key through.\n"
    "Standard input takes commands, one a line: \"dump FILE\", \"reset\" (back into the boot\n"
    "loader, unsynchronised), \"quiet\" (ends a chatter), \"fault KEY=KIND...\", \"status\" (prints the\n"
    "state and the rate the host set). Stops on SIGINT, SIGTERM or end of standard input.\n";

// Copies the flash out inside With, then writes the copy; false when the file could not be opened
// or written.
bool write_flash(lpcsim::LpcIspPty& chip, const std::string& path) {
  const lpcsim::Bytes flash = chip.With([](lpcsim::LpcIspCore& core) { return core.Flash(); });
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(flash.data()), static_cast<std::streamsize>(flash.size()));
  return static_cast<bool>(out);
}

// The core's summary plus the rate the host set and the go address, both in decimal.
std::string status(lpcsim::LpcIspPty& chip) {
  const uint32_t speed = chip.HostSpeed();
  return chip.With([speed](lpcsim::LpcIspCore& core) {
    return core.Summary() + " host-baud=" + std::to_string(speed) + " go=" + std::to_string(core.GoAddress());
  });
}

// One command from standard input; false when it is not one.
bool handle(lpcsim::LpcIspPty& chip, const std::string& line) {
  // Only the first two words count; anything after them is ignored.
  std::istringstream words(line);
  std::string verb, argument;
  words >> verb >> argument;
  if (verb == "dump" && !argument.empty()) {
    std::printf(write_flash(chip, argument) ? "dumped %s\n" : "cannot write %s\n", argument.c_str());
  } else if (verb == "reset") {
    chip.With([](lpcsim::LpcIspCore& core) { core.Reset(); });
    std::printf("reset\n");
  } else if (verb == "quiet") {
    chip.With([](lpcsim::LpcIspCore& core) { core.StopChatter(); });
    std::printf("quiet\n");
  } else if (verb == "fault" && !argument.empty()) {
    // ParseFault may throw; the main loop catches that and prints "error: ...".
    const auto [key, fault] = lpcsim::ParseFault(argument);
    chip.With([&](lpcsim::LpcIspCore& core) { core.AddFault(key, fault); });
    std::printf("fault %s\n", argument.c_str());
  } else if (verb == "status") {
    std::printf("%s\n", status(chip).c_str());
  } else {
    return false;
  }
  // Each answer is flushed so that a program reading standard output through a pipe sees it at
  // once.
  std::fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  lpcsim::Options options;
  std::vector<std::pair<std::string, lpcsim::Fault>> faults;
  std::string dump, image;
  simcli::CommandLine arguments("lpc_isp_sim", kUsage);
  arguments.Value("serial",
                  [&](const std::string& v) {
                    const std::vector<uint32_t> words = simcli::ParseHexWords(v, 4);
                    std::copy(words.begin(), words.end(), std::begin(options.serial));
                  })
      .Value("part-id", [&](const std::string& v) { options.partId = uint32_t(simcli::ParseNumber(v, 0, 0xFFFFFFFF)); })
      .Value("boot-version",
             [&](const std::string& v) {
               // Exactly two dot-separated fields, each decimal 0 to 255: "2.1" gives major 2 and
               // minor 1.
               const auto f = simcli::SplitFields(v, '.');
               if (f.size() != 2) throw std::invalid_argument("bad boot version: " + v);
               options.bootMajor = uint8_t(simcli::ParseNumber(f[0], 10, 255));
               options.bootMinor = uint8_t(simcli::ParseNumber(f[1], 10, 255));
             })
      .Value("fault", [&](const std::string& v) { faults.push_back(lpcsim::ParseFault(v)); })
      .Value("dump", [&](const std::string& v) { dump = v; })
      .Flag("echo-each-character", [&] { options.echoEachCharacter = true; })
      .Value("flash", [&](const std::string& v) { image = v; });
  if (const int status = arguments.Parse(argc, argv); status >= 0) return status;
  try {
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    // SIGPIPE is ignored so that a write to a closed reader fails with an error instead of ending
    // the program.
    std::signal(SIGPIPE, SIG_IGN);
    lpcsim::LpcIspPty chip(options);
    if (!image.empty()) {
      std::ifstream in(image, std::ios::binary);
      const lpcsim::Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // A stream that failed without reaching end of file means a read error; this covers a file
      // that could not be opened too.
      if (!in.eof() && !in) throw std::invalid_argument("cannot read " + image);
      chip.With([&](lpcsim::LpcIspCore& core) {
        lpcsim::Bytes& flash = core.FlashForTesting();
        // At most the flash's size is copied; extra image bytes are dropped, and the flash past
        // the image keeps what the core holds.
        std::copy_n(bytes.begin(), std::min(bytes.size(), flash.size()), flash.begin());
      });
    }
    chip.With([&](lpcsim::LpcIspCore& core) {
      for (const auto& [key, fault] : faults) core.AddFault(key, fault);
    });
    // Called before the ready line, so none of the program's mapped code is read from disk while a
    // host waits.
    simstart::WarmStart();
    // This is the ready line a driver waits for.
    std::printf("pty %s\n", chip.Path().c_str());
    std::fflush(stdout);

    std::string pending;
    bool watching = true;
    while (!g_stop) {
      pollfd p{0, POLLIN, 0};
      // The 50 ms timeout bounds how long a signal waits to be noticed, whether or not standard
      // input is watched.
      if (!watching || poll(&p, 1, 50) <= 0) {
        if (!watching) usleep(50000);
        continue;
      }
      // POLLNVAL means descriptor 0 is not open.
      if ((p.revents & POLLNVAL) != 0) {
        watching = false;  // no standard input: run until a signal
        continue;
      }
      char buffer[512];
      const ssize_t n = read(0, buffer, sizeof buffer);
      // A read of zero is end of standard input and stops the program, as does a read error.
      if (n <= 0) break;
      pending.append(buffer, static_cast<size_t>(n));
      // Only whole lines are handled: "dump a\nres" handles "dump a" and keeps "res" until its
      // newline arrives.
      for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
        const std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        try {
          // Empty lines are skipped silently.
          if (!line.empty() && !handle(chip, line)) std::printf("unknown command: %s\n", line.c_str());
        } catch (const std::exception& e) {
          // One bad command prints an error and the loop goes on.
          std::printf("error: %s\n", e.what());
        }
        std::fflush(stdout);
      }
    }
    // The final status goes to standard error after the loop ends, for whichever reason it ended.
    std::cerr << status(chip) << "\n";
    // The dump is written after the chip's last state is printed; a failed write ends with status
    // 1.
    if (!dump.empty() && !write_flash(chip, dump)) throw std::runtime_error("cannot write " + dump);
  } catch (const std::exception& e) {
    std::cerr << "lpc_isp_sim: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
