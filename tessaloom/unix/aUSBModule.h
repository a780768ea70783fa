#pragma once
// How a module shows itself on USB. The simulated module uses the same values, so the two
// cannot drift apart.
#include <cstdint>

// The maker's USB vendor id; a module's product id has bit 15 clear.
constexpr uint16_t MODULE_VENDOR_ID = 0xF0A5;
constexpr uint16_t MODULE_PRODUCT_ID_LIMIT = 0x8000;

// The vendor-specific interface that carries the link.
constexpr uint8_t MODULE_INTERFACE_CLASS = 0xFF;
constexpr uint8_t MODULE_INTERFACE_SUBCLASS = 0x88;
constexpr uint8_t MODULE_INTERFACE_PROTOCOL = 0x10;

// The optional kernel driver's node for a module: this prefix and the serial as "%08X".
#define MODULE_KERNEL_NODE_PREFIX "/dev/tessaloom."
