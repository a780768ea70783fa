#include "updater/LoaderMark.h"

#include <sys/stat.h>

#include <sstream>
#include <utility>

#include "updater/AtomicFile.h"
#include "updater/KeyValueStore.h"
#include "updater/StoreFolder.h"

namespace {

constexpr const char* kName = ".loader";
// Two short lines; anything larger is no mark this program wrote.
constexpr size_t kMaxSize = 4096;

}  // namespace

LoaderMark::LoaderMark(std::string deviceFolder) : folder_(std::move(deviceFolder)) {}

bool LoaderMark::Present() const { return StoreFolder::OpenDevice(folder_, nullptr).TypeOf(kName) == S_IFREG; }

std::string LoaderMark::Description() const {
  std::string text;
  if (!StoreFolder::OpenDevice(folder_, nullptr).ReadSmallFile(kName, kMaxSize, text, nullptr)) return "";
  std::istringstream in(text);
  std::string since, file;
  if (!std::getline(in, since)) return "";
  std::getline(in, file);
  return since + (file.empty() ? "" : ", with " + file);
}

bool LoaderMark::Set(const std::string& file) {
  AtomicFile out(StoreFolder::OpenDevice(folder_, nullptr), kName);
  // The file's path stays on its own line whatever it holds.
  return out.IsOpen() &&
         out.Printf("%s\n%s\n", KeyValueStore::TimeStamp().c_str(), KeyValueStore::Escape(file).c_str()) &&
         out.Commit();
}

void LoaderMark::Clear() { StoreFolder::OpenDevice(folder_, nullptr).Remove(kName); }
