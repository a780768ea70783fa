#pragma once
// The chip families a recovery knows, and the walk that finds which one is on the port.
#include <memory>
#include <vector>

#include "recovery/RecoveryChip.h"

using RecoveryChipList = std::vector<std::unique_ptr<RecoveryChip>>;

// Every family, in the order they are probed.
RecoveryChipList RecoveryChips();

// Probes the chips in order: the first whose boot loader answers is the chip. Answers it when
// its probe read the fingerprint; null when none answered, or the one that did gave none.
RecoveryChip* FindRecoveryChip(const RecoveryChipList& chips, RecoveryContext& context, Fingerprint& fingerprint);
