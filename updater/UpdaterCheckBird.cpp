// Updater: checking a BIRD file before it is used (-C -f FILE): what the file says of itself, its
// blocks, whether it loads, and, for a device (-d), whether an update would take it. Nothing is
// sent anywhere and the store is only read.
#include <sys/stat.h>

#include <cstdlib>

#include "ui/Log.h"
#include "tessaloom/common/aDefs.h"
#include "updater/BirdFile.h"
#include "updater/StoreFolder.h"
#include "updater/StoredDevice.h"
#include "updater/Updater.h"

using Display = UpdaterDisplayInterface;

namespace {

// Any type byte other than the five named ones is still listed, as "not interpreted", rather than
// rejected, so a file with extra block types can be shown in full.
const char* block_kind(uint8_t type) {
  switch (type) {
    case BLOCK_LOADER: return "loader";
    case BLOCK_FIRMWARE: return "firmware";
    case BLOCK_OFFSETS: return "serial-number offsets";
    case BLOCK_INFO: return "information";
    case BLOCK_START_ADDRESS: return "start address";
    default: return "not interpreted";
  }
}

void show_contents(Display& display, const BirdFile& file) {
  display.message(Display::LEVEL_INFO, "Format version: %04X", file.FormatVersion());
  // Build, version, serial number and model are only read when the file has an information block;
  // without one, a single line says none of them exist.
  if (file.HasInfo()) {
    display.message(Display::LEVEL_INFO, "Build: %u", file.GetBuild());
    display.message(Display::LEVEL_INFO, "Version: %s", Display::printable(file.GetVersion()).c_str());
    display.message(Display::LEVEL_INFO, "Serial number: %08X", file.GetSerialNumber());
    display.message(Display::LEVEL_INFO, "Model: %s", Display::printable(file.GetModel()).c_str());
  } else {
    display.message(Display::LEVEL_INFO, "Information block: none (no build, version, serial number or model)");
  }
  display.message(Display::LEVEL_INFO, "Image checksum: %08X", file.Checksum());
  display.message(Display::LEVEL_INFO, "Blocks: %u", file.BlockCount());
  // The index is raised before printing, so the first block is shown as "Block 1".
  unsigned index = 0;
  for (const BirdBlock& b : file.Blocks()) {
    ++index;
    // Only loader and firmware blocks have their address printed; every other type is shown with
    // "no address".
    if (b.type == BLOCK_LOADER || b.type == BLOCK_FIRMWARE)
      display.message(Display::LEVEL_INFO, "Block %u: type %u (%s), address 0x%08X, %u bytes, flags %u", index, b.type,
                      block_kind(b.type), b.address, b.length, b.flags);
    else
      display.message(Display::LEVEL_INFO, "Block %u: type %u (%s), no address, %u bytes, flags %u", index, b.type,
                      block_kind(b.type), b.length, b.flags);
  }
  if (file.HasSerialOffsets())
    display.message(Display::LEVEL_INFO, "Serial-number offsets: serial number at 0x%08X, descriptor at 0x%08X",
                    file.SerialNumberAddress(), file.DescriptorAddress());
  else
    display.message(Display::LEVEL_INFO, "Serial-number offsets: none (the file is made for one device)");
}

// The model -D last saw in the device, as "<code> <name>"; false when none is recorded. A device
// entry the store refuses is said to be so.
bool recorded_model(Display& display, const std::string& storage, uint32_t serial, uint32_t& code, std::string& text) {
  StoredDevice stored;
  std::string why;
  const std::string name = aDefs_SerialText(serial);
  // Only a directory or a symbolic link under the device's serial-number name counts as a recorded
  // device; a missing entry or any other kind returns false with no message.
  const uint32_t type = StoreFolder::Open(storage, nullptr).TypeOf(name);
  if (type != S_IFDIR && type != S_IFLNK) return false;
  // A read failure and a problem the store records on the entry both end the lookup; when the
  // entry carries a problem, that text is shown in place of the read error.
  if (!ReadStoredDevice(storage + "/" + name, stored, why, WarnOn(display)) || !stored.problem.empty()) {
    display.message(Display::LEVEL_ERROR, "%s", stored.problem.empty() ? why.c_str() : stored.problem.c_str());
    return false;
  }
  const char* value = stored.settings[LAST_SEEN_MODEL];
  if (value == nullptr) return false;
  char* end = nullptr;
  // The value must start with a decimal number that fits a byte: "17 Foo" gives code 17 and keeps
  // the whole "17 Foo" as text; "abc" leaves end at value and "300" is over 0xFF, so both return
  // false.
  const unsigned long number = std::strtoul(value, &end, 10);
  if (end == value || number > 0xFF) return false;
  code = static_cast<uint32_t>(number);
  text = value;
  return true;
}

}  // namespace

bool Updater::Check_BirdFile(const std::string& path, uint32_t serial, bool override) {
  display.message(Display::LEVEL_INFO, "Checking BIRD file %s", path.c_str());
  std::string why;
  BirdFile file;
  // VerifyFile fills why when it refuses the file; when it passes but Open fails, why stays empty
  // and the opened file's own Problem text is shown instead.
  if (!BirdFile::VerifyFile(path.c_str(), &why) || !file.Open(path.c_str())) {
    if (why.empty()) why = file.Problem();
    display.message(Display::LEVEL_ERROR, "The BIRD file is not valid: %s", why.c_str());
    return false;
  }
  // The contents are shown before Problem is checked, so whatever could be read is still listed
  // for a file that is then called not valid.
  show_contents(display, file);
  if (!file.Problem().empty()) {
    display.message(Display::LEVEL_ERROR, "The BIRD file is not valid: %s", file.Problem().c_str());
    return false;
  }
  display.message(Display::LEVEL_INFO, "The BIRD file is valid");
  // A serial number of 0 means no device was named, so the check stops at the file's own validity.
  if (serial == 0) return true;

  // The checks an update makes before it sends anything, in its order.
  const auto refuse = [&](const std::string& reason) {
    display.message(Display::LEVEL_ERROR, "-U would not take this file for device %08X: %s", serial, reason.c_str());
    return false;
  };
  // These two checks come before the override branch, so -OVERRIDE never skips them.
  if (file.FindBlocks(BLOCK_FIRMWARE).empty()) return refuse("it holds no firmware blocks");
  // For a generic image, the device's serial number must find a place through the file's offsets,
  // or the update is refused.
  if (file.HasSerialOffsets() && !file.ReplaceSerialNumber(serial))
    return refuse("its serial-number offsets name no place for the serial number");
  if (override) {
    display.message(Display::LEVEL_INFO, "With -OVERRIDE, -U checks neither the serial number nor the model");
    display.message(Display::LEVEL_INFO, "-U would take this file for device %08X", serial);
    return true;
  }
  // Without -OVERRIDE, the serial number and the model can only be checked against an information
  // block, so a file without one is refused.
  if (!file.HasInfo()) return refuse("it has no information block to check the serial number and model against");
  // An image with serial-number offsets takes any serial number; one without them must carry
  // exactly this device's serial number.
  if (file.HasSerialOffsets())
    display.message(Display::LEVEL_INFO, "Serial number: a generic image; %08X is written into it at update", serial);
  else if (!file.ValidateSerialNumber(serial))
    return refuse("the file is made for serial number " + aDefs_SerialText(file.GetSerialNumber()));
  else
    display.message(Display::LEVEL_INFO, "Serial number: the file is made for %08X", serial);

  uint32_t code = 0;
  std::string seen;
  // An unrecorded model is not a refusal: the result is true, with a condition naming the model
  // the file expects.
  if (!recorded_model(display, storageDirectory, serial, code, seen)) {
    display.message(Display::LEVEL_INFO, "The model of device %08X is not known: run -D to record it", serial);
    display.message(Display::LEVEL_INFO, "-U would take this file for device %08X if it is a %s", serial,
                    Display::printable(file.GetModel()).c_str());
    return true;
  }
  // The recorded byte code is turned into a model name, and the file's model is checked against
  // that name; the refusal quotes the whole recorded text.
  const char* name = aDefs_GetModelName(code);
  if (!file.ValidateModel(name))
    return refuse("the file is for model " + Display::printable(file.GetModel()) + ", the device was last seen as " +
                  Display::printable(seen));
  display.message(Display::LEVEL_INFO, "Model: the device was last seen as %s", Display::printable(seen).c_str());
  display.message(Display::LEVEL_INFO, "-U would take this file for device %08X", serial);
  return true;
}
