// Chunk MD5 verification: damaged chunks of a plain archive fail their reads after three tries while
// the chunks around them read on; a writable list gets the MD5s of zero-filled gaps and reads back.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "ArchiveTestUtil.h"
#include "Ostrel/Digest.h"
#include "Ostrel/SFile.h"
#include "Ostrel/SFileStreaming.h"
#include "Ostrel/Strova.h"

namespace {

using archivetest::Bytes;
using archivetest::ReadBytes;
using nlohmann::json;

// Walks the linked records of the current file error. A record without a message becomes an empty
// string, so the result has one entry per record.
std::vector<std::string> StackTexts() {
    std::vector<std::string> out;
    for (Ostrel::Debug::ErrorStackRecord* r = System_File::GetFileError()->stack; r; r = r->link) {
        out.push_back(r->message ? r->message : "");
    }
    return out;
}

// With a start position of 0, rfind can match only at the beginning of the text, so a prefix that
// occurs later in a message does not count.
int CountPrefix(const std::string& prefix) {
    int n = 0;
    for (const std::string& t : StackTexts()) n += t.rfind(prefix, 0) == 0;
    return n;
}

class ArchiveMD5 : public archivetest::ArchiveDir {
protected:
    void SetUp() override {
        ArchiveDir::SetUp();
        // Repair is off so that a damaged chunk shows up as a failed read, and raw reads are off
        // so that the MD5 check takes part.
        SFileDisableRepairOnDemand(true);
        SFileEnableRawRead(false);
    }
    void TearDown() override {
        // Closes whatever archive is still open, also after a failed assertion. A test that closes
        // the handle itself must set it to 0, or it would be closed twice here.
        if (m_handle) SFileCloseArchive(m_handle);
        ArchiveDir::TearDown();
    }
    uint64_t m_handle = 0;
};

// Opens the file anew for each call, so no file position carries over between reads. Returns true
// only if the seek lands on the offset and the full length arrives; a short read counts as
// failure. If the open fails, the output is left as it was.
bool ReadRange(uint64_t archive, const std::string& name, uint32_t at, uint32_t length, Bytes* out) {
    HSFILERecord* file = nullptr;
    if (!SFileOpenFileEx(archive, name.c_str(), Ostrel::Util::Digest<16>{}, 0, &file)) return false;
    out->assign(length, 0);
    uint32_t read = 0;
    const bool ok = SFileSetFilePointer(file, at, 0) == at && SFileReadFile(file, out->data(), length, &read) &&
                    read == length;
    SFileCloseFile(file);
    return ok;
}

TEST_F(ArchiveMD5, AFlippedByteFailsItsChunkAfterThreeTriesAndTheOtherChunksStillRead) {
    const std::string dump = Path("src");
    ASSERT_EQ(Run("mkdir -p '" + dump + "'"), 0);
    json model;
    const std::string path = Make("m.sva", "--version 3 --md5chunk 512 --forms --dump '" + dump + "'", &model);
    // A plain stored file, so stored byte k is content byte k.
    std::string name;
    Bytes source;
    // More than 2048 bytes guarantees four whole chunks of 512, so the damaged chunk 1 has intact
    // neighbours and the read of bytes 1100 to 1999 stays inside the file.
    for (const json& f : model["archives"][0]["files"]) {
        if (f["flags"].get<uint32_t>() == 0x80000000u && f["size"].get<int>() > 2048 && f["locale"] == 0 &&
            f["platform"] == 0) {
            name = f["name"];
            source = ReadBytes(f["source"]);
            break;
        }
    }
    ASSERT_FALSE(name.empty());
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &m_handle));
    HSFILERecord* file = nullptr;
    ASSERT_TRUE(SFileOpenFileEx(m_handle, name.c_str(), Ostrel::Util::Digest<16>{}, 0, &file));
    // The position has to be taken while the file is open. Both handles are then closed before the
    // bytes on disk change, so that the reopened archive reads the damaged data.
    const int64_t position = static_cast<int64_t>(file->get()->block.position);
    SFileCloseFile(file);
    SFileCloseArchive(m_handle);
    m_handle = 0;

    {
        // Opening for both reading and writing keeps the archive's contents; output mode alone
        // would truncate it.
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(position + 700);
        // Byte 700 lies in chunk 1, which covers 512 to 1023. XOR with a non-zero value is certain
        // to change it.
        const char flipped = static_cast<char>(source[700] ^ 0x5A);
        f.write(&flipped, 1);
    }
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &m_handle));
    Bytes piece;
    ASSERT_TRUE(ReadRange(m_handle, name, 0, 512, &piece)) << ::testing::PrintToString(StackTexts());
    EXPECT_TRUE(std::equal(piece.begin(), piece.end(), source.begin()));
    // Bytes 1100 to 1999 begin inside chunk 2 and end inside chunk 3, so partial reads of intact
    // chunks are covered too.
    ASSERT_TRUE(ReadRange(m_handle, name, 1100, 900, &piece));
    EXPECT_TRUE(std::equal(piece.begin(), piece.end(), source.begin() + 1100));

    // Each range touches chunk 1: the chunk alone, 20 bytes around the damage, the whole file, and
    // 400 to 1199, which crosses from chunk 0 to chunk 2.
    struct Case {
        uint32_t at, length;
    } cases[] = {{512, 512}, {690, 20}, {0, static_cast<uint32_t>(source.size())}, {400, 800}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.at);
        // Old records would be counted along with the new ones, so each case starts with an empty
        // stack.
        Ostrel::File::SetLastErrorStack(nullptr);
        EXPECT_FALSE(ReadRange(m_handle, name, c.at, c.length, &piece));
        EXPECT_EQ(CountPrefix("ValidateBlock - ValidateBlock fail 1 512 "), 3)
            << ::testing::PrintToString(StackTexts());
        // The total of three could also come from one attempt logged repeatedly; this demands one
        // record for each attempt number.
        for (int attempt = 1; attempt <= 3; ++attempt) {
            EXPECT_EQ(CountPrefix("ValidateBlock - ValidateBlock fail 1 512 " + std::to_string(attempt) + " 0"), 1);
        }
    }
}

// A stored file routed by hand through the layer onto a file in memory.
struct MemoryStored {
    // The memory file is given this member's address, so a MemoryStored must not be copied or
    // moved while it is open.
    Ostrel::Strova::MemoryBuffer buffer{0, nullptr};
    Ostrel::Strova::SvaHandleRecord* archiveFile = nullptr;
    Ostrel::Strova::SvaHandleRecord* file = nullptr;

    // The extra byte keeps the allocation non-empty even for empty contents. The offset `base` is
    // where the stored file begins within the buffer, and `stored` serves as both its packed and
    // its full size.
    MemoryStored(const Bytes& contents, int64_t base, uint64_t stored, uint32_t chunk, uint32_t flags) {
        buffer.size = contents.size();
        buffer.data = static_cast<uint8_t*>(std::calloc(contents.size() + 1, 1));
        if (!contents.empty()) std::memcpy(buffer.data, contents.data(), contents.size());
        archiveFile = System_Strova::CreateMemoryFile(&buffer);
        // The eight extra bytes make room for the name, "mem" and its terminator. Since the record
        // is built in calloc memory, Close gives it back with free, not delete.
        void* memory = std::calloc(1, sizeof(Ostrel::Strova::SvaHandleRecord) + 8);
        file = new (memory) Ostrel::Strova::SvaHandleRecord();
        std::strcpy(file->Name(), "mem");
        file->block.position = static_cast<uint64_t>(base);
        file->block.compressedSize = file->block.fileSize = stored;
        file->ioHandler = new System_Strova::IOHandler(file, archiveFile, base);
        // Comes last because it works on the record, sizes and handler set up above. Callers check
        // `ok` before they read or write.
        ok = Ostrel::Streaming::PrepareHandleForMD5Verification(file, chunk, flags);
    }
    // Offsets count from the start of the stored file; the handler adds the base, so offset 0
    // lands at buffer byte 100 in the gap test.
    bool Write(const Bytes& data, int64_t at) {
        return file->ioHandler->WriteData(data.data(), at, static_cast<int32_t>(data.size()));
    }
    bool Read(Bytes& out, int64_t at) {
        // Goes in as the length wanted and comes back as the length read, so a short read gives
        // false.
        int32_t n = static_cast<int32_t>(out.size());
        return file->ioHandler->ReadData(out.data(), at, &n) && n == static_cast<int32_t>(out.size());
    }
    // Closing the handler releases the side record, which writes a writable list.
    Bytes Close() {
        // The order matters: deleting the handler appends the MD5 list, so the bytes are copied
        // only afterwards, and the memory file is released before the buffer under it is freed.
        delete file->ioHandler;
        file->ioHandler = nullptr;
        std::free(file);
        Bytes out(buffer.data, buffer.data + buffer.size);
        archiveFile->Release();
        std::free(buffer.data);
        return out;
    }
    bool ok = false;
};

Bytes Md5Of(const uint8_t* p, size_t n) {
    Ostrel::Util::Digest<16> d;
    Ostrel::Util::MD5::Hash(d, p, static_cast<uint32_t>(n));
    return Bytes(d.bytes, d.bytes + 16);
}

// Flag 0x4 makes the list writable. Chunks are 64 bytes counted from the base, so the first write
// fills only part of chunk 0, and the second begins 44 bytes into chunk 4. Chunks 1 to 3 consist
// wholly of gap.
TEST(ArchiveMD5Write, AGapBeforeAWriteIsZeroFilledWithItsMD5sAndTheListReadsBack) {
    const int64_t base = 100;
    const uint32_t chunk = 64;
    Bytes data(150);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
    Bytes written;
    {
        MemoryStored m(Bytes(base, 0xAB), base, 0, chunk, 0x4);
        ASSERT_TRUE(m.ok);
        ASSERT_TRUE(m.Write(Bytes(10, 0x11), 0));
        // Bytes 10..299 are a gap of zeros, then 150 bytes of data up to 450.
        ASSERT_TRUE(m.Write(data, 300));
        Bytes back(450);
        // The list is written at closing, so this read must succeed before any MD5 has reached the
        // buffer.
        ASSERT_TRUE(m.Read(back, 0));
        written = m.Close();
    }
    const int64_t length = 450;
    // Rounds up: (450 + 63) / 64 = 8 chunks, hence 100 + 450 + 8 * 16 = 678 bytes in all.
    const size_t chunks = (length + chunk - 1) / chunk;
    ASSERT_EQ(written.size(), size_t(base + length + chunks * 16));
    Bytes expect(length, 0);
    std::memset(expect.data(), 0x11, 10);
    std::memcpy(expect.data() + 300, data.data(), data.size());
    EXPECT_TRUE(std::equal(expect.begin(), expect.end(), written.begin() + base));
    for (size_t i = 0; i < chunks; ++i) {
        SCOPED_TRACE(i);
        // The last chunk starts at 448 and has 2 bytes. Its MD5 covers just those, without
        // padding.
        const size_t n = std::min<size_t>(chunk, length - i * chunk);
        const Bytes md5 = Md5Of(expect.data() + i * chunk, n);
        EXPECT_TRUE(std::equal(md5.begin(), md5.end(), written.begin() + base + length + 16 * i));
    }

    // Read back through a list that is not writable: every chunk, whole and in pieces.
    struct Case {
        int64_t at, length;
    } cases[] = {{0, length}, {0, 64}, {60, 10}, {5, 400}, {440, 10}, {128, 128}};
    // The same bytes now serve as a finished file with its list right behind it. The ranges
    // include 60 to 69 across a chunk border, 440 to 449 into the short last chunk, and 128 to
    // 255, exactly two chunks.
    MemoryStored r(written, base, length, chunk, 0);
    ASSERT_TRUE(r.ok);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.at);
        Bytes piece(static_cast<size_t>(c.length));
        ASSERT_TRUE(r.Read(piece, c.at));
        EXPECT_TRUE(std::equal(piece.begin(), piece.end(), expect.begin() + c.at));
    }
    r.Close();
}

TEST(ArchiveMD5Write, FilesOfTwoGiBOrMoreAreRefused) {
    // 2^31 is the first size that does not fit a signed 32-bit integer. The size is only claimed,
    // the buffer has 16 bytes. Close is still needed to free what the constructor allocated.
    MemoryStored m(Bytes(16, 0), 0, uint64_t(1) << 31, 4096, 0);
    EXPECT_FALSE(m.ok);
    m.Close();
}

}  // namespace
