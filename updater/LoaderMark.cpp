/*
 * Keeps the loader mark as one small file in the device folder, reaching that folder through
 * StoreFolder::OpenDevice on each call so it is never entered through a link. Set writes a time
 * stamp line and an escaped file line and keeps that text. NoteUptime rewrites the mark with an
 * uptime line added, so it needs a Set on the same object first. Readers refuse a mark larger than
 * kMaxSize.
 */
#include "updater/LoaderMark.h"

#include <sys/stat.h>

#include <cstdio>
#include <sstream>
#include <utility>

#include "updater/AtomicFile.h"
#include "updater/KeyValueStore.h"
#include "updater/StoreFolder.h"

namespace {

constexpr const char* kName = ".loader";
// A few short lines; anything larger is no mark this program wrote.
constexpr size_t kMaxSize = 4096;

}  // namespace

LoaderMark::LoaderMark(std::string deviceFolder) : folder_(std::move(deviceFolder)) {}

// Only a regular file counts: TypeOf does not follow links, so a link or folder named ".loader"
// leaves this false.
bool LoaderMark::Present() const { return StoreFolder::OpenDevice(folder_, nullptr).TypeOf(kName) == S_IFREG; }

std::string LoaderMark::Description() const {
  std::string text;
  if (!StoreFolder::OpenDevice(folder_, nullptr).ReadSmallFile(kName, kMaxSize, text, nullptr)) return "";
  std::istringstream in(text);
  std::string since, file;
  if (!std::getline(in, since)) return "";
  std::getline(in, file);
  // The second line is shown as Set escaped it, so a stamp line S and file line F read "S, with
  // F".
  return since + (file.empty() ? "" : ", with " + file);
}

bool LoaderMark::Set(const std::string& file) {
  AtomicFile out(StoreFolder::OpenDevice(folder_, nullptr), kName);
  // The file's path stays on its own line whatever it holds.
  written_ = KeyValueStore::TimeStamp() + "\n" + KeyValueStore::Escape(file) + "\n";
  return out.IsOpen() && out.Printf("%s", written_.c_str()) && out.Commit();
}

bool LoaderMark::NoteUptime(uint32_t uptime) {
  // Without the text Set wrote through this object there is nothing to rebuild the mark from, so
  // nothing is written.
  if (written_.empty()) return false;
  AtomicFile out(StoreFolder::OpenDevice(folder_, nullptr), kName);
  return out.IsOpen() && out.Printf("%suptime %u\n", written_.c_str(), uptime) && out.Commit();
}

std::optional<uint32_t> LoaderMark::Uptime() const {
  std::string text;
  if (!StoreFolder::OpenDevice(folder_, nullptr).ReadSmallFile(kName, kMaxSize, text, nullptr)) return std::nullopt;
  std::istringstream in(text);
  std::string line;
  for (int i = 0; i < 2 && std::getline(in, line); ++i) {
  }
  unsigned value = 0;
  char end = 0;
  // The %c makes sscanf answer 2 when anything follows the number, so "uptime 12x" gives no value.
  if (!std::getline(in, line) || std::sscanf(line.c_str(), "uptime %u%c", &value, &end) != 1) return std::nullopt;
  return value;
}

void LoaderMark::Clear() { StoreFolder::OpenDevice(folder_, nullptr).Remove(kName); }
