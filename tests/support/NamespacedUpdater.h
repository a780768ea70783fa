#pragma once
// A test of the real updater against simulated modules in the network namespace its CTest entry
// made (TESSALOOM_TEST_NETNS); anywhere else it skips, and no plain entry ever runs it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "support/Process.h"

struct NamespacedUpdater : testing::Test {
  void SetUp() override {
    if (std::getenv("TESSALOOM_TEST_NETNS") == nullptr) GTEST_SKIP() << "runs only inside its network namespace";
  }
  // The updater with its store in home.
  ProcessResult updater(std::vector<std::string> args) {
    args.insert(args.begin(), {"-i", home.path()});
    ProcessOptions options;
    options.timeoutMs = 60000;
    return RunUpdater(args, options);
  }
  TempDir home;
};
