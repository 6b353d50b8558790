// The patch metadata header in front of a stored patch file.
#include <cstdint>

#include "Ostrel/Patch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    System_Strova::SvaDeltaMetadata meta;
    const int32_t count = size > 256 ? 256 : static_cast<int32_t>(size);
    if (System_Strova::ParseDeltaMetadata(data, count, &meta) == System_Strova::MetadataStatus::k_ok &&
        meta.flags != 0x80000000u) {
        __builtin_trap();
    }
    return 0;
}
