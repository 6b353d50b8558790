/*
 * Checks the byte writer and reader through size, capacity and content. Writer tests append or
 * write at an offset, then compare a copy of the first Size() bytes with an expected list. The
 * reader test walks one array with a moving offset, so the order of its reads matters. Writers
 * share one global allocator, and a released buffer goes back to it by hand.
 */
#include <gtest/gtest.h>
#include <vesk/bytebuffer.h>
#include <vesk/memory.h>

#include <vector>

namespace {
std::vector<unsigned char> Bytes(const veskBufferWriter& w) {
    return {w.Data(), w.Data() + w.Size()};
}
using V = std::vector<unsigned char>;
}  // namespace

TEST(BufferWriter, GrowsByStepOnlyWhenNeeded) {
    veskBufferWriter w(g_veskTemporaryMemoryAllocator, 0, 16);
    EXPECT_EQ(nullptr, w.Data());
    EXPECT_EQ(0u, w.Capacity());
    w.Write16_BE(0x1234);
    EXPECT_EQ(16u, w.Capacity());
    EXPECT_EQ(V({0x12, 0x34}), Bytes(w));
    // 2 + 15 = 17 bytes, one past the first step, so capacity becomes 32.
    w.WriteZero(15);
    EXPECT_EQ(17u, w.Size());
    EXPECT_EQ(32u, w.Capacity());

    veskBufferWriter pre(g_veskTemporaryMemoryAllocator, 5, 16);
    EXPECT_EQ(16u, pre.Capacity());
    // Capacity rounds up to a multiple of the step: 40 gives 48. The smaller request below doesn't
    // shrink it.
    pre.Reserve(40);
    EXPECT_EQ(48u, pre.Capacity());
    pre.Reserve(8);
    EXPECT_EQ(48u, pre.Capacity());
}

TEST(BufferWriter, BigEndianAppends) {
    veskBufferWriter w(g_veskTemporaryMemoryAllocator, 0, 1);
    w.Write24_BE(0xABCDEF);
    w.Write40_BE(0x0102030405ull);
    // A count of 3 keeps the low three bytes, 66 77 88; a count of 0 appends nothing.
    w.Write64_BE(0x1122334455667788ull, 3);
    w.Write64_BE(0x99, 0);
    w.Write32_BE(0xCAFEBABE);
    w.Write64_BE(0x0102030405060708ull);
    w.Write("hi");
    w.Write("");
    w.Write(nullptr, 0);
    EXPECT_EQ(V({0xAB, 0xCD, 0xEF, 1, 2, 3, 4, 5, 0x66, 0x77, 0x88, 0xCA, 0xFE,
                 0xBA, 0xBE, 1,    2, 3, 4, 5, 6, 7,    8,    'h',  'i'}),
              Bytes(w));
    w.Skip(3);
    EXPECT_EQ(28u, w.Size());
}

TEST(BufferWriter, PositionalWritesAreBoundedByCapacity) {
    veskBufferWriter w(g_veskTemporaryMemoryAllocator, 8, 8);
    w.WriteZero(2);
    w.WriteZero(6, 10);
    w.Write32_BE(7, 0xA1B2C3D4);  // capacity - 1: only the top byte
    w.Write32_BE(8, 0xFFFFFFFF);  // at capacity: nothing
    w.Write16_BE(0, 0x0102);
    EXPECT_EQ(2u, w.Size());
    EXPECT_EQ(V({1, 2}), Bytes(w));
    // Positional writes leave Size() at 2, so Bytes() can't show the tail; read it through Data().
    EXPECT_EQ(0xA1, w.Data()[7]);
    EXPECT_EQ(0, w.Data()[6]);
}

TEST(BufferWriter, ReleaseHandsOverAndStartsAfresh) {
    veskBufferWriter w(g_veskTemporaryMemoryAllocator, 0, 4);
    w.Write32_BE(1);
    unsigned char* p = w.Release();
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(0u, w.Size());
    EXPECT_EQ(0u, w.Capacity());
    EXPECT_EQ(nullptr, w.Data());
    w.Write16_BE(2);
    EXPECT_NE(nullptr, w.Data());
    EXPECT_EQ(2u, w.Size());
    // The writer has given up this block and now holds another, so the caller frees it.
    g_veskTemporaryMemoryAllocator.Free(p);
}

TEST(BufferReader, LittleEndianReadsAndKeys) {
    const unsigned char data[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    veskBufferReader r;
    r.SetSource(data, sizeof data);
    EXPECT_EQ(1, r.ReadUint8());
    EXPECT_EQ(0x0302, r.ReadUint16_LE());
    EXPECT_EQ(0x07060504u, r.ReadUint32_LE());
    EXPECT_EQ(4u, r.Remaining());
    r.SetReadOffset(0);
    // Nine bytes fill the key's front and the rest is zero; the offset moves to 9, where 10 and 11
    // remain.
    veskKey k = r.ReadKey(9);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(i + 1, k.bytes[i]);
    for (int i = 9; i < 16; ++i) EXPECT_EQ(0, k.bytes[i]);
    unsigned char two[2];
    r.ReadBytes(2, two);
    EXPECT_EQ(10, two[0]);
    EXPECT_EQ(0u, r.Remaining());
    r.SetSource(nullptr, 100);
    EXPECT_EQ(r.Begin(), r.End());
}
