// Reconstruction header deserialisation at addresses taken from the input; a header that reads
// back must serialise to the same bytes.
#include <qelt/reconstruction_header.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8) return 0;
    uint64_t address;
    std::memcpy(&address, data, 8);
    address &= (uint64_t(1) << 40) - 1;
    data += 8;
    size -= 8;
    qelReconstructionHeader h;
    if (!qelReconstructionHeaderDeserialize(data, size, address, h)) return 0;
    uint8_t again[30];
    if (!qelReconstructionHeaderSerialize(again, sizeof again, h.key, {address, h.spanSize}, h.channel)) abort();
    // Byte 21 is not checked on reading but is always written as zero.
    uint8_t copy[30];
    std::memcpy(copy, data, 30);
    copy[21] = 0;
    if (data[21] == 0 && std::memcmp(again, copy, 30) != 0) abort();
    return 0;
}
