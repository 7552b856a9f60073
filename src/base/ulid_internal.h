#pragma once

// Pieces of the ULID generator shown to its tests.

#include <array>
#include <cstdint>

namespace palvero::base {

// Adds n to the 80-bit big-endian number; false (the number then wrapped) when it overflows.
bool AddToEntropy(std::array<uint8_t, 10>& entropy, uint64_t n);

}  // namespace palvero::base
