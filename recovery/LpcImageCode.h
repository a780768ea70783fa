#pragma once
// LPC recovery images are made for one chip: each firmware payload is encoded with the chip's
// fingerprint, so an image reaches only the chip it was made for.
#include <cstddef>
#include <cstdint>

// Decodes one firmware payload (the bytes after its load address) in place: each byte was
// XOR-ed with the key's 16 bytes (the four words big-endian, over and over from the payload's
// start) and with the decoded byte before it.
void DecodeLpcPayload(uint8_t* payload, size_t length, const uint32_t key[4]);
