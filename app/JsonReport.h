#pragma once
// --json: the one document a run writes on standard output, holding what the text says: each
// command that ran adds its part, and the exit status goes in last. The text lines that would
// have gone to standard output go to standard error instead (CLI_Display does that).
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "recovery/Fingerprint.h"
#include "updater/UpdateServerRequest.h"
#include "updater/Updater.h"

class JsonReport {
 public:
  explicit JsonReport(bool wanted) : wanted_(wanted) {}
  bool Wanted() const { return wanted_; }

  void Discovered(const std::vector<DeviceInfo>& devices, uint32_t link, uint32_t router);
  // -B (server) or -L (store): answered tells whether the list is an answer; cause says why not.
  void Builds(const char* key, uint32_t serial, const BuildMap& builds, bool answered, const std::string& cause);
  void Token(uint32_t serial, const std::string& token, bool answered, const std::string& cause);
  void Downloaded(uint32_t serial, uint32_t build, const std::string& cause);
  void Updated(uint32_t serial, bool ok, const UpdateReport& report, double seconds, const std::string& cause);
  void Fingerprinted(bool ok, const Fingerprint& fingerprint);
  void Checked(const std::string& path, uint32_t serial, bool ok, const std::string& cause);
  void Info(uint32_t serial, const std::string& folder, bool ok, const std::string& cause);
  void Store(const std::string& storage, bool ok, const std::string& cause);
  // A command's part under its row's member, for a command whose part needs no shape of its own.
  void Member(const char* key, nlohmann::json part) { document_[key] = std::move(part); }
  // A run that did not get as far as a command (a refused command line, no storage folder).
  void Refused(const std::string& cause);

  // The document with the status, on standard output; nothing when --json was not given.
  void Write(int status);

 private:
  bool wanted_;
  nlohmann::json document_ = nlohmann::json::object();
};
