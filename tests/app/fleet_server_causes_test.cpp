// Several modules updated at once each ask the server for their latest build. When those
// requests fail at the same time, and differently, each worker's line and each module's summary
// row and document entry carry that module's own cause, never another's.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "support/ServerFixture.h"

namespace {

constexpr uint32_t kHeddle = 0x2181F0EE;  // the other demo device

// The summary's row of a module, empty when there is none.
std::string summary_row(const std::string& out, const std::string& serial) {
  const size_t summary = out.find("Summary:\n");
  if (summary == std::string::npos) return "";
  const size_t row = out.find("\n    " + serial + "  ", summary);
  if (row == std::string::npos) return "";
  return out.substr(row + 1, out.find('\n', row + 1) - row - 1);
}

}  // namespace

TEST(FleetServerCauses, EachModuleCarriesItsOwnServerCause) {
  ServerFixture server;
  server.Start();
  server.server->SetFault("qu", kShuttle, updatesim::Fault::Status500);
  server.server->SetFault("qu", kHeddle, updatesim::Fault::NotOk);
  // Both questions are in flight together, and both answers leave at once.
  server.server->SetGather("qu", 2);
  const std::string shuttleCause = "HTTP 500 Internal Server Error";
  const std::string heddleCause = "the server answered \"error: refused\" instead of \"ok\"";
  const std::string noBuild = "Could not find valid build for this device.";

  TempDir store;
  const ProcessResult r =
      RunUpdater({"-i", store.path(), "-u", server.Url(), "-U", "-d", "40F5849A,2181F0EE", "--jobs", "2"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const std::string asked = ": The server could not be asked for the latest build: ";
  EXPECT_NE(r.out.find("40F5849A" + asked + shuttleCause + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("2181F0EE" + asked + heddleCause + "\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("40F5849A" + asked + heddleCause), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("2181F0EE" + asked + shuttleCause), std::string::npos) << r.out;
  // The workers' error lines, in whichever order they came.
  EXPECT_EQ(r.err.size(), 2 * (10 + noBuild.size() + 1)) << r.err;
  EXPECT_NE(r.err.find("40F5849A: " + noBuild + "\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("2181F0EE: " + noBuild + "\n"), std::string::npos) << r.err;

  const std::string because = "; the server could not be asked for the latest build: ";
  EXPECT_NE(summary_row(r.out, "40F5849A").find("failed: " + noBuild + because + shuttleCause), std::string::npos)
      << r.out;
  EXPECT_NE(summary_row(r.out, "2181F0EE").find("failed: " + noBuild + because + heddleCause), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("0 of 2 modules updated\n"), std::string::npos) << r.out;

  const ProcessResult j = RunUpdater(
      {"-i", store.path(), "-u", server.Url(), "-U", "-d", "40F5849A,2181F0EE", "--jobs", "2", "--json"});
  EXPECT_EQ(j.status, 1) << j.err;
  const nlohmann::json d = nlohmann::json::parse(j.out);
  ASSERT_EQ(d["update"].size(), 2u) << d.dump(2);
  EXPECT_EQ(d["update"][0]["serial"], "40F5849A");
  EXPECT_EQ(d["update"][0]["cause"], noBuild + because + shuttleCause);
  EXPECT_EQ(d["update"][1]["serial"], "2181F0EE");
  EXPECT_EQ(d["update"][1]["cause"], noBuild + because + heddleCause);
  EXPECT_EQ(server.server->MalformedRequests(), 0u);
}
