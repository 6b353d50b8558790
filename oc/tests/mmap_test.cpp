/*
 * Checks memory maps of a real file whose contents can be predicted from the offset. The fixture
 * fills the file with a known byte pattern, and each test opens it through a map, then compares
 * what the map shows with that pattern or with bytes read back through the file handle. Offsets
 * are mostly unaligned on purpose, since mapping works in whole pages while callers ask for single
 * bytes. A forked child and a closed file handle show that the mapping is shared and stands on its
 * own.
 */
#include "oc/mmap.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/child.h"
#include "test_support/process.h"

namespace {

class Maps : public ::testing::Test {
protected:
    TestDir dir;
    std::string path = dir / "data";
    ocFile file;

    // Byte i holds i * 7 modulo 256. As 7 is odd, the pattern repeats only after 256 bytes, so a
    // map that is off by fewer bytes shows a wrong value.
    void Make(size_t size) {
        ASSERT_EQ(ocOpenFile(file, path.c_str(), ocFileReadWriteTruncate, ocFileOpenNoFlags),
                  ocResult::Success);
        std::vector<uint8_t> bytes(size);
        for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t(i * 7);
        uint32_t n;
        if (size) {
            ASSERT_EQ(ocWriteFileAt(file, bytes.data(), uint32_t(size), 0, n), ocResult::Success);
        }
    }
    uint8_t FileByte(uint64_t at) {
        // Starting from 0 makes a read that delivers nothing return 0, which differs from the
        // nonzero bytes the tests look for.
        uint8_t b = 0;
        uint32_t n;
        ocReadFileAt(file, &b, 1, at, n);
        return b;
    }
};

TEST_F(Maps, RangeChecks) {
    Make(0);
    ocMemoryMap m;
    // Length 0 asks for the rest of the file, and an empty file has no rest to map.
    EXPECT_EQ(ocOpenMemoryMap(m, file, ocMemoryMapReadOnly, 0, 0), ocPosixResult(EINVAL));
    Make(10000);
    // Against 10000 bytes: the first range starts at the end and so is empty, the second is one
    // byte too long, 9000 + 1001 ends at 10001, and the last starts past the end.
    const struct { uint64_t offset, length; } bad[] = {{10000, 0}, {0, 10001}, {9000, 1001}, {20000, 0}};
    for (const auto& b : bad) {
        EXPECT_EQ(ocOpenMemoryMap(m, file, ocMemoryMapReadOnly, b.offset, b.length), ocPosixResult(EINVAL))
            << b.offset << "+" << b.length;
        EXPECT_EQ(m.data, nullptr);
        EXPECT_EQ(m.size, 0u);
    }
    ocFile closed;
    EXPECT_EQ(ocOpenMemoryMap(m, closed, ocMemoryMapReadOnly, 0, 0), ocPosixResult(EINVAL));
    // 9000 + 1000 ends exactly at 10000, which is still inside.
    ASSERT_EQ(ocOpenMemoryMap(m, file, ocMemoryMapReadOnly, 9000, 1000), ocResult::Success);
    // The map is still open from the line above, and opening over a live map is refused rather
    // than replacing it.
    EXPECT_EQ(ocOpenMemoryMap(m, file, ocMemoryMapReadOnly, 0, 0), ocPosixResult(EINVAL));
}

TEST_F(Maps, UnalignedOffsetSeesTheRequestedByte) {
    Make(10000);
    ocMemoryMap m;
    ASSERT_EQ(ocOpenMemoryMap(m, file, ocMemoryMapReadWrite, 4097, 0), ocResult::Success);
    // Length 0 runs to the end of the file: 10000 - 4097 = 5903.
    EXPECT_EQ(m.size, 5903u);
    // A mapping must start on a page boundary, so delta is the distance from that boundary to the
    // requested byte: 1 with 4096-byte pages. The data pointer already includes it.
    EXPECT_EQ(m.delta, 4097 % uint64_t(sysconf(_SC_PAGESIZE)));
    const uint8_t* p = static_cast<const uint8_t*>(m.data);
    EXPECT_EQ(p[0], uint8_t(4097 * 7));
    EXPECT_EQ(p[5902], uint8_t(9999 * 7));
}

TEST_F(Maps, FlushOfAnUnalignedMapWritesBack) {
    Make(3 * 4096 + 100);
    ocMemoryMap m;
    ASSERT_EQ(ocOpenMemoryMap(m, file, ocMemoryMapReadWrite, 4096 + 33, 0), ocResult::Success);
    ASSERT_NE(m.delta, 0u);
    auto* p = static_cast<uint8_t*>(m.data);
    p[0] = 0xAB;
    p[5000] = 0xCD;
    EXPECT_EQ(ocFlushMemoryMap(m, false, 0, 0), ocResult::Success);
    EXPECT_EQ(ocFlushMemoryMap(m, true, 0, 0), ocResult::Success);
    // Bytes 4999 and 5000 of the map are file offsets 9128 and 9129, so the flush has to cope with
    // a start that is not on a page boundary.
    EXPECT_EQ(ocFlushMemoryMap(m, false, 4999, 2), ocResult::Success);
    EXPECT_EQ(ocFlushMemoryMap(m, false, m.size - 1, 0), ocResult::Success);
    EXPECT_EQ(FileByte(4096 + 33), 0xAB);
    EXPECT_EQ(FileByte(4096 + 33 + 5000), 0xCD);
    EXPECT_EQ(ocFlushMemoryMap(m, false, m.size + 1, 0), ocPosixResult(EINVAL));
    EXPECT_EQ(ocFlushMemoryMap(m, false, 0, m.size + 1), ocPosixResult(EINVAL));
    // The length alone would fit, but 10 + (size - 5) ends 5 bytes past the map, so the sum has to
    // be checked too.
    EXPECT_EQ(ocFlushMemoryMap(m, false, 10, m.size - 5), ocPosixResult(EINVAL));
    ocMemoryMap empty;
    EXPECT_EQ(ocFlushMemoryMap(empty, false, 0, 0), ocPosixResult(EINVAL));
}

TEST_F(Maps, ChildWritesAreSeenByTheParent) {
    Make(8192);
    ocMemoryMap m;
    ASSERT_EQ(ocOpenMemoryMap(m, file, ocMemoryMapReadWrite, 100, 0), ocResult::Success);
    test_support::Process child;
    // The distinct return values become the exit status and tell which step failed in the child.
    // It opens the file without truncating, as the parent has it mapped.
    ASSERT_TRUE(child.Fork([&] {
        ocFile f;
        ocMemoryMap mine;
        if (ocOpenFile(f, path.c_str(), ocFileReadWrite, ocFileOpenNoFlags) != ocResult::Success) return 2;
        if (ocOpenMemoryMap(mine, f, ocMemoryMapReadWrite, 100, 0) != ocResult::Success) return 3;
        memcpy(mine.data, "from the child", 14);
        return ocCloseMemoryMap(mine) == ocResult::Success ? 0 : 4;
    }));
    const int status = child.Wait();
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    // The parent mapped the file before the fork and does not map it again, so the text can only
    // arrive through shared pages.
    EXPECT_EQ(std::string(static_cast<const char*>(m.data), 14), "from the child");
}

TEST_F(Maps, MapOutlivesTheFileAndMoves) {
    Make(5000);
    ocMemoryMap m;
    ASSERT_EQ(ocOpenMemoryMap(m, file, ocMemoryMapReadOnly, 0, 0), ocResult::Success);
    ocCloseFile(file);
    EXPECT_EQ(static_cast<const uint8_t*>(m.data)[4999], uint8_t(4999 * 7));
    ocMemoryMap moved(std::move(m));
    EXPECT_EQ(m.data, nullptr);
    EXPECT_EQ(moved.size, 5000u);
    ocMemoryMap target;
    target = std::move(moved);
    EXPECT_EQ(target.size, 5000u);
    EXPECT_EQ(ocCloseMemoryMap(target), ocResult::Success);
    EXPECT_EQ(target.data, nullptr);
    // Closing an empty map succeeds, so closing twice is harmless.
    EXPECT_EQ(ocCloseMemoryMap(target), ocResult::Success);
}

TEST_F(Maps, ProtectSwitchesWriteAccess) {
    Make(4096);
    ocMemoryMap empty;
    EXPECT_EQ(ocProtectMemoryMap(empty, ocMemoryMapReadOnly), ocPosixResult(EINVAL));
    ocMemoryMap m;
    ASSERT_EQ(ocOpenMemoryMap(m, file, ocMemoryMapReadWrite, 10, 0), ocResult::Success);
    ASSERT_EQ(ocProtectMemoryMap(m, ocMemoryMapReadOnly), ocResult::Success);
    // The store faults in a child process, so the test itself lives on. The volatile access keeps
    // the compiler from dropping a write whose result is not used.
    EXPECT_DEATH(static_cast<volatile char*>(m.data)[0] = 1, "");
    ASSERT_EQ(ocProtectMemoryMap(m, ocMemoryMapReadWrite), ocResult::Success);
    static_cast<volatile char*>(m.data)[0] = 'w';
    EXPECT_EQ(FileByte(10), 'w');
}

}  // namespace
