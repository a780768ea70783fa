#include "updater/LoaderMark.h"

#include <unistd.h>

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
  return out.IsOpen() && out.Printf("%s\n%s\n", KeyValueStore::TimeStamp().c_str(), file.c_str()) && out.Commit();
}

void LoaderMark::Clear() { unlink(path_.c_str()); }
