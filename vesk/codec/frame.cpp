/*
 * Writes and recognises the eight-byte header of framed files, and answers requests for a hardware
 * decoder with null.
 */
#include "codec/frame.h"

#include <cstring>

void veskFrameEncodingHeaderWrite(void* buffer) {
    unsigned char* p = static_cast<unsigned char*>(buffer);
    std::memcpy(p, "KRNE", 4);
    std::memset(p + 4, 0, 4);
}

bool veskFrameEncodingHeaderExists(const void* data, size_t length, veskResult* result) {
    // Tells too little data apart from a mismatch, so a caller can retry once more bytes have
    // arrived.
    if (result) *result = length < kVeskFrameHeaderSize ? veskNotAvailable : veskSuccess;
    if (data == nullptr || length < kVeskFrameHeaderSize) return false;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    return std::memcmp(p, "KRNE", 4) == 0 && p[4] == 0 && p[5] == 0 && p[6] == 0 && p[7] == 0;
}

veskHardwareDecoder* veskHardwareDecoder::Create(unsigned) {
    return nullptr;
}
void veskHardwareDecoder::Destroy(veskHardwareDecoder*) {}
