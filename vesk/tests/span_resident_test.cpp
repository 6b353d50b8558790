// Spans of decoded bytes made resident from nginx on loopback (the requests in its log), and asked
// about in a real dynamic container: whole files without a header, block spans through the header,
// offsets at or past the end, non-block files, headers larger than the first read, forged headers.
#include <gtest/gtest.h>
#include <vesk/encoding_header.h>
#include "async_state/async_span_resident.h"
#include "codec/file_encoder.h"
#include "container/container.h"

#include <support/cdn_peers.h>
#include <support/sample_build.h>

#include <cstring>
#include <string>
#include <vector>

using namespace samplebuild;

// gtest finds this through the type of its argument, so it has to stay outside the unnamed
// namespace below.
void PrintTo(veskResult r, std::ostream* os) { *os << unsigned(r) << " (" << veskResultToString(r) << ")"; }

namespace {

// The fixture owns one block-encoded file's header and the engine that fetches it. The build is
// written first, because nginx serves its directory and the engine needs both the port and the
// build's configuration.
struct SpanResident : ::testing::Test {
    void SetUp() override {
        ASSERT_TRUE(build.Write("--archives 2 --patch-archives 0 --files 3 --file-size 120000"));
        ASSERT_TRUE(nginx.Start(build.dir));
        names.addresses["cdn.test"] = {"127.0.0.2"};
        engine = std::make_unique<Engine>(build.dir + "/storage", nginx.port, build.cdnConfig, names);
        ASSERT_EQ(veskSuccess, engine->Indexes());
        for (const auto& f : build.files) {
            // Takes the first file that has at least 40000 decoded bytes and three blocks, since
            // the tests name blocks 0, 1 and 2. Headers of files passed over are destroyed here,
            // and the chosen one lives until TearDown.
            if (!f.Blocks() || f.decodedSize < 40000) continue;
            const std::string encoded = build.Encoded(f);
            unsigned hs = 0;
            veskResult r;
            header =
                veskEncodingHeaderCreate(KeyOf(f.eKey), 16, encoded.data(), unsigned(encoded.size()), true, hs, &r);
            if (header != nullptr && header->blockCount >= 3) {
                file = &f;
                break;
            }
            if (header != nullptr) veskEncodingHeaderDestroy(header);
            header = nullptr;
        }
        ASSERT_NE(nullptr, file);
    }
    void TearDown() override {
        // The header is null when SetUp stopped early or found no file that fits.
        if (header != nullptr) veskEncodingHeaderDestroy(header);
        engine.reset();
    }
    veskResult MakeSpan(const veskFileInfo& info, uint32_t offset, uint32_t size, veskSpan* eSpan = nullptr) {
        veskAsyncFileSpanMakeResidentState* state = nullptr;
        const veskResult r =
            engine->Run<veskAsyncFileSpanMakeResidentState>([&](veskAsyncFileSpanMakeResidentState& s) {
                state = &s;
                // The extra reference keeps the state alive after Run has returned, so that its
                // encoded span can still be read. The Release below balances it.
                s.AddRef();
                s.MakeSpanResident(info, offset, size, nullptr);
            });
        if (eSpan != nullptr) *eSpan = state->GetESpan();
        state->Release();
        return r;
    }
    veskResult Resident(const veskFileInfo& info, uint32_t offset, uint32_t size, uint32_t* reads = nullptr) {
        veskAsyncFileSpanResidentState* state = nullptr;
        const veskResult r = engine->Run<veskAsyncFileSpanResidentState>([&](veskAsyncFileSpanResidentState& s) {
            state = &s;
            // Held for the same reason as in MakeSpan, here for the count of header reads.
            s.AddRef();
            s.StartResidencyCheck(info, offset, size);
        });
        if (reads != nullptr) *reads = state->HeaderReads();
        state->Release();
        return r;
    }
    uint32_t BlockOffset(uint32_t k) const {
        uint32_t o = 0;
        // Adds up the blocks before k and not k itself, so block 0 starts at 0.
        for (uint32_t i = 0; i < k; ++i) o += header->blocks[i].decodedSize;
        return o;
    }
    std::string Range(const veskSpan& eSpan) const {
        // Spans are relative to the file, while requests are relative to the archive it lies in.
        // The last byte of an HTTP range is inclusive: a file at 1000 with span {50, 100} gives
        // bytes=1050-1149.
        const uint64_t at = file->offset + eSpan.offset;
        return "bytes=" + std::to_string(at) + "-" + std::to_string(at + eSpan.size - 1);
    }
    std::vector<std::string> RangesSince(size_t before, size_t expected) {
        std::vector<std::string> log = nginx.Log(before + expected);
        // Drops the requests logged before the step under test, such as those from SetUp. The min
        // keeps the erase inside the vector when the log is shorter than expected.
        log.erase(log.begin(), log.begin() + std::min(before, log.size()));
        return RangesOf(log, file->object);
    }

    Build build;
    cdnpeers::Nginx nginx;
    Hosts names;
    std::unique_ptr<Engine> engine;
    const Build::File* file = nullptr;
    const veskEncodingHeader* header = nullptr;
};

TEST_F(SpanResident, ADecodedSpanBecomesTheEncodedSpanOfItsBlocks) {
    const veskFileInfo info = build.Info(*file);
    const veskSpan block1 = veskEncodingHeaderBlockIndexToESpan(*header, 1);
    const veskSpan block2 = veskEncodingHeaderBlockIndexToESpan(*header, 2);
    const uint32_t at = BlockOffset(1) + 10;
    // With blocks of 100 bytes, at would be 110 and size 95, which covers bytes 110 to 204: the
    // end of block 1 and the first 5 bytes of block 2. The result must still widen to both blocks
    // in full.
    const uint32_t size = BlockOffset(2) - at + 5;  // into block 2
    const size_t before = nginx.Log(0).size();
    veskSpan eSpan{};
    ASSERT_EQ(veskSuccess, MakeSpan(info, at, size, &eSpan));
    EXPECT_EQ((veskSpan{block1.offset, block1.size + block2.size}), eSpan);
    // The header first, then the two blocks in one request.
    const veskSpan headerSpan{0, header->HeaderSize()};
    EXPECT_EQ((std::vector<std::string>{Range(headerSpan), Range(eSpan)}), RangesSince(before, 2));
    veskContainer* c = engine->instance->container;
    EXPECT_TRUE(c->IsFileSpanResident(info.encodingKey, eSpan));
    EXPECT_FALSE(c->IsFileSpanResident(info.encodingKey, veskEncodingHeaderBlockIndexToESpan(*header, 0)));

    // Asked about: resident inside blocks 1 and 2, not in block 0, not as a whole.
    EXPECT_EQ(veskSuccess, Resident(info, at, size));
    EXPECT_EQ(veskNotAvailable, Resident(info, 5, 10));
    EXPECT_EQ(veskNotAvailable, Resident(info, 0, 0));
}

TEST_F(SpanResident, AWholeFileRequestNeedsNoHeader) {
    const veskFileInfo info = build.Info(*file);
    const size_t before = nginx.Log(0).size();
    // Offset 0 with size 0 stands for the whole file. The single range then runs from byte 0 to
    // encodedSize - 1, with no header request ahead of it.
    ASSERT_EQ(veskSuccess, MakeSpan(info, 0, 0));
    EXPECT_EQ((std::vector<std::string>{Range(veskSpan{0, info.encodedSize})}), RangesSince(before, 1));
    EXPECT_TRUE(engine->instance->container->IsFileResident(info.encodingKey));
    EXPECT_EQ(veskSuccess, Resident(info, 0, 0));
    // Only the offset has to lie inside the file. A size that runs past the end is accepted, here
    // 100 bytes from the last one.
    EXPECT_EQ(veskSuccess, Resident(info, info.decodedSize - 1, 100));
}

TEST_F(SpanResident, RefusedRequestsAskNothing) {
    veskFileInfo info = build.Info(*file);
    const size_t before = nginx.Log(0).size();
    // The offset limit is exclusive: decodedSize itself is refused even with size 0, while
    // decodedSize - 1 passes in the test above.
    struct Case {
        const char* name;
        const char* espec;
        uint32_t offset, size;
    } cases[] = {
        {"partial span of a z file", "z", 10, 100},
        {"offset at the end", nullptr, info.decodedSize, 0},
        {"offset past the end", nullptr, info.decodedSize + 7, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        veskFileInfo i = info;
        i.espec = c.espec;
        EXPECT_EQ(veskInvalidParameter, MakeSpan(i, c.offset, c.size));
        // The z row is left out here, as its residency check follows after the loop.
        if (c.espec == nullptr) {
            EXPECT_EQ(veskInvalidParameter, Resident(i, c.offset, c.size));
        }
    }
    // An unchanged log shows that the parameters are refused before anything is requested.
    EXPECT_EQ(before, nginx.Log(0).size());
    info.espec = "z";
    EXPECT_EQ(veskInvalidParameter, Resident(info, 10, 100));
}

TEST_F(SpanResident, AHeaderLargerThanTheFirstReadIsReadOnceMore) {
    // 300 blocks: a header of 7212 bytes, more than the first 4096-byte read.
    std::string data(30000, '\0');
    // The i / 100 term shifts the pattern from block to block, so neighbouring blocks hold
    // different bytes.
    for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7 + i / 100);
    void* out = nullptr;
    unsigned outSize = 0;
    veskKey eKey{};
    ASSERT_EQ(veskSuccess, veskFileEncode(data.data(), unsigned(data.size()), "b:{100*300=n}", out, outSize, eKey,
                                          veskFileEncodeFlagNone, nullptr, nullptr));
    veskContainer* c = engine->instance->container;
    // The file goes straight into the container, so the residency check finds its header there and
    // needs no download.
    ASSERT_EQ(veskSuccess, c->ReserveAndWriteFile(eKey, out, outSize));
    veskFileEncodeFree(out);
    veskFileInfo info{};
    info.encodingKey = eKey;
    info.eKeySize = 16;
    info.decodedSize = unsigned(data.size());
    info.encodedSize = outSize;
    uint32_t reads = 0;
    // Decoded bytes 150 to 249 lie in blocks 1 and 2. The header takes 12 + 300 * 24 = 7212 bytes,
    // so 4096 bytes are not enough and a second read follows.
    EXPECT_EQ(veskSuccess, Resident(info, 150, 100, &reads));
    EXPECT_EQ(2u, reads);
    // Block 1 taken out: a span in it is no longer resident; the header now comes from the cache.
    const uint32_t block1 = 7212 + 101;
    ASSERT_EQ(veskSuccess, c->RemoveFileSpan(eKey, block1, 101));
    // The cache supplies only the header; whether the blocks are present is asked of the container
    // again, so the removal is noticed.
    EXPECT_EQ(veskNotAvailable, Resident(info, 150, 10, &reads));
    EXPECT_EQ(0u, reads);
}

TEST_F(SpanResident, AStoredHeaderClaimingMoreThanTheFileIsBadData) {
    std::string forged(5000, 'x');
    // 65536 blocks declare a header of 12 + 65536 * 24 = 1572876 bytes in a file of 5000. Both
    // numbers are stored with the high byte first, the size in four bytes and the count in three.
    const uint32_t count = 0x10000, declared = 12 + count * 24;
    std::memcpy(forged.data(), "KRNE", 4);
    forged[4] = char(declared >> 24), forged[5] = char(declared >> 16), forged[6] = char(declared >> 8);
    forged[7] = char(declared);
    forged[8] = 0x0F, forged[9] = char(count >> 16), forged[10] = char(count >> 8), forged[11] = char(count);
    veskKey eKey{{7, 7, 7}};
    ASSERT_EQ(veskSuccess, engine->instance->container->ReserveAndWriteFile(eKey, forged.data(), 5000));
    veskFileInfo info{};
    info.encodingKey = eKey;
    info.eKeySize = 16;
    info.decodedSize = 100000;
    info.encodedSize = 5000;
    uint32_t reads = 0;
    EXPECT_EQ(veskDataError, Resident(info, 100, 10, &reads));
    // The first read already shows the declared size, so the check ends there and does not try to
    // read the rest.
    EXPECT_EQ(1u, reads);
}

}  // namespace
