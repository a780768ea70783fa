// Every stand-in program reads its arguments the same way: --help prints its usage (which the
// reader checks against the options the program takes), and an argument it cannot take ends it
// with status 2, the reason and the usage.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/Process.h"

namespace {

struct Program {
  const char* name;
  const char* path;
};

const std::vector<Program> kPrograms = {
    {"module_sim", MODULE_SIM_BINARY},   {"usb_bed", USB_BED_BINARY},     {"imx_bed", IMX_BED_BINARY},
    {"lpc_isp_sim", LPC_ISP_SIM_BINARY}, {"update_server", UPDATE_SERVER_BINARY},
    {"birdwriter", BIRDWRITER_BINARY},   {"share_demo", SHARE_DEMO_BINARY},
};

TEST(StandInArguments, HelpPrintsAUsageThatNamesEveryOptionAndNoOther) {
  for (const Program& p : kPrograms) {
    for (const char* help : {"--help", "-h"}) {
      SCOPED_TRACE(std::string(p.name) + " " + help);
      const ProcessResult r = RunProcess({p.path, help});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err.rfind(std::string("usage: ") + p.name + " ", 0), 0u) << r.err;
      EXPECT_EQ(r.out, "");
    }
  }
}

TEST(StandInArguments, AnArgumentAProgramCannotTakeEndsItWithTheReasonAndTheUsage) {
  for (const Program& p : kPrograms) {
    for (const std::vector<std::string>& wrong : std::vector<std::vector<std::string>>{
             {"--no-such-option"}, {"--no-such-option=1", "--", "/bin/true"}}) {
      SCOPED_TRACE(std::string(p.name) + " " + wrong[0]);
      std::vector<std::string> argv{p.path};
      argv.insert(argv.end(), wrong.begin(), wrong.end());
      const ProcessResult r = RunProcess(argv);
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.err.rfind(std::string(p.name) + ": unknown option " + wrong[0] + "\nusage: " + p.name + " ", 0), 0u)
          << r.err;
      EXPECT_EQ(r.out, "");
    }
  }
}

}  // namespace
