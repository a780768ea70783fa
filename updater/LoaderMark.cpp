#include "updater/LoaderMark.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <utility>

#include "updater/AtomicFile.h"
#include "updater/KeyValueStore.h"

LoaderMark::LoaderMark(std::string deviceFolder) : path_(std::move(deviceFolder) + "/.loader") {}

bool LoaderMark::Present() const { return access(path_.c_str(), F_OK) == 0; }

std::string LoaderMark::Description() const {
  std::ifstream in(path_);
  std::string since, file;
  if (!std::getline(in, since)) return "";
  std::getline(in, file);
  return since + (file.empty() ? "" : ", with " + file);
}

bool LoaderMark::Set(const std::string& file) {
  AtomicFile out(path_);
  file_ = KeyValueStore::TimeStamp() + "\n" + file + "\n";
  return out.IsOpen() && out.Printf("%s", file_.c_str()) && out.Commit();
}

bool LoaderMark::NoteUptime(uint32_t uptime) {
  if (file_.empty()) return false;
  AtomicFile out(path_);
  return out.IsOpen() && out.Printf("%suptime %u\n", file_.c_str(), uptime) && out.Commit();
}

std::optional<uint32_t> LoaderMark::Uptime() const {
  std::ifstream in(path_);
  std::string line;
  for (int i = 0; i < 2 && std::getline(in, line); ++i) {
  }
  unsigned value = 0;
  char end = 0;
  if (!std::getline(in, line) || std::sscanf(line.c_str(), "uptime %u%c", &value, &end) != 1) return std::nullopt;
  return value;
}

void LoaderMark::Clear() { unlink(path_.c_str()); }
