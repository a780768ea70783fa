#pragma once
// LPC17xx parts, recovered through the serial ISP boot loader in their ROM: the fingerprint is
// the chip's identifier words, and the recovery image, encoded for that chip, goes straight
// into flash.
#include <string>

#include "recovery/RecoveryChip.h"

class LpcChip : public RecoveryChip {
 public:
  const char* name() const override { return "LPC"; }
  // A boot loader that answered the handshake makes the chip an LPC part even when it then
  // fails to say who it is. Where none answered, what was sent is padded to a whole serial
  // download command, so that a ROM of that kind on the port takes its next command whole.
  Probe probe(RecoveryContext& context, Fingerprint& fingerprint) override;
  // The image decoded with the fingerprint: firmware blocks of whole words on 256-byte pages,
  // each inside the flash and none sharing a page, an end marker (a 4-byte payload) only at the
  // end, and boot vectors at address 0 whose checksum holds.
  bool check(const RecoveryImage& image, const Fingerprint& fingerprint, std::string* why) const override;
  // Unlocks, erases and writes the whole flash. The chunk at address 0 goes last, so a transfer
  // that fails leaves blank boot vectors and the chip stays in its boot loader.
  bool recover(RecoveryContext& context, const RecoveryImage& image, const Fingerprint& fingerprint) override;
};
