#pragma once
// i.MX parts, recovered through the serial download ROM (USB HID, or a serial port): a
// recovery loader is run from RAM; it enumerates on USB, gives the chip's identifiers as the
// fingerprint and takes the firmware through the upgrade protocol.
//
// Exactly one loader: a device that answers as the loader before it runs, or more than one
// that answers as it, is never taken for it, and the firmware goes only to a loader whose
// identifiers are the fingerprint's.
#include <string>

#include "recovery/RecoveryChip.h"

class ImxChip : public RecoveryChip {
 public:
  static constexpr uint32_t DEFAULT_START_ADDRESS = 0x20000400;

  const char* name() const override { return "i.MX"; }
  // Writes the recovery loader (the file at the context's path, or the one stored for its
  // serial number) through the ROM, starts it, and reads the identifiers from it. The loader
  // keeps running for recover(); with the context's reset it is reset instead.
  Probe probe(RecoveryContext& context, Fingerprint& fingerprint) override;
  // The image has firmware for the loader to write.
  bool check(const RecoveryImage& image, const Fingerprint& fingerprint, std::string* why) const override;
  // Connects to the loader the probe started, writes the firmware through the context's upgrade
  // steps and, when the module's serial number and the file's build are known, asks the
  // rebooted module what it runs.
  bool recover(RecoveryContext& context, const RecoveryImage& image, const Fingerprint& fingerprint) override;
};
