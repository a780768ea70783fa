// Ctrl+C and SIGTERM as the watcher takes them, each case in a child process of its own (the
// watcher blocks the signals for the whole process and may end it).
#include "updater/Interrupts.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "support/Eventually.h"
#include "support/Process.h"
#include "updater/AtomicFile.h"

namespace {

constexpr int kChildTimeoutMs = 20000;

// Waits in the child for what the watcher does; a child that never sees it ends with 99.
template <typename Condition>
void await_in_child(Condition condition) {
  if (!Eventually(condition)) _exit(99);
}

void append(const std::string& path, const std::string& line) {
  std::ofstream(path, std::ios::app) << line << "\n";
}

}  // namespace

// Outside a critical stretch the run ends at once with 128 + the signal, after its note, and
// takes the files being written with it.
TEST(Interrupts, OutsideTheBlocksASignalEndsTheRunAtOnceAndLeavesNoHalfWrittenFile) {
  for (const int signal : {SIGINT, SIGTERM}) {
    TempDir dir;
    const std::string said = dir / "said";
    const std::string target = dir / "build.bird";
    const int status = RunInChild(
        [&] {
          Interrupts::Install([&](const std::string& line) { append(said, line); });
          Interrupts::Phase phase;
          phase.Free("Interrupted: nothing was written");
          AtomicFile file(target);
          if (!file.IsOpen() || !file.Write("half", 4)) return 98;
          append(said, "temporary " + file.TemporaryPath());
          kill(getpid(), signal);
          std::this_thread::sleep_for(std::chrono::seconds(10));
          return 97;  // never reached: the watcher ends the process
        },
        kChildTimeoutMs);
    EXPECT_EQ(status, 128 + signal);
    const std::string lines = ReadFile(said);
    EXPECT_NE(lines.find("Interrupted: nothing was written\n"), std::string::npos) << lines;
    EXPECT_EQ(ListDirectory(dir.path()), std::vector<std::string>{"said"}) << "a temporary file was left behind";
  }
}

// A stretch that must not be cut is finished first; the run ends as soon as it is.
TEST(Interrupts, ASignalDuringAHoldEndsTheRunOnlyWhenTheHoldIsOver) {
  TempDir dir;
  const std::string said = dir / "said";
  const int status = RunInChild(
      [&] {
        Interrupts::Install([&](const std::string& line) { append(said, line); });
        Interrupts::Phase phase;
        phase.Free("stopped");
        {
          Interrupts::Hold hold;
          kill(getpid(), SIGINT);
          await_in_child([] { return Interrupts::ExitStatus() != 0; });
          append(said, "the hold's work is done");
        }
        return 97;
      },
      kChildTimeoutMs);
  EXPECT_EQ(status, 130);
  EXPECT_EQ(ReadFile(said), "the hold's work is done\nstopped\n");
}

// While blocks go into a module the first signal only says what stopping would leave behind;
// the second asks the flow to abort, and waits that were under way end early.
TEST(Interrupts, WhileBlocksGoInTheFirstSignalWarnsAndTheSecondAborts) {
  TempDir dir;
  const std::string said = dir / "said";
  const int status = RunInChild(
      [&] {
        Interrupts::Install([&](const std::string& line) { append(said, line); });
        Interrupts::Phase phase;
        phase.Critical("module 40F5849A stays in its loader");
        kill(getpid(), SIGTERM);
        await_in_child([&] { return ReadFile(said).find("Interrupt again") != std::string::npos; });
        if (Interrupts::AbortRequested()) return 10;
        if (!Interrupts::Sleep(50)) return 11;  // nothing asked to abort yet: the whole wait passes
        std::atomic<bool> woke{false};
        std::thread sleeper([&] { woke = !Interrupts::Sleep(60000); });
        kill(getpid(), SIGTERM);
        sleeper.join();  // ends as soon as the abort is asked for, long before its minute
        if (!woke || !Interrupts::AbortRequested()) return 12;
        if (phase.Consequence() != "module 40F5849A stays in its loader") return 13;
        return Interrupts::ExitStatus();
      },
      kChildTimeoutMs);
  EXPECT_EQ(status, 143);
  EXPECT_EQ(ReadFile(said),
            "module 40F5849A stays in its loader\n"
            "Interrupt again to abort now; otherwise the update goes on to its end.\n");
}

// Leaving the critical stretch forgets a single warning: the next signal stops at once.
TEST(Interrupts, AfterTheBlocksASignalStopsAtOnceAgain) {
  TempDir dir;
  const std::string said = dir / "said";
  const int status = RunInChild(
      [&] {
        Interrupts::Install([&](const std::string& line) { append(said, line); });
        Interrupts::Phase phase;
        phase.Critical("in the middle");
        kill(getpid(), SIGINT);
        await_in_child([&] { return ReadFile(said).find("Interrupt again") != std::string::npos; });
        phase.Free("rebooted");
        kill(getpid(), SIGINT);
        std::this_thread::sleep_for(std::chrono::seconds(10));
        return 97;
      },
      kChildTimeoutMs);
  EXPECT_EQ(status, 130);
  const std::string lines = ReadFile(said);
  EXPECT_NE(lines.find("in the middle\n"), std::string::npos) << lines;
  EXPECT_EQ(lines.substr(lines.size() - 9), "rebooted\n") << lines;
}

// A phase belongs to its flow, not to the thread that runs it: a flow whose steps run on another
// thread is still the one that is critical, and says its own consequence.
TEST(Interrupts, APhaseBelongsToItsFlowWhicheverThreadRunsIt) {
  TempDir dir;
  const std::string said = dir / "said";
  const int status = RunInChild(
      [&] {
        Interrupts::Install([&](const std::string& line) { append(said, line); });
        Interrupts::Phase mine;
        mine.Free("module 11111111 was not touched");
        Interrupts::Phase handed;
        std::thread([&handed] { handed.Critical("module 22222222 stays in its loader"); }).join();
        kill(getpid(), SIGINT);
        await_in_child([&] { return ReadFile(said).find("Interrupt again") != std::string::npos; });
        if (handed.Consequence() != "module 22222222 stays in its loader") return 10;
        if (!mine.Consequence().empty()) return 11;
        std::thread([&handed] { handed.Free("module 22222222 was rebooted"); }).join();
        kill(getpid(), SIGINT);
        std::this_thread::sleep_for(std::chrono::seconds(10));
        return 97;
      },
      kChildTimeoutMs);
  EXPECT_EQ(status, 130);
  EXPECT_EQ(ReadFile(said),
            "module 22222222 stays in its loader\n"
            "Interrupt again to abort now; otherwise the update goes on to its end.\n"
            "module 11111111 was not touched\n"
            "module 22222222 was rebooted\n");
}

// Several modules updated at once, each by a thread of its own: one thread leaving its blocks
// does not make the run stoppable while another is still in its blocks; the first signal names
// every thread that is, the second aborts them all; once no thread is critical a signal ends the
// run at once with every thread's note.
TEST(Interrupts, EachThreadOfSeveralUpdatesHasAPhaseOfItsOwn) {
  TempDir dir;
  const std::string said = dir / "said";
  const int status = RunInChild(
      [&] {
        Interrupts::Install([&](const std::string& line) { append(said, line); });
        std::atomic<int> step{0};
        std::thread first([&] {
          {
            Interrupts::Phase phase;
            phase.Critical("module 11111111 stays in its loader");
            step = 1;
            await_in_child([&] { return step.load() == 2; });
            phase.Free("module 11111111 was rebooted");
            step = 3;
            await_in_child([&] { return step.load() == 4; });
          }  // its flow is over: nothing of it is said any more
          step = 5;
        });
        await_in_child([&] { return step.load() == 1; });
        Interrupts::Phase phase;
        phase.Critical("module 22222222 stays in its loader");
        step = 2;
        await_in_child([&] { return step.load() == 3; });
        // The first thread is free, this one is not: the signal only warns, naming this one.
        kill(getpid(), SIGINT);
        await_in_child([&] { return ReadFile(said).find("Interrupt again") != std::string::npos; });
        if (Interrupts::AbortRequested()) return 10;
        if (phase.Consequence() != "module 22222222 stays in its loader") return 11;
        step = 4;
        first.join();
        phase.Free("module 22222222 was rebooted");
        kill(getpid(), SIGINT);
        std::this_thread::sleep_for(std::chrono::seconds(10));
        return 97;
      },
      kChildTimeoutMs);
  EXPECT_EQ(status, 130);
  EXPECT_EQ(ReadFile(said),
            "module 22222222 stays in its loader\n"
            "Interrupt again to abort now; otherwise the update goes on to its end.\n"
            "module 22222222 was rebooted\n");
}

// The watcher prints through what the program gives it: at the end of the run it is joined
// before that goes, and says nothing afterwards.
TEST(Interrupts, TheWatcherIsJoinedAtTheEndAndSaysNothingAfterwards) {
  TempDir dir;
  const std::string said = dir / "said";
  // The watcher names itself; the sanitizers' own threads may come and stay.
  const auto watchers = [] {
    size_t n = 0;
    for (const std::string& task : ListDirectory("/proc/self/task"))
      n += ReadFile("/proc/self/task/" + task + "/comm") == "tl-signals\n";
    return n;
  };
  const int status = RunInChild(
      [&] {
        Interrupts::Install([&](const std::string& line) { append(said, line); });
        if (!Eventually([&] { return watchers() == 1; })) return 90;
        Interrupts::Phase phase;
        phase.Free("Interrupted: nothing was written");
        Interrupts::Uninstall();
        if (watchers() != 0) return 91;  // joined, not left running
        kill(getpid(), SIGINT);             // blocked and nobody waits for it: not taken
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return 0;
      },
      kChildTimeoutMs);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ReadFile(said), "");
}
