// Recovery of LPC parts through their serial ISP boot loader: the fingerprint read, the image
// rules, and the recovery image written into flash.
//
// A chip must never be left booting half an image. So the whole image is checked before the
// flash is touched, every copy is padded to its full length in RAM, and the chunk at address 0
// (the vector table, whose checksum the boot loader checks before it starts user code) is
// written strictly last: a transfer that fails leaves blank boot vectors, so the chip stays in
// the boot loader for the next attempt.
#include "recovery/LpcChip.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ui/Log.h"
#include "recovery/LpcImageCode.h"
#include "recovery/NXPSerialClass.h"

using Display = UpdaterDisplayInterface;
using Block = RecoveryImage::Block;

namespace lpc {
namespace {

constexpr size_t kDownloadCommandSize = 16;
constexpr uint32_t kMaxChunk = 4096;
// A firmware block whose payload is just this long marks the end of the image.
constexpr uint32_t kEndMarkerPayload = 4;
// The boot loader starts user code only when the first eight words of the flash (the vectors)
// sum to 0; an image decoded with another chip's fingerprint fails that, like any garbage.
constexpr uint32_t kBootVectorWords = 8;

struct Payload {
  uint32_t number = 0;  // the block's place among the firmware blocks, from 1
  uint32_t address = 0;
  uint32_t length = 0;
  const uint8_t* data = nullptr;
  uint64_t coveredEnd = 0;  // one past the last flash byte its padded copies reach
};

// The firmware blocks in file order, decoded with the chip's fingerprint.
std::vector<Block> decoded_firmware(const RecoveryImage& image, const Fingerprint& fingerprint) {
  std::vector<Block> blocks;
  for (const Block* b : image.Find(RecoveryImage::BlockType::FIRMWARE)) {
    blocks.push_back(*b);
    Block& decoded = blocks.back();
    if (decoded.addressed) DecodeLpcPayload(decoded.bytes.data(), decoded.bytes.size(), fingerprint.word);
  }
  return blocks;
}

// The flash bytes the block's copies cover: whole chunks of 4096 and the copy length of the rest.
uint64_t covered_length(uint32_t length) {
  const uint32_t rest = length % kMaxChunk;
  return uint64_t{length - rest} + (rest == 0 ? 0 : NXPSerialClass::CopyLength(rest));
}

bool boot_vectors_valid(const uint8_t* data, uint32_t length) {
  if (length < 4 * kBootVectorWords) return false;
  uint32_t sum = 0;
  for (uint32_t i = 0; i < kBootVectorWords; ++i)
    sum += uint32_t{data[4 * i]} | uint32_t{data[4 * i + 1]} << 8 | uint32_t{data[4 * i + 2]} << 16 |
           uint32_t{data[4 * i + 3]} << 24;
  return sum == 0;
}

// The blocks to write, in file order, or an empty list and the reason the image is refused.
std::vector<Payload> check_image(const std::vector<Block>& blocks, std::string* reason) {
  std::vector<Payload> payloads;
  char text[160];
  auto refuse = [&](const char* format, auto... values) {
    std::snprintf(text, sizeof text, format, values...);
    *reason = text;
    payloads.clear();
    return payloads;
  };
  for (size_t i = 0; i < blocks.size(); ++i) {
    const Block& b = blocks[i];
    const auto number = static_cast<uint32_t>(i + 1);
    if (!b.addressed) return refuse("firmware block %u has no load address", number);
    const auto length = static_cast<uint32_t>(b.bytes.size());
    if (length == kEndMarkerPayload) {
      if (i + 1 != blocks.size())
        return refuse("the end marker (firmware block %u) is not the last block", number);
      break;
    }
    if (length == 0 || length % 4 != 0)
      return refuse("firmware block %u holds %u bytes, not a whole number of 4-byte words", number, length);
    if (b.address % 256 != 0)
      return refuse("firmware block %u starts at 0x%08X, not on a 256-byte page", number, b.address);
    Payload p{number, b.address, length, b.bytes.data(), uint64_t{b.address} + covered_length(length)};
    if (p.coveredEnd > NXPSerialClass::FLASH_END)
      return refuse("firmware block %u (%u bytes at 0x%08X) does not fit in the flash", number, length, b.address);
    payloads.push_back(p);
  }
  if (payloads.empty()) return refuse("%s", "it holds no firmware");
  std::vector<const Payload*> byAddress;
  for (const Payload& p : payloads) byAddress.push_back(&p);
  std::sort(byAddress.begin(), byAddress.end(), [](const Payload* a, const Payload* b) { return a->address < b->address; });
  for (size_t i = 1; i < byAddress.size(); ++i)
    if (byAddress[i]->address < byAddress[i - 1]->coveredEnd)
      return refuse("firmware blocks %u and %u share a flash page", byAddress[i - 1]->number, byAddress[i]->number);
  // A chip written without valid vectors would stay in its boot loader and the recovery would
  // still report success; so an image that cannot boot is not written at all.
  const Payload* vectors = byAddress.front();
  if (vectors->address != 0) return refuse("%s", "it does not write the boot vectors at address 0");
  if (!boot_vectors_valid(vectors->data, vectors->length))
    return refuse("%s", "the boot vectors at address 0 fail their checksum: the image is not for this chip");
  return payloads;
}

struct Chunk {
  const uint8_t* data;
  uint32_t length;
  uint32_t flash;
};

// RAM, then prepare, then copy, for one chunk padded with erased bytes to its copy length, so
// that nothing left in RAM by an earlier chunk lands in the flash.
aErr write_chunk(NXPSerialClass& isp, const Chunk& chunk, const char** failed) {
  const uint32_t copy = NXPSerialClass::CopyLength(chunk.length);
  std::vector<uint8_t> ram(copy, 0xFF);
  std::memcpy(ram.data(), chunk.data, chunk.length);
  Log::log(DEBUG_Updater, "Transferring firmware %u bytes to address 0x%08X\n", chunk.length, chunk.flash);
  Log::log(DEBUG_Updater, "\t Write %u bytes to address 0x%08X\n", copy, NXPSerialClass::WRITE_ADDRESS);
  aErr err = isp.Write(NXPSerialClass::WRITE_ADDRESS, copy, ram.data());
  if (err != aErrNone) {
    Log::log(DEBUG_Updater, "\t Write to RAM failed\n");
    *failed = "writing to RAM";
    return err;
  }
  const uint32_t first = NXPSerialClass::SectorFromAddress(chunk.flash);
  const uint32_t last = NXPSerialClass::SectorFromAddress(chunk.flash + copy - 1);
  Log::log(DEBUG_Updater, "\t Prepare to copy to sector(s) %u to %u\n", first, last);
  err = isp.Prepare(first, last);
  if (err != aErrNone) {
    Log::log(DEBUG_Updater, "\t Prepare failed\n");
    *failed = "preparing sectors";
    return err;
  }
  Log::log(DEBUG_Updater, "\t Copy %u bytes from %08X to %08X\n", copy, NXPSerialClass::WRITE_ADDRESS, chunk.flash);
  err = isp.CopyToFlash(chunk.flash, NXPSerialClass::WRITE_ADDRESS, copy);
  if (err != aErrNone) {
    Log::log(DEBUG_Updater, "\t Transfer to flash failed\n");
    *failed = "copying to flash";
  }
  return err;
}

// The chip keeps echo off for the next run unless it is switched back on.
// What a failed step of the boot loader's means, in words; the code's name follows it.
const char* in_words(aErr err) {
  switch (err) {
    case aErrParam: return "the chip's boot loader refused it";
    case aErrNotReady: return "the chip's boot loader did not answer";
    case aErrTimeout: return "the chip's boot loader did not take the bytes in time";
    case aErrIO: return "the chip's boot loader answered something else";
    default: return aError_GetErrorDescription(err);
  }
}

bool fail_transfer(Display& display, NXPSerialClass& isp, const char* step, aErr err) {
  display.message(Display::LEVEL_ERROR, "Recovery failed while %s: %s (%s)", step, in_words(err),
                  aError_GetErrorText(err));
  if (!isp.echo) {
    const aErr restored = isp.SetEcho(true);
    if (restored != aErrNone)
      Log::log(DEBUG_Network, "Could not switch echo back on: %s\n", aError_GetErrorText(restored));
  }
  return false;
}

}  // namespace

// answered tells whether a boot loader answered the handshake at all.
bool _get_fingerprint_lpc(const std::string& port, uint32_t baud, Fingerprint& fingerprint, bool* answered) {
  *answered = false;
  NXPSerialClass isp;
  aErr err = isp.Connect(port.c_str(), baud);
  if (err != aErrNone) {
    Log::log(DEBUG_APP, "ERROR %d ==> Could not open serial port\n", err);
    return false;
  }
  Log::log(DEBUG_APP, "\n\tSync to Device:\n");
  err = isp.Sync();
  *answered = isp.answered;
  if (err != aErrNone) {
    Log::log(DEBUG_APP, "ERROR %d ==> Could not communicate with device over serial port\n", err);
    // No boot loader of ours answered, so the port may hold a serial download ROM, which takes
    // commands of 16 bytes: it must not keep our bytes as the start of its next command.
    if (!isp.answered) isp.PadOutput(kDownloadCommandSize);
    return false;
  }
  Log::log(DEBUG_APP, "\n\tGet Info from Device:\n");
  if (isp.GetDeviceID() != aErrNone) {
    Log::log(DEBUG_APP, "\tERROR ==> Got no response from chip\n");
    return false;
  }
  for (int i = 0; i < 4; ++i) fingerprint.word[i] = isp.deviceId[i];
  return true;
}

bool _recover_firmware_lpc(Display& display, const RecoveryImage& image, const std::string& port, uint32_t baud,
                           const Fingerprint& fingerprint) {
  const std::vector<Block> firmware = decoded_firmware(image, fingerprint);
  std::string reason;
  const std::vector<Payload> payloads = check_image(firmware, &reason);
  if (payloads.empty()) {
    display.message(Display::LEVEL_ERROR, "Recovery image refused: %s", reason.c_str());
    return false;
  }

  NXPSerialClass isp;
  if (isp.Connect(port.c_str(), baud) != aErrNone) {
    Log::log(DEBUG_Network, "Could not connect to %s\n", port.c_str());
    display.message(Display::LEVEL_ERROR, "Could not connect to %s", port.c_str());
    return false;
  }
  Log::log(DEBUG_Updater, "\n\tUnlock Memory:\n");
  aErr err = isp.Unlock();
  if (err != aErrNone) {
    Log::log(DEBUG_Network, "Could not unlock\n");
    return fail_transfer(display, isp, "unlocking the flash", err);
  }
  Log::log(DEBUG_Updater, "\n\tPrepare ALL memory for update:\n");
  err = isp.Prepare(0, NXPSerialClass::LAST_SECTOR);
  if (err != aErrNone) {
    Log::log(DEBUG_Network, "Could not prepare\n");
    return fail_transfer(display, isp, "preparing the flash", err);
  }
  Log::log(DEBUG_Updater, "\n\tErase all memory before update:\n");
  err = isp.Erase(0, NXPSerialClass::LAST_SECTOR);
  if (err != aErrNone) {
    Log::log(DEBUG_Network, "Could not erase\n");
    return fail_transfer(display, isp, "erasing the flash", err);
  }
  err = isp.SetEcho(false);
  if (err != aErrNone) return fail_transfer(display, isp, "switching echo off", err);
  Log::log(DEBUG_Updater, "Updating device firmware: \n");
  Log::log(DEBUG_Updater, "Transferring firmware to device from [%s]\n", image.path.c_str());

  const auto shown = static_cast<uint32_t>(payloads.size());
  std::vector<Chunk> last;  // the chunk at address 0, once met
  uint32_t total = 0;
  const char* failed = nullptr;
  for (const Payload& p : payloads) {
    display.message(Display::LEVEL_INFO, "Transferring firmware block %u of %u, %u bytes", p.number, shown, p.length);
    display.display_progress(true);
    Log::log(DEBUG_Updater, "Transferring firmware block: %u bytes to address 0x%08X\n", p.length, p.address);
    uint32_t written = 0;
    for (uint32_t offset = 0; offset < p.length;) {
      const Chunk chunk{p.data + offset, std::min(kMaxChunk, p.length - offset), p.address + offset};
      offset += chunk.length;
      if (chunk.flash == 0) {
        Log::log(DEBUG_Updater, "Chunk at 0x%08X holds the boot vectors: written last\n", chunk.flash);
        last.push_back(chunk);
        continue;
      }
      err = write_chunk(isp, chunk, &failed);
      if (err != aErrNone) return fail_transfer(display, isp, failed, err);
      written += chunk.length;
      display.update_progress(static_cast<double>(written) / p.length, nullptr);
    }
    display.display_progress(false);
    total += p.length;
  }
  for (const Chunk& chunk : last) {
    err = write_chunk(isp, chunk, &failed);
    if (err != aErrNone) return fail_transfer(display, isp, failed, err);
  }
  display.message(Display::LEVEL_INFO, "Transferred %u blocks, %u total bytes", shown, total);

  err = isp.SetEcho(true);
  if (err != aErrNone) {
    display.message(Display::LEVEL_ERROR, "Recovery Error transfering data to device ==> [%d, %s]", err,
                    aError_GetErrorText(err));
  } else {
    display.message(Display::LEVEL_INFO, "Rebooting Device");
    isp.ExecuteFrom(0);
  }
  return true;
}

}  // namespace lpc

RecoveryChip::Probe LpcChip::probe(RecoveryContext& context, Fingerprint& fingerprint) {
  bool answered = false;
  if (lpc::_get_fingerprint_lpc(context.port, context.baud, fingerprint, &answered)) return Probe::READ;
  return answered ? Probe::FAILED : Probe::SILENT;
}

bool LpcChip::check(const RecoveryImage& image, const Fingerprint& fingerprint, std::string* why) const {
  std::string reason;
  const bool good = !lpc::check_image(lpc::decoded_firmware(image, fingerprint), &reason).empty();
  if (why != nullptr) *why = reason;
  return good;
}

bool LpcChip::recover(RecoveryContext& context, const RecoveryImage& image, const Fingerprint& fingerprint) {
  return lpc::_recover_firmware_lpc(context.display, image, context.port, context.baud, fingerprint);
}
