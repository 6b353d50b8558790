// The 30-byte header in front of stored spans, against its worked examples and a python3 writer.
#include <qelt/reconstruction_header.h>

#include <oc/tochars.h>

#include "support/qelt_fixtures.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

// Checks that a header serialized for a span reads back only at the address it was written for,
// and only while its bytes are intact. Fixed examples pin the exact bytes, with CountingKey
// supplying the key and Hex turning the expected text into bytes. Random headers are then compared
// with the output of a separate Python script, so an error shared by the C++ writer and reader
// would still show.
qelKey128 CountingKey() {
    qelKey128 k;
    for (int i = 0; i < 16; ++i) k.bytes[i] = uint8_t(i);
    return k;
}

// Takes two digits per byte and skips spaces between pairs, so the text must never split a pair.
std::vector<uint8_t> Hex(const char* text) {
    std::vector<uint8_t> out;
    for (const char* p = text; *p;) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        out.push_back(uint8_t(std::stoul(std::string(p, 2), nullptr, 16)));
        p += 2;
    }
    return out;
}

struct Worked {
    uint64_t address;
    uint32_t size;
    qelIndexChannel channel;
    const char* bytes;
};
const Worked kWorked[] = {
    {(uint64_t(1) << 30) + 480, 1030, qelIndexChannelFileData,
     "0F 0E 0D 0C 0B 0A 09 08 07 06 05 04 03 02 01 00 06 04 00 00 00 00 35 A3 0B 52 40 36 C9 29"},
    {0, 30, qelIndexChannelSegmentHeader,
     "0F 0E 0D 0C 0B 0A 09 08 07 06 05 04 03 02 01 00 1E 00 00 00 01 00 01 B8 5A 67 74 6D 61 19"},
};

TEST(ReconstructionHeader, WorkedExamplesReadOnlyAtTheirAddress) {
    for (const Worked& w : kWorked) {
        uint8_t buf[30];
        ASSERT_TRUE(qelReconstructionHeaderSerialize(buf, sizeof buf, CountingKey(), {w.address, w.size}, w.channel));
        EXPECT_EQ(std::vector<uint8_t>(buf, buf + 30), Hex(w.bytes));

        // Cleared first, so the fields compared below can only match if the reader filled them in.
        qelReconstructionHeader h{};
        ASSERT_TRUE(qelReconstructionHeaderDeserialize(buf, 30, w.address, h));
        EXPECT_TRUE(h.key == CountingKey());
        EXPECT_EQ(h.address, w.address);
        EXPECT_EQ(h.spanSize, w.size);
        EXPECT_EQ(h.channel, w.channel);
        // Near misses and a single flipped high bit: for address 0 the last one is 2147483648. The
        // bytes are unchanged, so the address alone must cause the refusal.
        for (uint64_t other :
             {w.address + 30, w.address + 1, w.address + 4, w.address + 16, w.address ^ (uint64_t(1) << 31)})
            EXPECT_FALSE(qelReconstructionHeaderDeserialize(buf, 30, other, h)) << other;
    }
}

TEST(ReconstructionHeader, DamageAndShortBuffersAreRefused) {
    const Worked& w = kWorked[0];
    uint8_t good[30];
    ASSERT_TRUE(qelReconstructionHeaderSerialize(good, 30, CountingKey(), {w.address, w.size}, w.channel));
    qelReconstructionHeader h;
    // Each position is tried with its lowest bit, its highest bit and all bits flipped, 90 damaged
    // copies in all. Copying from good each time keeps the damage to one byte.
    for (int i = 0; i < 30; ++i) {
        for (uint8_t flip : {uint8_t(0x01), uint8_t(0x80), uint8_t(0xFF)}) {
            uint8_t bad[30];
            std::memcpy(bad, good, 30);
            bad[i] ^= flip;
            EXPECT_FALSE(qelReconstructionHeaderDeserialize(bad, 30, w.address, h)) << i;
        }
    }
    // Channel 2 with both checks made to match is still refused.
    uint8_t two[30];
    // The writer accepts this channel, so the refusal has to come from the reader.
    ASSERT_TRUE(qelReconstructionHeaderSerialize(two, 30, CountingKey(), {w.address, w.size}, qelIndexChannel(2)));
    EXPECT_FALSE(qelReconstructionHeaderDeserialize(two, 30, w.address, h));

    uint8_t small[29];
    EXPECT_FALSE(qelReconstructionHeaderSerialize(small, 29, CountingKey(), {w.address, w.size}, w.channel));
    // The array does hold 30 bytes; the stated length of 29 alone must stop the reader.
    EXPECT_FALSE(qelReconstructionHeaderDeserialize(good, 29, w.address, h));
}

TEST(ReconstructionHeader, AgreesWithPythonWriter) {
    // A fixed seed gives the same twelve headers on each run, so a failure can be repeated.
    std::mt19937_64 rng(17);
    for (int i = 0; i < 12; ++i) {
        qelKey128 key;
        for (auto& b : key.bytes) b = uint8_t(rng());
        // The mask keeps addresses below 2^40.
        const uint64_t address = rng() & ((uint64_t(1) << 40) - 1);
        const uint32_t size = uint32_t(rng());
        const auto channel = qelIndexChannel(i & 1);
        char keyHex[33];
        ocToString(keyHex, sizeof keyHex, key);
        std::string out;
        ASSERT_TRUE(qeltest::RunPython("recon_header.py", std::string(keyHex) + " " + std::to_string(address) + " " +
                                                              std::to_string(size) + " " + std::to_string(channel),
                                       out));
        uint8_t buf[30];
        ASSERT_TRUE(qelReconstructionHeaderSerialize(buf, 30, key, {address, size}, channel));
        char hex[61];
        ocToHexString(hex, sizeof hex, buf, 30);
        // The script ends its line with a newline, which the hex text lacks.
        EXPECT_EQ(out, std::string(hex) + "\n");
    }
}

}  // namespace
