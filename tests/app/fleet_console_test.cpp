// The console of several modules updated at once, as a terminal shows it: every message line
// under its module's serial number, and under the messages one progress line per module in
// progress, redrawn in place. Off a terminal the lines alone; with the output kept for a
// document, everything on standard error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/FleetConsole.h"
#include "support/Pty.h"

namespace {

// What a terminal shows after the bytes: lines of text, with carriage return, line feed (which,
// as a terminal's usual output processing makes it, also returns the carriage), cursor up to a
// line's start (ESC [ n F) and erase to the end of the screen (ESC [ J).
std::vector<std::string> screen(const std::string& bytes) {
  std::vector<std::string> lines(1);
  size_t row = 0, column = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c == '\r') {
      column = 0;
    } else if (c == '\n') {
      column = 0;
      if (++row == lines.size()) lines.emplace_back();
    } else if (c == '\033' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
      size_t end = i + 2;
      while (end < bytes.size() && std::isdigit(static_cast<unsigned char>(bytes[end]))) ++end;
      const int n = end > i + 2 ? std::stoi(bytes.substr(i + 2, end - i - 2)) : 1;
      if (end >= bytes.size()) break;
      if (bytes[end] == 'F') {
        row = row >= size_t(n) ? row - n : 0;
        column = 0;
      } else if (bytes[end] == 'J') {
        lines[row].resize(std::min(lines[row].size(), column));
        lines.resize(row + 1);
      } else {
        ADD_FAILURE() << "unexpected sequence " << bytes.substr(i, end - i + 1);
      }
      i = end;
    } else {
      std::string& line = lines[row];
      if (line.size() <= column) line.resize(column + 1, ' ');
      line[column++] = c;
    }
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

std::string bar(int filled, const char* percent, const char* label) {
  return "[" + std::string(filled, '=') + ">" + std::string(40 - filled, ' ') + "] (" + percent + "%) " + label;
}

}  // namespace

TEST(FleetConsole, OnATerminalEachModuleInProgressHasALineUnderTheMessages) {
  const std::string out = RunWithTerminalOutput([] {
    FleetConsole console(true, false);
    console.Progress(0x40F5849A, 0.5, "Firmware");
    console.Progress(0x2181F0EE, 0.25, "Loader");
    console.Line(0x40F5849A, UpdaterDisplayInterface::LEVEL_INFO, "first line\nsecond line");
    console.Progress(0x40F5849A, 0.75, "Firmware");
    console.Progress(0x11223344, -1.0, "Verifying Update");
    console.EndProgress(0x2181F0EE);
    console.Line(0x11223344, UpdaterDisplayInterface::LEVEL_ERROR, "to standard error, not here");
    console.Line(0x2181F0EE, UpdaterDisplayInterface::LEVEL_INFO, "done");
  });
  // Standard error shares the terminal: its lines take their place among the others.
  const std::vector<std::string> expected = {
      "40F5849A: first line",
      "40F5849A: second line",
      "11223344: to standard error, not here",
      "2181F0EE: done",
      "40F5849A: " + bar(30, " 75", "Firmware"),
      "11223344: (Verifying Update) ...",
  };
  EXPECT_EQ(screen(out), expected) << out;
}

TEST(FleetConsole, OffATerminalOnlyTheLinesAndWithADocumentAllOnStandardError) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  {
    FleetConsole console(false, false);
    console.Progress(0x40F5849A, 0.5, "Firmware");
    console.Line(0x40F5849A, UpdaterDisplayInterface::LEVEL_INFO, "info");
    console.EndProgress(0x40F5849A);
    console.Line(0x40F5849A, UpdaterDisplayInterface::LEVEL_ERROR, "error");
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "40F5849A: info\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "40F5849A: error\n");

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  {
    FleetConsole console(true, true);  // a terminal, but standard output is kept for a document
    console.Progress(0x40F5849A, 0.5, "Firmware");
    console.Line(0x40F5849A, UpdaterDisplayInterface::LEVEL_INFO, "info");
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "40F5849A: info\n");
}
