#pragma once
// Commands on several modules in one run (-d with a list of serial numbers, or -d all): -G, -B,
// -L, -J and -I take them one after the other; -U updates them at once, each in a worker of its
// own (at most --jobs at a time), and ends with a summary. The status is 0 only when every
// module's command succeeded.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/JsonReport.h"
#include "app/Parameters.h"
#include "ui/UpdaterDisplayInterface.h"
#include "updater/Updater.h"

// The cause of a failed update, for a summary row or a document, alone or among others: the
// update's own, and why the server could not be asked for the latest build when it could not.
std::string UpdateCause(const UpdateReport& report);

class Fleet {
 public:
  Fleet(const Parameters& parameters, Updater& updater, UpdaterDisplayInterface& display);

  // The modules named, or those discovery finds for "all" (on the transport chosen, or on the
  // router's bus). False, after its line, when there are none.
  bool Resolve();
  const std::vector<uint32_t>& Serials() const { return serials_; }

  // Runs the command for each module in turn; 0 when it succeeded for all.
  int ForEach(const std::function<bool(uint32_t serial)>& command) const;
  // Remembers the build a -G fetched for a module: a -U of the same run installs that one.
  void Fetched(uint32_t serial, uint32_t build) { fetched_[serial] = build; }
  // -U on every module at once; the exit status. Each module's outcome also goes to the report.
  int Update(JsonReport& report);

 private:
  const Parameters& parameters_;
  Updater& updater_;
  UpdaterDisplayInterface& display_;
  std::vector<uint32_t> serials_;
  std::map<uint32_t, uint32_t> fetched_;
};
