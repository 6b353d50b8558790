// Partial files on disk in both forms, checked against the independent python reader and writer,
// and the chunk queries and half-received chunks against an in-memory model.
#include <sys/resource.h>
#include <sys/stat.h>
#include <utime.h>

#include <csignal>

#include <map>
#include <memory>
#include <set>

#include "Ostrel/Time.h"
#include "StreamingTestUtil.h"

using Ostrel::Storage::PART_FILE_MASTER_HEADER;
using Ostrel::Storage::PartialBlock;
using Ostrel::Storage::PartialFile;
using Ostrel::Storage::PartialFileBase;
using Ostrel::Storage::RangeInfo;
using Ostrel::Storage::SplitPartialFile;
using namespace streamtest;

namespace {

constexpr int64_t k_size = 40000;  // 3 chunks of 16384, the last 7232 bytes
// Open passes no chunk size, so new files take the one set through SetChunkSize. The offsets and
// counts in the tests that use this constant hold only while both are 16384.
constexpr int32_t k_chunk = 16384;

// Fixture that keeps the same bytes twice, in memory for the class under test and as the file
// "source" for the external tool. A test can therefore compare both sides without either one
// trusting the other's output.
class Partial : public StorageDir {
protected:
    void SetUp() override {
        StorageDir::SetUp();
        m_source = SourceBytes(k_size, 11);
        WriteBytes(Path("source"), m_source);
    }

    // The caller owns the result, which is null when creation is refused. The tests lean on its
    // destructor: the end of a block, or reset(), closes the file, brings the stored bits up to
    // date and gives up the lock, so a scope often ends just before the disk is inspected.
    std::unique_ptr<PartialFile> Open(const std::string& name, int64_t size = k_size, int32_t version = 7) {
        return std::unique_ptr<PartialFile>(PartialFile::CreateShared(Path(name).c_str(), size, version, nullptr));
    }

    // Cuts the last chunk short: for chunk 2, start is 32768 and n is min(16384, 40000 - 32768) =
    // 7232. Only chunks 0 to 2 are valid; chunk 3 would start at 49152 and make n negative.
    bool WriteChunk(PartialFileBase& file, int32_t chunk) {
        const int64_t start = int64_t(chunk) * k_chunk;
        const int64_t n = std::min<int64_t>(k_chunk, k_size - start);
        return file.Write(m_source.data() + start, start, n);
    }

    // Shows what is on disk, as seen by another process. A bit that is set only in an open object
    // does not appear here until it is flushed or the file is closed.
    std::string Read(const std::string& name) { return PartialTool("single-read '" + Path(name) + "'"); }

    // Exactly k_size bytes, so an offset in the partial file is also the index here.
    std::vector<char> m_source;
};

}  // namespace

// The file is used inside a block of its own so that it is closed before the tool reads it. Chunks
// 0 and 2 are written and chunk 1 is left out, which puts a gap in the bitfield.
TEST_F(Partial, SingleFormLayoutAgreesWithTheIndependentReader) {
    {
        auto file = Open("a");
        ASSERT_TRUE(file);
        EXPECT_FALSE(file->IsReadOnly());
        EXPECT_EQ(file->ChunkCount(), 3);
        // One bit per chunk, rounded up to whole bytes: 3 bits need 1 byte.
        EXPECT_EQ(file->m_bitfield->ByteCount(), 1);
        // The short last chunk must end exactly at N.
        EXPECT_TRUE(file->Write(m_source.data() + 32768, 32768, 7232));
        // The offset is aligned, but 32768 + 16384 = 49152 lies past 40000. A full-length write at
        // the last chunk is refused, not cut to fit.
        EXPECT_FALSE(file->Write(m_source.data() + 16384, 32768, 16384));
        EXPECT_FALSE(file->Write(m_source.data() + 100, 100, 16384));  // not aligned
        // -16384 is a multiple of the chunk size, so an alignment check alone would let it
        // through.
        EXPECT_FALSE(file->Write(m_source.data(), -16384, 16384));
        EXPECT_TRUE(WriteChunk(*file, 0));
        EXPECT_TRUE(file->IsAvailable(0, 16384));
        // One byte more than chunk 0 reaches into chunk 1, and a range counts as available only if
        // each chunk it touches is present.
        EXPECT_FALSE(file->IsAvailable(0, 16385));
        EXPECT_EQ(Ostrel::File::Exists(Path("a.lock").c_str()), 1);
    }
    EXPECT_EQ(Ostrel::File::Exists(Path("a.lock").c_str()), 0);  // removed with the file
    const std::string json = Read("a");
    ASSERT_TRUE(JsonValid(json)) << json;
    // 40000 bytes of data, 1 byte of bitfield and a 24-byte trailer make 40025. The trailer
    // therefore starts at 40001, right after the bitfield.
    EXPECT_EQ(JsonNumber(json, "length"), 40025);
    EXPECT_EQ(JsonNumber(json, "trailer_at"), 40001);
    EXPECT_EQ(JsonNumber(json, "version"), 7);
    EXPECT_EQ(JsonNumber(json, "chunk"), 16384);
    EXPECT_EQ(JsonPresent(json), "0,2");
    std::vector<char> disk = ReadBytes(Path("a"));
    EXPECT_TRUE(std::equal(m_source.begin(), m_source.begin() + 16384, disk.begin()));
    // The bytes of chunk 1 are not compared, since nothing was written there and only its clear
    // bit says so.
    EXPECT_TRUE(std::equal(m_source.begin() + 32768, m_source.end(), disk.begin() + 32768));
}

// The opposite direction to the layout test: the tool writes the file and the class has to find
// the bits, serve the data and then complete it.
TEST_F(Partial, FilesOfTheIndependentWriterOpenWithTheirBits) {
    ASSERT_EQ(PartialTool("single-write '" + Path("b") +
                          "' --size 40000 --chunk 16384 --version 7 --present 0,2 --data '" + Path("source") + "'"),
              "");
    auto file = Open("b");
    ASSERT_TRUE(file);
    // With one argument IsAvailable takes a chunk index; with two it takes a byte offset and a
    // size.
    EXPECT_TRUE(file->IsAvailable(0));
    EXPECT_FALSE(file->IsAvailable(1));
    EXPECT_TRUE(file->IsAvailable(2));
    EXPECT_FALSE(file->IsCompleted());
    std::vector<char> buffer(k_chunk);
    ASSERT_TRUE(file->Read(buffer.data(), 0, k_chunk));
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), m_source.begin()));
    EXPECT_FALSE(file->Read(buffer.data(), 16384, 100));  // missing
    EXPECT_FALSE(file->Read(buffer.data(), 39999, 2));    // past N
    ASSERT_TRUE(WriteChunk(*file, 1));
    EXPECT_TRUE(file->IsAvailableAll());
    file.reset();
    EXPECT_EQ(JsonPresent(Read("b")), "0,1,2");
    // Completing the file does not strip its tail: the bitfield and trailer stay, so the length is
    // still 40000 + 1 + 24.
    EXPECT_EQ(ReadBytes(Path("b")).size(), 40025u);
}

// What the stored trailer says against what the owner asks for: kept bits or a fresh start.
TEST_F(Partial, StoredTrailersAreKeptOnlyWhenTheyFit) {
    // The stored fields go to the tool's command line and askedVersion goes to Open. extraBytes is
    // only tested for being nonzero, and one byte is appended whatever its value. kept says
    // whether the stored bits survive the open.
    struct Case {
        const char* what;
        int64_t storedSize;
        int32_t storedChunk;
        int32_t storedVersion;
        int32_t askedVersion;
        int extraBytes;
        bool kept;
    };
    const Case cases[] = {
        {"same version", 40000, 16384, 7, 7, 0, true},
        {"negative stored version matches", 40000, 16384, -7, 7, 0, true},
        {"other version", 40000, 16384, 8, 7, 0, false},
        {"one byte too long", 40000, 16384, 7, 7, 1, false},
        {"other size", 39000, 16384, 7, 7, 0, false},
        {"stored chunk size from the trailer", 40000, 8192, 7, 7, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "t";
        // Each case reuses the name "t", so this write has to replace whatever the previous case
        // left there.
        PartialTool("single-write '" + Path(name) + "' --size " + std::to_string(c.storedSize) + " --chunk " +
                    std::to_string(c.storedChunk) + " --version " + std::to_string(c.storedVersion) +
                    " --present 0,1 --data '" + Path("source") + "'");
        // The file grows from 40025 to 40026 bytes, so its last 24 bytes are no longer the
        // trailer.
        if (c.extraBytes) Run("printf x >> '" + Path(name) + "'");
        {
            auto file = Open(name, k_size, c.askedVersion);
            ASSERT_TRUE(file);
            EXPECT_EQ(file->IsAvailable(0), c.kept);
            EXPECT_EQ(file->IsAvailable(1), c.kept);
            if (c.kept) {
                // A kept trailer also decides the chunk size: with 8192 stored, the open file
                // works in 5 chunks of 8192 instead of 3 of 16384. Their 5 bits still fit in one
                // byte.
                EXPECT_EQ(file->GetChunkSize(), c.storedChunk);
            }
        }
        const std::string json = Read(name);
        ASSERT_TRUE(JsonValid(json)) << json;
        EXPECT_EQ(JsonPresent(json), c.kept ? "0,1" : "");
        // After a fresh start the trailer on disk carries the size asked for, so the case stored
        // with 39000 reads back as 40000.
        EXPECT_EQ(JsonNumber(json, "size"), k_size);
    }
}

// Trailers with a chunk size or size below 0 gave negative chunk counts; they are not trailers.
TEST_F(Partial, TrailersWithNegativeFieldsAreRefused) {
    // Each pair is a data size and a chunk size. In the last one the chunk size is zero, which
    // could not serve as a divisor for the chunk count.
    const std::pair<int64_t, int32_t> cases[] = {{40000, -16384}, {-40000, 16384}, {40000, 0}};
    for (auto [size, chunk] : cases) {
        SCOPED_TRACE(std::to_string(size) + "/" + std::to_string(chunk));
        // 100 bytes of filler and a 24-byte trailer. The trailer must be the very end of the file,
        // because that is where it is looked for.
        std::vector<char> bytes(124, 'x');
        PART_FILE_MASTER_HEADER header{Ostrel::Storage::k_partMagic, 3, 7, size, chunk};
        std::memcpy(bytes.data() + 100, &header, 24);
        WriteBytes(Path("neg"), bytes);
        Ostrel::File::StreamRecord* stream = nullptr;
        ASSERT_TRUE(Ostrel::File::Open(Path("neg").c_str(), 0x1001, stream));
        Ostrel::Util::BitField* bits = nullptr;
        int32_t cs = 0, version = 0;
        int64_t n = 0;
        EXPECT_FALSE(PartialFile::ParseFileFromHeader(stream, &bits, &cs, &n, &version));
        // The bitfield is an optional output; passing null for it must not change the verdict.
        EXPECT_FALSE(PartialFile::ParseFileFromHeader(stream, nullptr, &cs, &n, &version));
        // A refused trailer leaves the caller's pointer untouched, so there is nothing to free.
        EXPECT_EQ(bits, nullptr);
        EXPECT_FALSE(PartialFile::FileIsCompletePartialFile(stream, 0, 124));
        // This check passes although the same trailer does not parse. A true result therefore does
        // not promise usable sizes, and ParseFileFromHeader still has to be asked.
        EXPECT_TRUE(PartialFile::FileHasPartHeader(stream));
        Ostrel::File::Close(stream);
    }
}

// A file with no trailer whose length is exactly N is taken as finished data, so all of its chunks
// count as present.
TEST_F(Partial, APlainFileOfTheFullSizeOpensComplete) {
    WriteBytes(Path("plain"), m_source);
    {
        auto file = Open("plain");
        ASSERT_TRUE(file);
        EXPECT_TRUE(file->IsCompleted());
        EXPECT_EQ(file->GetTotalLocalSize(), k_size);
        std::vector<char> buffer(k_size);
        ASSERT_TRUE(file->Read(buffer.data(), 0, k_size));
        EXPECT_EQ(buffer, m_source);
    }
    const std::string json = Read("plain");
    // Closing has added the 25 bytes of bitfield and trailer to what was a plain 40000-byte file.
    EXPECT_EQ(JsonNumber(json, "length"), 40025);
    EXPECT_EQ(JsonPresent(json), "0,1,2");
}

// The first opener holds the lock for as long as it lives, and a second open of the same name
// succeeds without it. The two objects then keep separate bitfields.
TEST_F(Partial, ASecondOpenerIsReadOnlyAndItsFlushesWriteNothing) {
    auto writer = Open("s");
    ASSERT_TRUE(writer);
    ASSERT_TRUE(WriteChunk(*writer, 0));
    // Puts bit 0 on disk before the second open, which is where the reader gets its copy of the
    // bits.
    ASSERT_TRUE(writer->Flush());
    auto reader = Open("s");
    ASSERT_TRUE(reader);
    EXPECT_TRUE(reader->IsReadOnly());
    std::vector<char> buffer(k_chunk);
    EXPECT_TRUE(reader->Read(buffer.data(), 0, k_chunk));
    EXPECT_FALSE(reader->IsAvailable(1));
    // Its bits are its own (no shared memory here) and never reach the disk.
    ASSERT_TRUE(WriteChunk(*reader, 1));
    // Returns true although nothing is written, so a caller must ask IsReadOnly to learn whether
    // its bits were stored.
    EXPECT_TRUE(reader->Flush());
    EXPECT_TRUE(reader->WriteOnDiskBitField(0, 2));
    // Only the writer's flushed chunk 0 is listed; chunk 1, set by the reader, is not.
    EXPECT_EQ(JsonPresent(Read("s")), "0");
    reader.reset();
    EXPECT_EQ(Ostrel::File::Exists(Path("s.lock").c_str()), 1);  // still the writer's
}

// Follows one lock file through its states in order: held and fresh, held but old, then old with
// its holder gone. Only the last lets the reader become the writer.
TEST_F(Partial, StaleLocksAreTakenOverFreshOnesAreNot) {
    auto writer = Open("l");
    ASSERT_TRUE(writer);
    // A second lock on the same file fails while the first holder keeps it.
    EXPECT_EQ(PartialFileBase::Locking::CreateLockFile(Path("l.lock").c_str()), nullptr);
    EXPECT_EQ(Ostrel::File::GetLastError(), 3);
    EXPECT_EQ(filetest::LastErrorText(), "CreateLockFile - Fail to create lock: " + Path("l.lock"));
    EXPECT_TRUE(System_File::GetFileError()->stack->FindCategoryCode(2, 3, nullptr, nullptr));
    // flock -n gives up at once with a nonzero status when the lock is held, so the lock is also
    // visible to other processes.
    EXPECT_NE(Run("flock -n '" + Path("l.lock") + "' true"), 0);

    // This object is given a path but never opens or locks the file, so it judges the lock as an
    // outsider would, by the file's time.
    PartialFileBase::Locking other;
    other.path = Path("l.lock");
    EXPECT_FALSE(other.IsOutOfDate(50));
    // One second past the limit of 50, the smallest whole-second age that is clearly out of date.
    struct utimbuf old{time(nullptr) - 51, time(nullptr) - 51};
    ASSERT_EQ(utime(other.path.c_str(), &old), 0);
    EXPECT_TRUE(other.IsOutOfDate(50));
    struct utimbuf future{time(nullptr) + 30, time(nullptr) + 30};
    ASSERT_EQ(utime(other.path.c_str(), &future), 0);
    // A time in the future counts as out of date, so a lock stamped by a clock that ran ahead
    // cannot look fresh until that moment comes.
    EXPECT_TRUE(other.IsOutOfDate(50));  // not fresh either

    // Out of date but still locked by a live holder: no takeover.
    auto reader = Open("l");
    ASSERT_TRUE(reader);
    ASSERT_TRUE(WriteChunk(*reader, 2));
    // Ages the file again, so that the holder's own lock is the one thing left to prevent the
    // takeover in the flush below.
    ASSERT_EQ(utime(other.path.c_str(), &old), 0);
    EXPECT_TRUE(reader->Flush());
    EXPECT_TRUE(reader->IsReadOnly());

    // Once the holder is gone, the reader takes over and writes its whole bitfield.
    ASSERT_TRUE(WriteChunk(*writer, 0));
    writer->Close();
    // Closes the lock's handle if Close left it open, and clears the pointer so that the
    // destructor does not close it a second time. When the pointer is already null, the && skips
    // both steps.
    writer->m_locking.file && (Ostrel::File::Close(writer->m_locking.file), writer->m_locking.file = nullptr);
    // Succeeds only while the lock file still exists, so the takeover below meets an old file and
    // not an empty place.
    ASSERT_EQ(utime(other.path.c_str(), &old), 0);
    ASSERT_TRUE(reader->Invalidate(0, 1));
    EXPECT_TRUE(reader->Flush());
    EXPECT_FALSE(reader->IsReadOnly());
    EXPECT_FALSE(reader->m_locking.IsOutOfDate(50));  // held
    // The reader's bits replace those on disk and are not merged with them: chunk 0, which the
    // writer had stored, is gone and only the reader's chunk 2 remains.
    EXPECT_EQ(JsonPresent(Read("l")), "2");
    EXPECT_EQ(Ostrel::File::Exists(Path("l.lock").c_str()), 1);
    EXPECT_EQ(other.IsOutOfDate(50), false);  // just touched by the new writer
}

// The calls build on one another, each working on the chunks left present by the ones before, so
// their order matters.
TEST_F(Partial, RangeQueries) {
    auto file = Open("q");
    ASSERT_TRUE(file);
    // Nothing present yet.
    RangeInfo r;
    // The result says whether the run of missing chunks reaches the end of the range asked for,
    // not whether a run was found.
    EXPECT_TRUE(file->GetNextUnavailableRange(0, k_size, r));
    EXPECT_EQ(r.offset, 0);
    EXPECT_EQ(r.size, k_size);
    EXPECT_EQ(r.count, 3);
    EXPECT_EQ(file->AmountAvailable(0, k_size), 0);

    ASSERT_TRUE(WriteChunk(*file, 0));
    EXPECT_EQ(file->AmountAvailable(0, 32768), 16384);
    // The count is of requested bytes that are present, not of whole chunks: all 200 lie inside
    // chunk 0.
    EXPECT_EQ(file->AmountAvailable(100, 200), 200);
    // Only the part in chunk 0 counts: 16384 - 16000 = 384 of the 1000 bytes.
    EXPECT_EQ(file->AmountAvailable(16000, 1000), 384);
    ASSERT_TRUE(WriteChunk(*file, 1));
    EXPECT_EQ(file->AmountAvailable(0, 32768), 32768);
    EXPECT_EQ(file->GetTotalLocalSize(), 32768);
    // The last chunk alone missing: it is reported, limited to N, and it ends the range.
    EXPECT_TRUE(file->GetNextUnavailableRange(0, k_size, r));
    EXPECT_EQ(r.offset, 32768);
    EXPECT_EQ(r.size, 7232);
    EXPECT_EQ(r.count, 1);
    // A run that a present chunk ends before the end of the range.
    ASSERT_TRUE(file->Invalidate(0, 1));
    ASSERT_TRUE(WriteChunk(*file, 2));
    EXPECT_FALSE(file->GetNextUnavailableRange(0, k_size, r));
    EXPECT_EQ(r.offset, 0);
    EXPECT_EQ(r.count, 1);
    ASSERT_TRUE(WriteChunk(*file, 0));
    // With nothing missing the call also returns true, so a caller has to look at the count or
    // size to tell this from a run that reaches the end.
    EXPECT_TRUE(file->GetNextUnavailableRange(0, k_size, r));
    EXPECT_EQ(r.size, 0);
    EXPECT_EQ(r.count, 0);
    EXPECT_TRUE(file->IsAvailableAll());
    // A size of 0 on a chunk boundary covers no chunk.
    ASSERT_TRUE(file->Invalidate(16384, 1));
    // True even though chunk 1, which starts at this offset, was just invalidated.
    EXPECT_TRUE(file->IsAvailable(16384, 0));
    // Two bytes on either side of the boundary: 16383 is in chunk 0, which is present, and 16384
    // is in chunk 1, which is not.
    EXPECT_FALSE(file->IsAvailable(16383, 2));
    EXPECT_FALSE(file->IsAvailable(100000, 10));  // beyond the file: not present

    // AdjustRange widens a range outwards to whole chunks. Bytes 100 to 109 become all of chunk 0.
    RangeInfo adjust{100, 10, 0, 0};
    file->AdjustRange(adjust);
    EXPECT_EQ(adjust.offset, 0);
    EXPECT_EQ(adjust.size, 16384);
    EXPECT_EQ(adjust.count, 1);
    // The start moves down to 2 * 16384 = 32768 and the end is limited to 40000, which leaves 7232
    // bytes.
    RangeInfo tail{33000, 100000, 0, 0};
    file->AdjustRange(tail);
    EXPECT_EQ(tail.offset, 32768);
    EXPECT_EQ(tail.size, 7232);

    // Only chunk 1 is missing at this point, so the search moves the start of the range from 0 to
    // 16384.
    RangeInfo first{0, k_size, 0, 0};
    EXPECT_TRUE(file->FindFirstUnavailable(first));
    EXPECT_EQ(first.offset, 16384);
    // The search from the other end keeps the start and shrinks the size. The range covers chunks
    // 1 and 2; chunk 2 is present, so it drops off and 16384 bytes remain.
    RangeInfo last{16384, k_size - 16384, 0, 0};
    EXPECT_TRUE(file->FindLastUnavailable(last));
    EXPECT_EQ(last.size, 16384);
    RangeInfo none{0, 0, 0, 0};
    EXPECT_FALSE(file->FindFirstUnavailable(none));
}

// A write of nothing at offset 0 used to set chunk 0's bit with none of its bytes.
TEST_F(Partial, EmptyWritesMarkNothing) {
    auto file = Open("e");
    ASSERT_TRUE(file);
    // Nothing to write is a success on both write paths, so the return value alone does not say
    // that a chunk has arrived.
    EXPECT_TRUE(file->Write(m_source.data(), 0, 0));
    EXPECT_FALSE(file->IsAvailable(0));
    EXPECT_TRUE(file->WriteUnaligned(m_source.data(), 0, 0));
    EXPECT_FALSE(file->IsAvailable(0));
}

// A chunk invalidated after its bit was flushed, then closed with a bitfield equal to the one at
// open, kept the stale bit on disk.
TEST_F(Partial, InvalidatedBitsReachTheDiskAtClose) {
    {
        auto file = Open("i");
        ASSERT_TRUE(file);
        ASSERT_TRUE(WriteChunk(*file, 1));
        // Without this flush the bit would never have reached the disk, and the empty result at
        // the end would prove nothing.
        ASSERT_TRUE(file->Flush());
        EXPECT_EQ(JsonPresent(Read("i")), "1");
        ASSERT_TRUE(file->Invalidate(16384, 16384));
    }
    EXPECT_EQ(JsonPresent(Read("i")), "");
}

TEST_F(Partial, HalfReceivedChunks) {
    // The arguments are the chunk size, the number of chunks, the length of the last chunk and the
    // name the progress is kept under.
    PartialBlock exact(k_chunk, 3, 7232, "x");
    // SetPartial adds to a chunk's count and returns true once the chunk is full. For the last
    // chunk that is at 7232 bytes, not 16384.
    EXPECT_TRUE(exact.SetPartial(2, 7232));
    EXPECT_TRUE(exact.Chunks().empty());
    EXPECT_FALSE(exact.SetPartial(1, 16000));
    // 16000 + 384 = 16384 fills the chunk, and its count is then dropped, so Chunks() lists only
    // chunks still under way.
    EXPECT_TRUE(exact.SetPartial(1, 384));
    EXPECT_TRUE(exact.Chunks().empty());

    // Progress outlives the block under its name, whatever the separators.
    {
        PartialBlock block(k_chunk, 10, 0, "C:\\cache\\data.lock");
        EXPECT_FALSE(block.SetPartial(5, 1000));
    }
    {
        PartialBlock block(k_chunk, 10, 0, "C:/cache/data.lock");
        // The forward slashes find the count stored under backslashes: both spellings lead to the
        // same entry.
        EXPECT_EQ(block.Received(5), 1000u);
        // The 1000 bytes carried over and these 15384 make a full 16384.
        EXPECT_TRUE(block.SetPartial(5, 15384));
    }
    PartialFileBase::Shutdown();
    EXPECT_TRUE(Ostrel::Storage::s_listmap.empty());

    auto file = Open("h");
    ASSERT_TRUE(file);
    // 100 bytes into chunk 0, then the rest across the boundary and a whole chunk 1, then 200
    // bytes of chunk 2.
    ASSERT_TRUE(file->WriteUnaligned(m_source.data() + 16284, 16284, 100));
    EXPECT_EQ(file->PartialBytes(0), 100u);
    // The pieces may arrive in any order: the tail of chunk 0 came first, and 100 + 16284 = 16384
    // completes it.
    ASSERT_TRUE(file->WriteUnaligned(m_source.data(), 0, 16284));
    EXPECT_TRUE(file->IsAvailable(0));
    // 16584 = 16384 + 200, so one call finishes chunk 1 and leaves 200 bytes counted for chunk 2.
    ASSERT_TRUE(file->WriteUnaligned(m_source.data() + 16384, 16384, 16584));
    EXPECT_TRUE(file->IsAvailable(1));
    EXPECT_FALSE(file->IsAvailable(2));
    EXPECT_EQ(file->PartialBytes(2), 200u);
    EXPECT_FALSE(file->WriteUnaligned(m_source.data(), 39000, 1001));  // past N
    // Invalidating a chunk drops what it had received: its bytes no longer count.
    ASSERT_TRUE(file->Invalidate(32768, 1));
    EXPECT_EQ(file->PartialBytes(2), 0u);
    ASSERT_TRUE(file->WriteUnaligned(m_source.data() + 32768, 32768, 7000));
    EXPECT_FALSE(file->IsAvailable(2));
    // 7000 + 232 = 7232, the full length of the short last chunk, so its bit is set here.
    ASSERT_TRUE(file->WriteUnaligned(m_source.data() + 39768, 39768, 232));
    EXPECT_TRUE(file->IsAvailable(2));
}

// The split form, against the independent reader and writer.
TEST_F(Partial, SplitFormMetadata) {
    const auto stack = Ostrel::File::GetFilesystem<true>();
    const std::string meta = Path("d.meta");
    {
        std::unique_ptr<SplitPartialFile> file(
            SplitPartialFile::CreateShared(stack, Path("d").c_str(), k_size, 4, nullptr));
        ASSERT_TRUE(file);
        // The data file has its full length from creation on, so its size says nothing about how
        // much has arrived.
        EXPECT_EQ(ReadBytes(Path("d")).size(), size_t(k_size));
        EXPECT_FALSE(file->Write(m_source.data(), -16384, 16384));
        ASSERT_TRUE(WriteChunk(*file, 1));
        // Every split write rewrites the metadata.
        EXPECT_EQ(JsonPresent(PartialTool("meta-read '" + meta + "'")), "1");
    }
    std::string json = PartialTool("meta-read '" + meta + "'");
    ASSERT_TRUE(JsonValid(json)) << json;
    // 1 byte of bitfield and the 24-byte trailer, with no data in front of them.
    EXPECT_EQ(JsonNumber(json, "length"), 25);
    EXPECT_EQ(JsonNumber(json, "version"), 4);
    EXPECT_EQ(JsonNumber(json, "chunk"), 16384);

    // Written by the independent writer: the bits count.
    PartialTool("meta-write '" + meta + "' --size 40000 --chunk 16384 --version 5 --present 0,2");
    {
        std::unique_ptr<SplitPartialFile> file(
            SplitPartialFile::CreateShared(stack, Path("d").c_str(), k_size, 4, nullptr));
        ASSERT_TRUE(file);
        EXPECT_TRUE(file->IsAvailable(0));
        EXPECT_FALSE(file->IsAvailable(1));
        EXPECT_TRUE(file->IsAvailable(2));
        // The file was opened with version 4 over metadata of version 5, and the bits were kept.
        // Unlike the single form, this one does not start over on another version, so an owner
        // that cares has to ask IsVersionMatch or IsMatch.
        EXPECT_TRUE(file->IsVersionMatch(5));
        EXPECT_TRUE(file->IsMatch(Path("d").c_str(), k_size, 5));
    }

    // A missing metadata file starts over with every chunk missing, though the data has size N.
    ASSERT_EQ(unlink(meta.c_str()), 0);
    {
        std::unique_ptr<SplitPartialFile> file(
            SplitPartialFile::CreateShared(stack, Path("d").c_str(), k_size, 4, nullptr));
        ASSERT_TRUE(file);
        // The single form treats a bare file of the full size as complete; here it is not, since
        // the data file has that size even when empty.
        EXPECT_FALSE(file->IsAvailable(0));
    }
    EXPECT_EQ(JsonPresent(PartialTool("meta-read '" + meta + "'")), "");
}

// Metadata whose size or chunk size differs from the bitfield the file was made with addressed bits
// past that bitfield; it is refused and the file starts over.
TEST_F(Partial, SplitMetadataThatDisagreesStartsOver) {
    const auto stack = Ostrel::File::GetFilesystem<true>();
    const std::string meta = Path("m.meta");
    // The data file already has the right size, so the metadata is the only thing that can cause a
    // fresh start.
    WriteBytes(Path("m"), m_source);
    struct Case {
        const char* what;
        const char* args;
    };
    // With 4096-byte chunks there are 10 chunks and 2 bitfield bytes, so that metadata is 26 bytes
    // long instead of 25. A size of 30000 gives 2 chunks and again one byte, so there the length
    // matches and only the stored size differs.
    const Case cases[] = {
        // 8192-byte chunks: 5 chunks in the same one bitfield byte, so the file's length fits.
        {"smaller chunk size", "--size 40000 --chunk 8192 --version 4 --present 0,4"},
        {"longer metadata", "--size 40000 --chunk 4096 --version 4 --present 0,9"},
        {"other size, same bitfield length", "--size 30000 --chunk 16384 --version 4 --present 0,1"},
        {"negative chunk size", "--size 40000 --chunk -16384 --version 4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PartialTool(std::string("meta-write '") + meta + "' " + c.args);
        {
            std::unique_ptr<SplitPartialFile> file(
                SplitPartialFile::CreateShared(stack, Path("m").c_str(), k_size, 4, nullptr));
            ASSERT_TRUE(file);
            EXPECT_FALSE(file->IsAvailable(0));
            EXPECT_FALSE(file->IsAvailable(1));
            // The geometry is the one asked for. This differs from the single form, which takes
            // over a stored chunk size of 8192.
            EXPECT_EQ(file->m_chunkSize, 16384);
            EXPECT_EQ(file->m_dataSize, k_size);
        }
        const std::string json = PartialTool("meta-read '" + meta + "'");
        // The refused metadata has also been replaced on disk, so the next open finds fields that
        // agree.
        EXPECT_EQ(JsonNumber(json, "chunk"), 16384);
        EXPECT_EQ(JsonNumber(json, "size"), k_size);
        EXPECT_EQ(JsonPresent(json), "");
    }
}

namespace {

// A file of `prefix` bytes, then the region: bitfield at `at` of the region, trailer at its end.
std::vector<char> CompleteRegion(int64_t n, int32_t chunk, size_t regionSize, size_t at, uint8_t lastByte) {
    std::vector<char> region(regionSize, 0);
    int32_t chunks = 0, bytes = 0;
    Ostrel::Storage::PartialGeometry(n, chunk, chunks, bytes);
    for (int32_t i = 0; i < bytes; ++i) region[at + size_t(i)] = char(0xFF);
    if (bytes) region[at + size_t(bytes) - 1] = char(lastByte);
    PART_FILE_MASTER_HEADER header{Ostrel::Storage::k_partMagic, 3, 1, n, chunk};
    // The trailer is copied last on purpose: in a region of exactly 24 bytes the bitfield byte
    // falls on the trailer's first byte and has to give way to it.
    std::memcpy(region.data() + regionSize - 24, &header, 24);
    return region;
}

}  // namespace

// Checks when the end of a larger file counts as a finished partial file. The bitfield is looked
// for at offset 0 or 260 of the region, and each of its chunk bits must be set.
TEST_F(Partial, CompletePartialTails) {
    struct Case {
        const char* what;
        int64_t n;
        size_t regionSize;
        // Where the bitfield starts inside the region. With 260 the region is 260 + 1 + 24 = 285
        // bytes long.
        size_t at;
        // 0x07 is binary 111, all three chunks; 0x05 is 101 and lacks chunk 1; 0x03 is 011 and
        // lacks chunk 2.
        uint8_t lastByte;
        int64_t start;  // the region's place in the file; end = start + region
        bool expected;
    };
    // N = 40000 in 16384-byte chunks: 3 chunks, one bitfield byte whose low 3 bits must be set.
    const Case cases[] = {
        {"trailer only, N at the end", 40024, 24, 0, 0, 40000, true},
        {"N beyond the end", 90000, 24, 0, 0, 40000, false},
        {"bitfield at 0, all set", 40000, 25, 0, 0x07, 50000, true},
        {"bitfield at 0, one bit missing", 40000, 25, 0, 0x05, 50000, false},
        {"bitfield at 260", 40000, 285, 260, 0x07, 50000, true},
        {"bitfield at 260, one bit missing", 40000, 285, 260, 0x03, 50000, false},
        {"too short for bitfield and trailer", 40000, 24, 0, 0x07, 50000, false},
        {"shorter than a trailer", 40000, 23, 0, 0, 50000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<char> bytes(size_t(c.start), 'p');
        if (c.regionSize >= 24) {
            std::vector<char> region = CompleteRegion(c.n, k_chunk, c.regionSize, c.at, c.lastByte);
            bytes.insert(bytes.end(), region.begin(), region.end());
        } else {
            // Too short to hold a trailer, so CompleteRegion cannot build it and plain zeros stand
            // in.
            bytes.resize(bytes.size() + c.regionSize, 0);
        }
        // Picks out the first case by its size. Its 40000 bytes of prefix and 24 of trailer make
        // 40024, the value written here.
        if (c.n == 40024) {
            // The N of the trailer must equal the end of the region.
            PART_FILE_MASTER_HEADER header{Ostrel::Storage::k_partMagic, 3, 1, int64_t(bytes.size()), k_chunk};
            std::memcpy(bytes.data() + bytes.size() - 24, &header, 24);
        }
        WriteBytes(Path("tail"), bytes);
        Ostrel::File::StreamRecord* stream = nullptr;
        ASSERT_TRUE(Ostrel::File::Open(Path("tail").c_str(), 0x1001, stream));
        EXPECT_EQ(PartialFile::FileIsCompletePartialFile(stream, c.start, int64_t(bytes.size())), c.expected);
        // The same two positions swapped, so the end lies before the start; this is refused in
        // each case.
        EXPECT_FALSE(PartialFile::FileIsCompletePartialFile(stream, int64_t(bytes.size()), c.start));
        Ostrel::File::Close(stream);
    }
}

TEST_F(Partial, CreatingNeedsAUsableChunkSize) {
    // The setter takes any value, as the next line shows; it is creating a file that refuses a
    // chunk size of 0 or below.
    Ostrel::Storage::SetChunkSize(0);
    EXPECT_EQ(Ostrel::Storage::GetChunkSize(), 0);
    EXPECT_FALSE(Open("z"));
    Ostrel::Storage::SetChunkSize(-5);
    EXPECT_FALSE(Open("z"));
    EXPECT_FALSE(
        SplitPartialFile::CreateShared(Ostrel::File::GetFilesystem<true>(), Path("z").c_str(), k_size, 1, nullptr));
    // Back to a usable chunk size, so that the negative file size is the only reason left for the
    // refusal below.
    Ostrel::Storage::SetChunkSize(16384);
    EXPECT_FALSE(Open("z", -1));
}

// The stream belongs to the test throughout: both wrappers are destroyed before it is used again
// or closed, so destroying a wrapper must not close it.
TEST_F(Partial, WrappingAnOpenStream) {
    PartialTool("single-write '" + Path("w") + "' --size 40000 --chunk 16384 --version 3 --present 1 --data '" +
                Path("source") + "'");
    Ostrel::File::StreamRecord* stream = nullptr;
    ASSERT_TRUE(Ostrel::File::Open(Path("w").c_str(), 0x100F, stream));
    {
        std::unique_ptr<PartialFile> parsed(PartialFile::CreatePartialFile(stream, false, false));
        ASSERT_TRUE(parsed);
        // No size was passed in, so this one comes from the stored trailer.
        EXPECT_EQ(parsed->m_dataSize, k_size);
        EXPECT_TRUE(parsed->IsAvailable(1));
        EXPECT_FALSE(parsed->IsAvailable(0));
        EXPECT_TRUE(parsed->IsReadOnly());
        EXPECT_TRUE(PartialFile::IsMatch(stream, k_size, 3));
        EXPECT_FALSE(PartialFile::IsMatch(stream, k_size, 4));
    }
    {
        // With both flags set the trailer is not interpreted: the whole length, 40000 + 25 bytes,
        // becomes the data size and no chunk counts as present.
        std::unique_ptr<PartialFile> whole(PartialFile::CreatePartialFile(stream, true, true));
        ASSERT_TRUE(whole);
        EXPECT_EQ(whole->m_dataSize, 40025);
        EXPECT_FALSE(whole->IsAvailable(0));
        EXPECT_FALSE(whole->IsReadOnly());
    }
    Ostrel::File::Close(stream);
    WriteBytes(Path("junk"), std::vector<char>(100, 'j'));
    ASSERT_TRUE(Ostrel::File::Open(Path("junk").c_str(), 0x1001, stream));
    // 100 bytes without a trailer give a null result, and the stream stays open for the next
    // check.
    EXPECT_FALSE(PartialFile::CreatePartialFile(stream, false, false));
    EXPECT_FALSE(PartialFile::FileHasPartHeader(stream));
    Ostrel::File::Close(stream);
}

TEST_F(Partial, WithoutAFactoryNothingParses) {
    PartialTool("single-write '" + Path("f") + "' --size 40000 --chunk 16384 --version 7 --present 0");
    // The trailer written above is well formed, so the refusal below comes from this shutdown and
    // not from the file.
    Ostrel::Storage::ShutdownLocalityMap();
    Ostrel::File::StreamRecord* stream = nullptr;
    ASSERT_TRUE(Ostrel::File::Open(Path("f").c_str(), 0x1001, stream));
    int32_t cs = 0, version = 0;
    int64_t n = 0;
    Ostrel::Util::BitField* bits = nullptr;
    EXPECT_FALSE(PartialFile::ParseFileFromHeader(stream, &bits, &cs, &n, &version));
    Ostrel::File::Close(stream);
}

// Random aligned and unaligned writes, invalidations, queries and reopenings against a model of
// the bits and of the bytes received in half-received chunks.
TEST_F(Partial, AgreesWithAModelOverRandomOperations) {
    constexpr int32_t chunk = 512;
    // 40 full chunks and a last one of 300 bytes, 20780 in all. The 41 bits need a sixth bitfield
    // byte with a single bit in use.
    constexpr int64_t size = 40 * chunk + 300;
    constexpr int32_t chunks = 41;
#if PARLON_SANITIZE
    constexpr int rounds = 3000;
#else
    constexpr int rounds = 10000;
#endif
    // Has to come before the file is created, as that is when the chunk size is taken.
    Ostrel::Storage::SetChunkSize(chunk);
    const std::vector<char> source = SourceBytes(size, 5);
    // A fixed seed gives the same sequence on each run with the same standard library, so the
    // round number in a failure message can be reproduced.
    std::mt19937 random(1234);
    auto pick = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(random); };

    // bits mirrors the file's bitfield, and written marks single bytes so that none is sent twice.
    // partial, below, holds the byte counts of chunks under way.
    std::vector<bool> bits(chunks), written(size);
    std::map<int32_t, uint32_t> partial;
    auto full = [&](int64_t c) {
        return c == chunks - 1 ? int64_t(size - (chunks - 1) * int64_t(chunk)) : int64_t(chunk);
    };

    std::unique_ptr<PartialFile> file(PartialFile::CreateShared(Path("model").c_str(), size, 1, nullptr));
    ASSERT_TRUE(file);
    for (int round = 0; round < rounds; ++round) {
        // Out of ten: three unaligned writes, one aligned write, one invalidation, four queries
        // and one reopening.
        const int op = int(pick(0, 9));
        if (op <= 2) {
            // Unaligned: a run of bytes not yet written.
            int64_t start = pick(0, size - 1);
            while (start < size && written[size_t(start)]) ++start;
            // Leaves the round, including the periodic comparison at its end, when no unwritten
            // byte follows the chosen start.
            if (start == size) continue;
            int64_t end = start;
            const int64_t want = pick(1, 3 * chunk);
            while (end < size && end - start < want && !written[size_t(end)]) ++end;
            ASSERT_TRUE(file->WriteUnaligned(source.data() + start, start, end - start));
            for (int64_t i = start; i < end; ++i) written[size_t(i)] = true;
            // Whole chunks in the middle are marked directly; pieces go through the counts.
            for (int64_t c = start / chunk; c <= (end - 1) / chunk; ++c) {
                // The part of this write that falls in chunk c. A write from 100 to 1124 gives 412
                // bytes in chunk 0, all of chunk 1 and 100 in chunk 2.
                const int64_t lo = std::max(start, c * chunk), hi = std::min(end, c * chunk + full(c));
                // A write that is exactly one chunk goes through the counts instead, and 512 of
                // 512 sets the same bit. The last chunk is never taken here, since its 300 bytes
                // are not a full chunk.
                const bool wholeInside = lo == c * chunk && hi - lo == chunk && !(start == lo && end == hi);
                if (wholeInside) {
                    bits[size_t(c)] = true;
                } else if ((partial[int32_t(c)] += uint32_t(hi - lo)) >= full(c)) {
                    partial.erase(int32_t(c));
                    bits[size_t(c)] = true;
                }
            }
        } else if (op == 3) {
            const int64_t c = pick(0, chunks - 1);
            // Whole chunks only, as Write demands. A run that starts before the last chunk stops
            // short of it: for c = 39 the limit is min(3, 40 - 39) = 1.
            const int64_t n = c == chunks - 1 ? full(c) : chunk * pick(1, std::min<int64_t>(3, chunks - 1 - c));
            bool clean = true;
            for (int64_t i = c * chunk; i < c * chunk + n; ++i) clean = clean && !written[size_t(i)];
            // Skips ranges with any byte already written, so the model need not say what an
            // aligned write does to a half-received count.
            if (!clean) continue;
            ASSERT_TRUE(file->Write(source.data() + c * chunk, c * chunk, n));
            for (int64_t i = c * chunk; i < c * chunk + n; ++i) written[size_t(i)] = true;
            for (int64_t k = c; k <= (c * chunk + n - 1) / chunk; ++k) bits[size_t(k)] = true;
        } else if (op == 4) {
            // The range may run past the end of the file. Invalidate must accept that, and the
            // model stops at the last chunk.
            const int64_t offset = pick(0, size - 1), n = pick(1, 2 * chunk);
            ASSERT_TRUE(file->Invalidate(offset, n));
            for (int64_t c = offset / chunk; c <= std::min<int64_t>((offset + n - 1) / chunk, chunks - 1); ++c) {
                bits[size_t(c)] = false;
                partial.erase(int32_t(c));
                // The whole chunk becomes unwritten, not just the bytes named, so later rounds may
                // fill it again from nothing.
                for (int64_t i = c * chunk; i < c * chunk + full(c); ++i) written[size_t(i)] = false;
            }
        } else if (op <= 8) {
            const int64_t offset = pick(0, size - 1), n = pick(1, size - offset);
            const int64_t first = offset / chunk, last = (offset + n - 1) / chunk;
            bool all = true;
            int64_t amount = 0;
            for (int64_t c = first; c <= last; ++c) {
                all = all && bits[size_t(c)];
                // Adds the overlap of the range with each present chunk. For offset 500 and 100
                // bytes that is 12 from chunk 0 and 88 from chunk 1.
                if (bits[size_t(c)]) amount += std::min(offset + n, (c + 1) * chunk) - std::max(offset, c * chunk);
            }
            ASSERT_EQ(file->IsAvailable(offset, n), all) << round;
            ASSERT_EQ(file->AmountAvailable(offset, n), amount) << round;
            RangeInfo r;
            const bool reachesEnd = file->GetNextUnavailableRange(offset, n, r);
            int64_t c = first;
            while (c <= last && bits[size_t(c)]) ++c;
            if (c > last) {
                ASSERT_TRUE(reachesEnd);
                ASSERT_EQ(r.count, 0);
            } else {
                int64_t e = c;
                while (e + 1 <= last && !bits[size_t(e + 1)]) ++e;
                ASSERT_EQ(r.offset, c * chunk) << round;
                ASSERT_EQ(r.count, e - c + 1) << round;
                // The run is given in whole chunks, limited by the file's size and not by the
                // range asked for: 10 missing bytes at offset 100 give offset 0 and size 512.
                ASSERT_EQ(r.size, std::min(size - c * chunk, (e - c + 1) * int64_t(chunk))) << round;
                ASSERT_EQ(reachesEnd, e == last) << round;
            }
        } else {
            // Close and open again: bits come back from disk, half-received chunks from memory.
            file.reset();
            file.reset(PartialFile::CreateShared(Path("model").c_str(), size, 1, nullptr));
            ASSERT_TRUE(file);
        }
        // Full comparison of all chunks, done now and then because it also reads the data back,
        // and once more in the last round.
        if (round % 97 == 0 || round == rounds - 1) {
            std::vector<char> buffer(chunk);
            for (int32_t c = 0; c < chunks; ++c) {
                ASSERT_EQ(file->IsAvailable(c), bits[size_t(c)]) << "round " << round << " chunk " << c;
                auto it = partial.find(c);
                // Received counts are compared only for missing chunks, since a present chunk has
                // no entry in the model.
                if (!bits[size_t(c)]) {
                    ASSERT_EQ(file->PartialBytes(c), it == partial.end() ? 0u : it->second) << c;
                }
                if (bits[size_t(c)]) {
                    ASSERT_TRUE(file->Read(buffer.data(), int64_t(c) * chunk, full(c)));
                    ASSERT_TRUE(
                        std::equal(buffer.begin(), buffer.begin() + full(c), source.begin() + int64_t(c) * chunk));
                }
            }
        }
    }
}

// A rebuild that cannot write ends the open at once, with the failure on the error chain.
TEST_F(Partial, ARebuildThatCannotWriteStopsTheOpen) {
    const std::string path = Path("full");
    // The signal setting and the file size limit apply to the whole process, so they are set in a
    // child. Its exit status names the step that failed, and 0 means that each one held.
    const int status = filetest::InChild([&] {
        // Writes past 30000 bytes fail (EFBIG) instead of raising the signal.
        signal(SIGXFSZ, SIG_IGN);
        // 30000 is below the 40000 bytes the file needs, so the rebuild fails when it tries to
        // reach the full size.
        rlimit limit{30000, 30000};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
        Ostrel::File::PreallocParms parms;
        parms.flag = 1;  // sparse: no preallocation, the rebuild sets the size itself
        const uint32_t started = Ostrel::Time::Milliseconds();
        std::unique_ptr<PartialFile> file(PartialFile::CreateShared(path.c_str(), k_size, 1, &parms));
        if (file) return 11;
        if (Ostrel::Time::Milliseconds() - started > 5000) return 12;  // retried with delays
        if (filetest::LastErrorText() != "Storage::PartialFile::RebuildHeader - Failed to write to disk") return 13;
        if (!System_File::GetFileError()->stack->FindCategory(22, nullptr, nullptr)) return 14;
        // A failed open must take its lock file away, or the next opener would find one with no
        // file behind it.
        if (Ostrel::File::Exists((path + ".lock").c_str()) != 0) return 15;
        return 0;
    });
    EXPECT_EQ(status, 0);
}
