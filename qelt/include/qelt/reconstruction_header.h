// The 30-byte header in front of every stored span: names the key, the span's size and its channel,
// with one check word over the content and one that ties it to its archive address.
#pragma once

#include <qelt/result.h>

#include <cstddef>
#include <cstdint>

constexpr uint32_t kQelReconstructionHeaderSize = 30;

struct qelReconstructionHeader {
    qelKey128 key;
    uint64_t address;  // where the header was read
    uint32_t spanSize;  // header included
    qelIndexChannel channel;
};

extern const uint32_t qelHeaderOffsetRandMix[16];

// False (nothing written) when capacity is below 30. span.offset is the header's archive address.
bool qelReconstructionHeaderSerialize(void* buffer, size_t capacity, const qelKey128& key,
                                      const qelFileSpanT<unsigned int>& span, qelIndexChannel channel);
// False when fewer than 30 bytes are given or a check fails.
bool qelReconstructionHeaderDeserialize(const void* bytes, size_t length, uint64_t address,
                                        qelReconstructionHeader& header);
