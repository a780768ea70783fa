#include "recovery/RecoveryChips.h"

#include "recovery/ImxChip.h"
#include "recovery/LpcChip.h"

RecoveryChipList RecoveryChips() {
  RecoveryChipList chips;
  // The LPC probe is quick and, where no LPC boot loader answers, leaves the port ready for a
  // serial download ROM; the i.MX probe writes a whole recovery loader, so it comes last.
  chips.push_back(std::make_unique<LpcChip>());
  chips.push_back(std::make_unique<ImxChip>());
  return chips;
}

RecoveryChip* FindRecoveryChip(const RecoveryChipList& chips, RecoveryContext& context, Fingerprint& fingerprint) {
  for (const auto& chip : chips) {
    switch (chip->probe(context, fingerprint)) {
      case RecoveryChip::Probe::READ: return chip.get();
      case RecoveryChip::Probe::FAILED: return nullptr;
      case RecoveryChip::Probe::SILENT: break;
    }
  }
  return nullptr;
}
