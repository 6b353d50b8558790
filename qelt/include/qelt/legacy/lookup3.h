// The published lookup3 hashes. Their values are stored on disk and compared by every process that
// opens a container, so they must match the public reference bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qel_legacy {

uint32_t hashword(const uint32_t* k, size_t length, uint32_t initval);
void hashword2(const uint32_t* k, size_t length, uint32_t* pc, uint32_t* pb);
// Input read as little-endian words whatever its alignment.
uint32_t hashlittle(const void* key, size_t length, uint32_t initval);
void hashlittle2(const void* key, size_t length, uint32_t* pc, uint32_t* pb);
// Input read as big-endian words.
uint32_t hashbig(const void* key, size_t length, uint32_t initval);

}  // namespace qel_legacy
