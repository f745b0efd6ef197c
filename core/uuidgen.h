// Random (version 4) UUIDs for the uplink and statistics IDs of the gateway formats.
#pragma once

#include <cstdint>

// Fills out with 16 random bytes, version 4 and the RFC 4122 variant set.
void uuidRandom(uint8_t out[16]);
