// The loose-file streamer fed the fixture writer's files (tools/krne_fixtures) in random pieces:
// decoded files land in a real installation folder; bad blocks, cut streams and paths that try to
// leave the folder.
#include <gtest/gtest.h>
#include "container/residency_container.h"
#include "file_streamer/file_streamer.h"
#include "loose_file/loose_file_storage.h"

#include <oc/file.h>
#include <oc/tochars.h>
#include <vesk/encoding_header.h>

#include <sys/resource.h>
#include <unistd.h>
#include <csignal>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <atomic>
#include <deque>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/fixtures.h"
#include "support/part_store.h"
#include "support/qelt_fixtures.h"

namespace {

// Collects what a streamer reports at its end. The callback may run on another thread, so the test
// thread reads the plain fields only after it has seen the atomic counter move. The initial
// veskUnknownFailure means that a callback which never ran cannot pass for a success.
struct Outcome {
    std::atomic<int> calls{0};
    veskResult result = veskUnknownFailure;
    std::vector<veskSpan> bad;
    unsigned badBytes = 0;
    static void On(void* context, veskResult r, ocSpan<const veskSpan> spans, unsigned badBytes) {
        auto* o = static_cast<Outcome*>(context);
        o->result = r;
        // The spans are copied because the test reads them after the callback has returned, when
        // the caller's array may be gone.
        o->bad.assign(spans.begin(), spans.end());
        o->badBytes = badBytes;
        // The counter goes up last. A thread that sees it nonzero also sees result, bad and
        // badBytes as written above; counting first would let Wait return while they are still
        // being filled in.
        o->calls.fetch_add(1);
    }
    // Polls about once a millisecond for up to 60000 rounds, so a completion that never comes
    // fails the test after a minute or so instead of hanging it. A second call that has already
    // arrived also gives false.
    bool Wait() {
        for (int i = 0; i < 60000 && calls.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return calls.load() == 1;
    }
};

// One test's surroundings: a temporary folder, the I/O instance, the task threads and a storage of
// the wanted type, plus the file records made for it. Member order matters: installDir is built
// from dir, so dir has to be declared before it, and dir outlives the storage at destruction.
struct Install {
    qeltest::TempDir dir;
    // Two levels below the temporary folder, so a path that climbs one or two folders up still
    // lands inside dir, where the path test can look for it.
    std::string installDir = dir.Path() + "/game/install";
    aioInstance* aio = nullptr;
    parts::Store parts;                  // the task threads, the metrics and the keys; no container
    veskInstance* const host = nullptr;  // handed on unread to the delete callbacks
    veskLooseFileStorage storage;
    const fixtures::Set& set = fixtures::Krne();
    // Held by pointer, so the addresses File hands out stay good when the vector grows.
    std::vector<std::unique_ptr<veskLooseFile>> files;
    // A deque does not move its elements on push_back. In a vector, growth would move the strings,
    // and the text of a short string kept inside the object would move with it, leaving lf->path
    // dangling.
    std::deque<std::string> paths;  // the records point into them

    // The checks here are EXPECT and not ASSERT because a fatal assertion returns from the
    // function, which a constructor does not permit. A failed setup is therefore reported while
    // the test body still runs.
    explicit Install(veskLooseFileStorageType type) {
        aioResult r;
        aio = aioInstanceCreate(aioInstanceDesc{}, &r);
        parts.keyGetterFunc = fixtures::KeyGetter;
        parts.keyGetterContext = const_cast<fixtures::Set*>(&set);
        EXPECT_EQ(veskSuccess, parts.threads.Start(2));
        // The storage needs no instance: its I/O, its folder and the metrics are enough.
        veskLooseFileServices services;
        services.aio = aio;
        services.storagePath = dir.Path().c_str();
        services.metrics = parts.metrics;
        EXPECT_EQ(veskSuccess,
                  storage.Initialize(services, "prod", nullptr, installDir.c_str(), 0, type, nullptr, nullptr));
        EXPECT_EQ(type, storage.GetType());
    }
    ~Install() {
        // The storage was given this I/O instance, so it is shut down before the instance is
        // destroyed.
        storage.Terminate();
        aioInstanceDestroy(aio);
    }
    // Builds the record a streamer or handle needs for one fixture. The content key is the MD5 of
    // the decoded source, while the encoding key and encoded size describe the stream. A given
    // espec overrides the fixture's own. The record stays owned by Install and lives as long as it
    // does.
    const veskLooseFile* File(const fixtures::File& f, const std::string& name, const char* espec = nullptr) {
        paths.push_back(name);
        const char* path = paths.back().c_str();
        auto lf = std::make_unique<veskLooseFile>();
        lf->file.contentKey = fixtures::Md5(f.source.data(), f.source.size());
        lf->file.encodingKey = f.eKey;
        lf->file.eKeySize = 16;
        lf->file.decodedSize = f.decodedSize;
        lf->file.encodedSize = uint32_t(f.encoded.size());
        lf->file.espec = espec ? espec : f.ESpecOrNull();
        lf->path = path;
        // In residency mode the key covers the path as well as the content, so one fixture placed
        // under several paths, as in the 24 rounds of the any-order test, gets a separate record
        // for each. In the other mode the content key alone decides.
        lf->storageKey = storage.GetType() == veskLooseFileStorageResidency
                             ? veskLooseFileGenerateResidencyKey(lf->file.contentKey, path)
                             : veskLooseFileStorageKey(lf->file.contentKey);
        files.push_back(std::move(lf));
        return files.back().get();
    }
    // Streams bytes [0, end) in random pieces and waits for the completion. Owned pieces are
    // copies the streamer may decode in place, as the stream feed hands them.
    void Stream(const veskLooseFile* lf, const fixtures::Bytes& bytes, uint32_t end, std::mt19937& rng, Outcome& o,
                bool writeHeader = false, bool owned = false) {
        // A failed ASSERT leaves only this helper, not the calling test, so callers still check
        // the outcome themselves.
        veskFileStreamerStorage s;
        // The whole encoded size is announced even when end is smaller. That is how a cut stream
        // is recognised at Finish.
        ASSERT_EQ(veskSuccess,
                  s.PrepareForLooseFile(parts.StreamerServices(), &storage, lf, veskSpan{0, lf->file.encodedSize},
                                        &Outcome::On, nullptr, &o, nullptr, writeHeader));
        for (uint32_t at = 0; at < end;) {
            // About one piece in four is drawn from 1 to 70000 bytes and the others from 1 to
            // 3000, so both tiny pieces and ones spanning many blocks occur. The leading 1 keeps a
            // piece from being empty, which would stall the loop.
            uint32_t n = 1 + rng() % (rng() % 4 == 0 ? 70000 : 3000);
            if (n > end - at) n = end - at;
            if (owned) {
                // Decoding in place would spoil the fixture shared by the tests, hence the copy.
                // It is freed at the end of this round, so the streamer cannot count on the memory
                // once OnOwnedData has returned.
                fixtures::Bytes piece(bytes.begin() + at, bytes.begin() + at + n);
                s.Get()->OnOwnedData(piece.data(), n);
            } else {
                s.Get()->OnData(bytes.data() + at, n);
            }
            at += n;
        }
        s.Get()->Finish();
        // Waiting here, before s goes out of scope, keeps the streamer and the caller's Outcome
        // alive until the completion has been delivered.
        ASSERT_TRUE(o.Wait());
    }
    fixtures::Bytes Read(const char* path) { return fixtures::ReadFile(installDir + "/" + path); }
};

// Finds where encoded block k lies by parsing the header and adding up the sizes before it: for k
// = 2 the offset is the header size plus the sizes of blocks 0 and 1. Takes the undamaged fixture,
// since the header must parse, and k must be below the block count.
veskSpan BlockSpan(const fixtures::File& f, uint32_t k) {
    veskResult r;
    unsigned hs = 0;
    veskEncodingHeader* h =
        veskEncodingHeaderCreate(f.eKey, 16, f.encoded.data(), uint32_t(f.encoded.size()), true, hs, &r);
    uint32_t offset = h->HeaderSize();
    for (uint32_t i = 0; i < k; ++i) offset += h->blocks[i].encodedSize;
    const veskSpan s{offset, h->blocks[k].encodedSize};
    veskEncodingHeaderDestroy(h);
    return s;
}

const char* const kFiles[] = {"plain_n", "plain_z", "plain_e", "one_n", "one_z", "fill_z",
                              "mixed", "mixed_ich", "many_small", "encrypted_all"};

TEST(LooseFileStreamer, FixtureFilesDecodedIntoTheInstallFolder) {
    std::mt19937 rng(48);
    for (veskLooseFileStorageType type : {veskLooseFileStorageContainerless, veskLooseFileStorageResidency}) {
        for (bool owned : {false, true}) {
            SCOPED_TRACE(int(type));
            SCOPED_TRACE(owned ? "owned pieces" : "borrowed pieces");
            // A new folder and storage for each combination, so a file or record left by an
            // earlier one cannot make a later check pass.
            Install in(type);
            for (const char* name : kFiles) {
                SCOPED_TRACE(name);
                const fixtures::File& f = in.set.Get(name);
                const std::string path = std::string("Data/Deep/") + name + ".bin";
                const veskLooseFile* lf = in.File(f, path);
                Outcome o;
                // The one call in these tests with writeHeader on; the stored header checked below
                // depends on it. The folders Data/Deep are not made beforehand, so the streamer
                // has to create them.
                in.Stream(lf, f.encoded, uint32_t(f.encoded.size()), rng, o, true, owned);
                EXPECT_EQ(veskSuccess, o.result);
                EXPECT_TRUE(o.bad.empty());
                EXPECT_EQ(f.source, in.Read(lf->path));
                if (type == veskLooseFileStorageResidency) {
                    EXPECT_TRUE(in.storage.IsFileResident(lf->storageKey));
                }
                // Block files leave their header in the store for later repairs.
                if (f.ESpecOrNull() == nullptr || f.espec[0] == 'b') {
                    EXPECT_TRUE(in.storage.IsEHeaderResident(f.eKey));
                }
            }
        }
    }
}

// Owned pieces decode into the write's own buffer: a bad block's room there is never written.
TEST(LooseFileStreamer, BadBlocksAreSkippedAndReportedMerged) {
    for (bool owned : {false, true}) {
        SCOPED_TRACE(owned ? "owned pieces" : "borrowed pieces");
        std::mt19937 rng(7);
        Install in(veskLooseFileStorageResidency);
        const fixtures::File& f = in.set.Get("many_small");  // 90 blocks of 100 bytes
        const veskSpan b40 = BlockSpan(f, 40), b41 = BlockSpan(f, 41), b60 = BlockSpan(f, 60);
        fixtures::Bytes bytes = f.encoded;
        // One flipped bit inside each of three blocks. Blocks 40 and 41 are neighbours and should
        // come back as one span, while 60 stands apart and should keep its own.
        bytes[b40.offset + 5] ^= 1;
        bytes[b41.offset + 5] ^= 1;
        bytes[b60.offset + 5] ^= 1;
        const veskLooseFile* lf = in.File(f, "a/many.bin");
        Outcome o;
        in.Stream(lf, bytes, uint32_t(bytes.size()), rng, o, false, owned);
        // The result is an error although 87 of the 90 blocks were good; the good ones are still
        // written and recorded, as the checks below show.
        EXPECT_EQ(veskDataError, o.result);
        ASSERT_EQ(2u, o.bad.size());
        EXPECT_EQ((veskSpan{b40.offset, b40.size + b41.size}), o.bad[0]);
        EXPECT_EQ(b60, o.bad[1]);
        EXPECT_EQ(b40.size + b41.size + b60.size, o.badBytes);
        // Only the skipped blocks' decoded ranges are missing from the record.
        veskSpan missing[4];
        ASSERT_EQ(2u, in.storage.GetNonResidentFileSpans(lf->storageKey, missing, 4, veskSpan{0, f.decodedSize}));
        // Decoded offsets, not encoded ones: block 40 starts at 40 * 100 = 4000 and two blocks
        // make 200 bytes; block 60 starts at 6000.
        EXPECT_EQ((veskSpan{4000, 200}), missing[0]);
        EXPECT_EQ((veskSpan{6000, 100}), missing[1]);
        ocEmbeddedVector<veskSpan64, 8> resident(g_veskTemporaryMemoryAllocator);
        // Two holes leave three runs: 0 to 4000, 4200 to 6000, and 6100 to the end.
        ASSERT_EQ(3u, veskLooseFileGetResidentFileSpans(in.storage.GetResidencyContainer(), lf->storageKey,
                                                        f.decodedSize, resident));
        EXPECT_EQ(0u, resident.Data()[0].offset);
        EXPECT_EQ(4200u, resident.Data()[1].offset);
        EXPECT_EQ(6100u, resident.Data()[2].offset);
        const fixtures::Bytes got = in.Read(lf->path);
        // Guards the last comparison below: with fewer than 6100 bytes on disk, got.size() - 6100
        // would wrap round to a huge length.
        ASSERT_GE(got.size(), size_t(61 * 100));
        EXPECT_EQ(0, std::memcmp(got.data(), f.source.data(), 40 * 100));
        // Covers blocks 42 to 59, the 18 good blocks between the holes. The bytes inside the holes
        // are not compared, since nothing is promised about them.
        EXPECT_EQ(0, std::memcmp(got.data() + 42 * 100, f.source.data() + 42 * 100, 18 * 100));
        EXPECT_EQ(0, std::memcmp(got.data() + 61 * 100, f.source.data() + 61 * 100, got.size() - 61 * 100));
        EXPECT_FALSE(in.storage.IsFileResident(lf->storageKey));
    }
}

// Bytes handed at their place, in parts that come in any order and some never, each part in
// pieces of any size: every block that came whole is decoded at its place and recorded, whatever
// came before it, and every other block is reported bad.
TEST(LooseFileStreamer, BytesAtTheirPlaceInAnyOrder) {
    std::mt19937 rng(23);
    for (const char* name : {"many_small", "mixed", "encrypted_all"}) {
        SCOPED_TRACE(name);
        Install in(veskLooseFileStorageResidency);
        const fixtures::File& f = in.set.Get(name);
        veskResult pr;
        unsigned hs = 0;
        // Parsed once from the intact fixture and kept for all rounds; the expected kept and bad
        // byte counts are worked out from its block sizes.
        veskEncodingHeader* h =
            veskEncodingHeaderCreate(f.eKey, 16, f.encoded.data(), uint32_t(f.encoded.size()), true, hs, &pr);
        ASSERT_NE(nullptr, h);
        ASSERT_GT(h->blockCount, 2u);
        const uint32_t size = uint32_t(f.encoded.size());
        for (int round = 0; round < 24; ++round) {
            SCOPED_TRACE(round);
            // The cut points split the file into 2 to 6 parts. Sorting and dropping duplicates
            // leaves no empty part: with size 100 and draws 30, 70, 30 the cuts become 0, 30, 70,
            // 100, which is three parts.
            std::vector<uint32_t> cuts = {0, size};
            for (uint32_t n = 1 + rng() % 5; n > 0; --n) cuts.push_back(1 + rng() % (size - 1));
            std::sort(cuts.begin(), cuts.end());
            cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
            const size_t parts = cuts.size() - 1;
            std::vector<size_t> order(parts);
            for (size_t i = 0; i < parts; ++i) order[i] = i;
            std::shuffle(order.begin(), order.end(), rng);
            // Every third round loses a part other than the first (the header comes with that one).
            const size_t lost = round % 3 == 0 && parts > 1 ? 1 + rng() % (parts - 1) : parts;
            const veskLooseFile* lf = in.File(f, "order/" + std::to_string(round) + ".bin");
            Outcome o;
            {
                veskFileStreamerStorage s;
                ASSERT_EQ(veskSuccess,
                          s.PrepareForLooseFile(in.parts.StreamerServices(), &in.storage, lf, veskSpan{0, size},
                                                &Outcome::On, nullptr, &o, nullptr, false));
                ASSERT_TRUE(s.Get()->AcceptsDataAt());
                for (size_t part : order) {
                    // When nothing is to be lost, lost equals parts, an index no part has, so this
                    // test never matches.
                    if (part == lost) continue;
                    for (uint32_t at = cuts[part]; at < cuts[part + 1];) {
                        // A piece is clipped at the end of its part, so it never carries bytes of
                        // a part that is meant to be lost. The offset passed along is the place in
                        // the whole encoded file, not in the part.
                        const uint32_t n = std::min<uint32_t>(1 + rng() % 700, cuts[part + 1] - at);
                        fixtures::Bytes piece(f.encoded.begin() + at, f.encoded.begin() + at + n);
                        s.Get()->OnOwnedDataAt(at, piece.data(), n);
                        at += n;
                    }
                }
                // Tells the streamer that no more bytes will come. Only then can a gap be judged
                // as lost and not merely late.
                s.Get()->Finish();
                ASSERT_TRUE(o.Wait());
            }
            if (lost == parts) {
                EXPECT_EQ(veskSuccess, o.result);
                EXPECT_EQ(f.source, in.Read(lf->path));
                EXPECT_TRUE(in.storage.IsFileResident(lf->storageKey));
                continue;
            }
            EXPECT_EQ(veskTruncated, o.result);
            // A block is kept when all of its bytes came, and the header did (else all is bad).
            const bool headerCame = cuts[lost] >= h->HeaderSize();
            // The first part may be shorter than the header, so losing the second can cut the
            // header too. With a header of 100 bytes and cuts at 0, 60 and 300, losing part 1
            // leaves the header incomplete; no block then counts as kept, and the bad bytes add up
            // to the whole file.
            uint64_t keptDecoded = 0, badEncoded = headerCame ? 0 : h->HeaderSize();
            uint32_t encoded = h->HeaderSize();
            for (uint32_t k = 0; k < h->blockCount; ++k) {
                const uint32_t end = encoded + h->blocks[k].encodedSize;
                // The block must not overlap the lost part; both ranges exclude their end. If 500
                // to 800 is lost, blocks 450 to 500 and 800 to 850 came whole, while 490 to 510
                // did not.
                const bool came = headerCame && (end <= cuts[lost] || encoded >= cuts[lost + 1]);
                if (came)
                    keptDecoded += h->blocks[k].decodedSize;
                else
                    badEncoded += h->blocks[k].encodedSize;
                encoded = end;
            }
            EXPECT_EQ(badEncoded, o.badBytes);
            ocEmbeddedVector<veskSpan64, 8> resident(g_veskTemporaryMemoryAllocator);
            const uint32_t n = veskLooseFileGetResidentFileSpans(in.storage.GetResidencyContainer(), lf->storageKey,
                                                                 f.decodedSize, resident);
            const fixtures::Bytes got = in.Read(lf->path);
            uint64_t recorded = 0;
            for (uint32_t i = 0; i < n; ++i) {
                const veskSpan64& r = resident.Data()[i];
                recorded += r.size;
                // Must hold before the comparison, which would otherwise read past the end of what
                // was loaded from disk.
                ASSERT_LE(r.offset + r.size, got.size());
                EXPECT_EQ(0, std::memcmp(got.data() + r.offset, f.source.data() + r.offset, r.size));
            }
            // Totals are compared and not span counts, because neighbouring blocks are recorded as
            // one span.
            EXPECT_EQ(keptDecoded, recorded);
        }
        veskEncodingHeaderDestroy(h);
    }
}

TEST(LooseFileStreamer, CutAndCorruptStreams) {
    std::mt19937 rng(9);
    Install in(veskLooseFileStorageResidency);
    {
        const fixtures::File& f = in.set.Get("many_small");
        const veskLooseFile* lf = in.File(f, "cut.bin");
        // One byte short, so of the 90 blocks only the last, number 89, is incomplete; the
        // expected bad span is that block alone and not the rest of the file.
        const uint32_t end = uint32_t(f.encoded.size()) - 1;
        Outcome o;
        in.Stream(lf, f.encoded, end, rng, o);
        EXPECT_EQ(veskTruncated, o.result);
        ASSERT_EQ(1u, o.bad.size());
        const veskSpan last = BlockSpan(f, 89);
        EXPECT_EQ((veskSpan{last.offset, last.size}), o.bad[0]);
    }
    // These files have no blocks to judge one by one, so a single missing or damaged byte makes
    // the whole encoded range bad.
    for (const char* name : {"plain_n", "plain_z"}) {
        for (int fault = 0; fault < 2; ++fault) {
            SCOPED_TRACE(std::string(name) + (fault ? " flipped" : " cut"));
            const fixtures::File& f = in.set.Get(name);
            const veskLooseFile* lf = in.File(f, std::string("full/") + name + std::to_string(fault));
            fixtures::Bytes bytes = f.encoded;
            uint32_t end = uint32_t(bytes.size());
            if (fault == 0)
                end -= 1;
            else
                bytes[bytes.size() / 2] ^= 0x40;
            Outcome o;
            in.Stream(lf, bytes, end, rng, o);
            EXPECT_EQ(fault == 0 ? veskTruncated : veskDataError, o.result);
            ASSERT_EQ(1u, o.bad.size());
            EXPECT_EQ((veskSpan{0, uint32_t(f.encoded.size())}), o.bad[0]);
            // Never recorded as present unless its MD5 matched.
            EXPECT_FALSE(in.storage.IsFileResident(lf->storageKey));
            EXPECT_FALSE(in.storage.IsFileReserved(lf->storageKey) &&
                         in.storage.IsFileResident(lf->storageKey));
        }
    }
    {
        // A header claiming more blocks than the file holds is bad data at once.
        const fixtures::File& f = in.set.Get("many_small");
        // Only the first 100 bytes of the real file are kept, and the size fields in them are then
        // overwritten.
        fixtures::Bytes bytes(f.encoded.begin(), f.encoded.begin() + 100);
        // A consistent header size and block count, far beyond the encoded size.
        const uint32_t count = 0x7F0000, declared = 12 + count * 24;
        // Both fields are big-endian: the header size takes bytes 4 to 7 and the block count bytes
        // 9 to 11, with byte 8 left as it was. Here declared is 199753740, written as 0B E8 00 0C,
        // and the count is written as 7F 00 00.
        for (int i = 0; i < 4; ++i) bytes[4 + i] = uint8_t(declared >> (24 - 8 * i));
        for (int i = 0; i < 3; ++i) bytes[9 + i] = uint8_t(count >> (16 - 8 * i));
        const veskLooseFile* lf = in.File(f, "forged.bin");
        Outcome o;
        in.Stream(lf, bytes, uint32_t(bytes.size()), rng, o);
        // The stream also ends after 100 bytes, yet the result is veskDataError and not
        // veskTruncated: the impossible claim is what gets reported, not the missing bytes.
        EXPECT_EQ(int(veskDataError), int(o.result));
        EXPECT_EQ(1u, o.bad.size());
    }
}

TEST(LooseFileStreamer, V2FramedFullFiles) {
    std::mt19937 rng(11);
    Install in(veskLooseFileStorageContainerless);
    // Set before the first Stream call, because that is where the streamer services are taken from
    // parts.
    in.parts.clientVersion = veskSemanticVersion{2, 5, 0};
    struct Case {
        const char* name;
        const char* espec;
        int flip;  // byte index to damage, -1 none
        veskResult want;
    } cases[] = {
        {"v2_n", "n", -1, veskSuccess},
        {"v2_z", "z", -1, veskSuccess},
        {"v2_n", "n", 8, veskDataError},  // the codec byte
        {"v2_z", "z", 0, veskDataError},  // the frame
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " flip " + std::to_string(c.flip));
        const fixtures::File& f = in.set.Get(c.name);
        fixtures::Bytes bytes = f.encoded;
        if (c.flip >= 0) bytes[size_t(c.flip)] ^= 0x01;
        // The running number gives each case its own path, so a damaged case does not write over
        // the file of a good one. The espec comes from the case and not from the fixture.
        const veskLooseFile* lf = in.File(f, "v2/" + std::to_string(i++), c.espec);
        Outcome o;
        in.Stream(lf, bytes, uint32_t(bytes.size()), rng, o);
        EXPECT_EQ(c.want, o.result);
        if (c.want == veskSuccess) {
            EXPECT_EQ(f.source, in.Read(lf->path));
        } else {
            EXPECT_EQ(1u, o.bad.size());
        }
    }
}

TEST(LooseFileStreamer, PathsNeverLeaveTheInstallFolder) {
    std::mt19937 rng(13);
    Install in(veskLooseFileStorageContainerless);
    const fixtures::File& f = in.set.Get("plain_n");
    // One step up, an absolute path, a path that enters a folder and then climbs out past the
    // root, a backslash as separator, and an empty path.
    for (const char* path : {"../x", "/tmp/x", "a/../../x", "..\\x", ""}) {
        SCOPED_TRACE(path);
        const veskLooseFile* lf = in.File(f, path);
        veskLooseFileHandle h;
        EXPECT_EQ(veskInvalidParameter, in.storage.OpenFile(h, lf, veskLooseFileHandleNone));
        Outcome o;
        // Preparing the streamer still succeeds for such a path, since Stream asserts that it
        // does; the refusal arrives through the completion callback.
        in.Stream(lf, f.encoded, uint32_t(f.encoded.size()), rng, o);
        EXPECT_NE(veskSuccess, o.result);
    }
    // From game/install, one step up is game and two steps up is the temporary folder itself;
    // neither may hold an x.
    EXPECT_FALSE(ocFileExists((in.dir.Path() + "/game/x").c_str()));
    EXPECT_FALSE(ocFileExists((in.dir.Path() + "/x").c_str()));
}

// The continuation of a flush comes once, after the last write, and only then does collecting
// the writes record the bytes; with nothing running it comes at once.
TEST(LooseFileHandle, AnAsyncFlushCallsBackOnceAfterTheLastWrite) {
    Install in(veskLooseFileStorageResidency);
    const fixtures::File& f = in.set.Get("plain_n");
    const veskLooseFile* lf = in.File(f, "Data/Shaders/b.bin");
    std::atomic<int> calls{0};
    auto done = [](void* c) { static_cast<std::atomic<int>*>(c)->fetch_add(1); };
    veskLooseFileHandle h;
    ASSERT_EQ(veskSuccess, in.storage.OpenFile(h, lf, veskLooseFileHandleNone));
    // Nothing has been written yet, so the callback runs before FlushAsync returns, and the count
    // can be checked without waiting.
    h.Get()->FlushAsync(done, &calls);
    EXPECT_EQ(1, calls.load());
    calls = 0;
    // The second write takes whatever the first left, so an odd size is covered in full: 101 bytes
    // would go as 50 and 51.
    const uint32_t half = f.decodedSize / 2;
    ASSERT_EQ(veskSuccess, h.Get()->Write(f.source.data(), 0, half));
    ASSERT_EQ(veskSuccess, h.Get()->Write(f.source.data() + half, half, f.decodedSize - half));
    h.Get()->FlushAsync(done, &calls);
    for (int i = 0; i < 60000 && calls.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The callback tells only that the writes have ended. The record is made when Flush collects
    // them, so the file must not count as resident here.
    EXPECT_FALSE(in.storage.IsFileResident(lf->storageKey));
    EXPECT_EQ(veskSuccess, h.Get()->Flush());
    h.Close();
    // Checked again after Flush and Close, either of which could have run the callback a second
    // time.
    EXPECT_EQ(1, calls.load());
    EXPECT_TRUE(in.storage.IsFileResident(lf->storageKey));
    EXPECT_EQ(f.source, fixtures::ReadFile(in.installDir + "/Data/Shaders/b.bin"));
}

// What a handle records is exactly what reached the file: pieces in any order, with gaps, small
// files and large (recorded as their writes end or at the flush), and nothing of a write that failed
// (the file size limit cuts it short) nor of what follows it.
TEST(LooseFileHandle, WrittenPiecesAreRecordedAndNothingElse) {
    constexpr uint32_t K = 1024;
    struct Piece {
        uint32_t offset, size;
    };
    struct Case {
        const char* name;
        uint32_t fileSize;
        std::vector<Piece> pieces;       // written in this order
        uint32_t sizeLimit;              // RLIMIT_FSIZE while writing (0: none)
        std::vector<veskSpan> resident;  // afterwards
        bool flushFails;
    };
    // Neighbouring pieces must merge whatever their order. In the third case 3072 to 3584, 4096 to
    // 4136 and 3584 to 4096 (in units of K) join into one span of 1064. In the last, the limit of
    // 1280 falls inside the piece 1024 to 1536, so that piece is dropped whole and the record ends
    // at 1024.
    const Case cases[] = {
        {"small, whole", 900 * K, {{0, 300 * K}, {300 * K, 300 * K}, {600 * K, 300 * K}}, 0, {{0, 900 * K}}, false},
        {"small, out of order with a gap",
         1024 * K,
         {{512 * K, 512 * K}, {0, 100 * K}, {200 * K, 312 * K}},
         0,
         {{0, 100 * K}, {200 * K, 824 * K}},
         false},
        {"large, gaps",
         6144 * K,
         {{0, 512 * K}, {512 * K, 1536 * K}, {3072 * K, 512 * K}, {4096 * K, 40 * K}, {3584 * K, 512 * K}},
         0,
         {{0, 2048 * K}, {3072 * K, 1064 * K}},
         false},
        {"large, cut by the size limit",
         4096 * K,
         {{0, 512 * K}, {512 * K, 512 * K}, {1024 * K, 512 * K}, {1536 * K, 512 * K}},
         1280 * K,
         {{0, 1024 * K}},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Install in(veskLooseFileStorageResidency);
        std::string content(c.fileSize, '\0');
        std::mt19937 rng(c.fileSize);
        // Random content, so the zeros read back from a hole in the file cannot pass for written
        // data. The seed is the file size, which makes each case repeatable.
        for (char& b : content) b = char(rng());
        veskLooseFile lf;
        lf.file.contentKey = fixtures::Md5(content.data(), content.size());
        lf.file.decodedSize = c.fileSize;
        lf.path = "Data/pieces.bin";
        lf.storageKey = veskLooseFileGenerateResidencyKey(lf.file.contentKey, lf.path);
        struct rlimit before {};
        // The limit holds for the whole process, so the old value is saved here and put back
        // before the results are checked.
        getrlimit(RLIMIT_FSIZE, &before);
        if (c.sizeLimit != 0) {
            // By default this signal ends the process, and the whole test run with it.
            std::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
            struct rlimit limit = before;
            // Only the soft limit is lowered. The hard limit stays as it was, so the process may
            // raise the soft one again without special rights.
            limit.rlim_cur = c.sizeLimit;
            ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &limit));
        }
        veskResult flushed = veskSuccess;
        {
            veskLooseFileHandle h;
            ASSERT_EQ(veskSuccess, in.storage.OpenFile(h, &lf, veskLooseFileHandleNone));
            // Writing stops at the first refused piece. A failure may also come to light only when
            // the writes are collected, so the expectation below rests on the result of Flush.
            for (const Piece& p : c.pieces)
                if (h.Get()->Write(content.data() + p.offset, p.offset, p.size) != veskSuccess) break;
            flushed = h.Get()->Flush();
        }
        if (c.sizeLimit != 0) {
            ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &before));
            std::signal(SIGXFSZ, SIG_DFL);
        }
        EXPECT_EQ(c.flushFails, flushed != veskSuccess);
        veskSpan spans[16];
        const uint32_t n = in.storage.GetResidentFileSpans(lf.storageKey, spans, 16, veskSpan{0, c.fileSize});
        // Keeps the vector in the next line from being built from beyond the array of 16.
        ASSERT_LE(n, 16u);
        EXPECT_EQ(c.resident, std::vector<veskSpan>(spans, spans + n));
        // Every recorded byte is the one meant for it.
        const fixtures::Bytes disk = in.Read(lf.path);
        for (const veskSpan& s : c.resident) {
            // Widened to 64 bits so that the sum cannot wrap. The check comes first because the
            // comparison would otherwise read past the loaded file.
            ASSERT_LE(uint64_t(s.offset) + s.size, disk.size());
            EXPECT_EQ(0, std::memcmp(disk.data() + s.offset, content.data() + s.offset, s.size)) << s.offset;
        }
    }
}

TEST(LooseFileHandle, TemporaryFilesReplaceTheTargetOnlyWhenComplete) {
    Install in(veskLooseFileStorageResidency);
    const fixtures::File& f = in.set.Get("plain_n");
    const veskLooseFile* lf = in.File(f, "Data/Shaders/a.bin");
    const std::string target = in.installDir + "/Data/Shaders/a.bin";
    char name[256];
    // The same name the handle will choose, since it depends only on the path and this process;
    // this lets the test look for the temporary file from outside.
    veskLooseFileGenerateTempName(name, sizeof name, lf->path);
    const std::string temp = in.installDir + "/" + name;
    ASSERT_EQ(veskSuccess, veskLooseFileCreateEmpty(in.installDir.c_str(), lf->path));
    {
        // Short: not moved, the old file stays; closing the pending handle removes the temporary file.
        veskLooseFileHandle h;
        ASSERT_EQ(veskSuccess, in.storage.OpenFile(h, lf, veskLooseFileHandleTemporary));
        // One byte less than the record's decoded size, which is enough for Finalize to refuse the
        // move.
        ASSERT_EQ(veskSuccess, h.Get()->Write(f.source.data(), 0, f.decodedSize - 1));
        EXPECT_EQ(veskUnknownFailure, h.Get()->Finalize(in.host, nullptr, nullptr));
        EXPECT_TRUE(ocFileExists(temp.c_str()));
        // Moving a handle empties the source and passes on the duty to remove the temporary file,
        // so it is the Close of the new owner that deletes it.
        veskLooseFileHandle moved(std::move(h));
        EXPECT_EQ(nullptr, h.Get());
        moved.Close();
        EXPECT_FALSE(ocFileExists(temp.c_str()));
        EXPECT_TRUE(fixtures::ReadFile(target).empty());
    }
    {
        // Complete: renamed over the old file (no delete callback), recorded resident.
        veskLooseFileHandle h;
        ASSERT_EQ(veskSuccess, in.storage.OpenFile(h, lf, veskLooseFileHandleTemporary));
        ASSERT_EQ(veskSuccess, h.Get()->Write(f.source.data(), 0, f.decodedSize));
        EXPECT_EQ(veskSuccess, h.Get()->Finalize(in.host, nullptr, nullptr));
        // Once the file has been moved into place there is no temporary file left to clean up, and
        // asking for it is an error.
        EXPECT_EQ(veskInvalidParameter, h.Get()->Cleanup());
        h.Close();
        EXPECT_FALSE(ocFileExists(temp.c_str()));
        EXPECT_EQ(f.source, fixtures::ReadFile(target));
        EXPECT_TRUE(in.storage.IsFileResident(lf->storageKey));
    }
    {
        // With a delete callback the host removes the old file first.
        int calls = 0;
        // Counts its calls through the context and returns true only if the old file was really
        // removed.
        auto del = [](void* c, veskInstance*, const char* path) {
            ++*static_cast<int*>(c);
            return unlink(path) == 0;
        };
        const std::string relative = "Data/Shaders/a.bin";
        const char* rel = relative.c_str();
        ocVector<ocString> names(g_veskTemporaryMemoryAllocator);
        ASSERT_EQ(veskSuccess, veskLooseFilePrepareTemporary(&rel, 1, names));
        // The temporary file is left empty on purpose. The target held the full source until now,
        // so finding it empty afterwards proves that it was replaced.
        ASSERT_EQ(veskSuccess, veskLooseFileCreateEmpty(in.installDir.c_str(), names[0].CStr()));
        EXPECT_EQ(veskSuccess,
                  veskLooseFileFinalizeTemporary(in.installDir.c_str(), &rel, names.Data(), 1, in.host, del, &calls));
        EXPECT_EQ(1, calls);
        EXPECT_TRUE(fixtures::ReadFile(target).empty());
    }
    // A stale record of a full file goes before it is rewritten; a bad stream leaves it cleared.
    ASSERT_EQ(veskSuccess, in.storage.ReserveFile(lf->storageKey, f.decodedSize, true));
    // Confirms that there is a full record to clear; without it the final check of this step could
    // pass for the wrong reason.
    ASSERT_TRUE(in.storage.IsFileResident(lf->storageKey));
    fixtures::Bytes bytes = f.encoded;
    bytes[3] ^= 1;
    std::mt19937 rng(1);
    Outcome o;
    in.Stream(lf, bytes, uint32_t(bytes.size()), rng, o);
    EXPECT_EQ(veskDataError, o.result);
    EXPECT_FALSE(in.storage.IsFileResident(lf->storageKey));
    // Temporary names left by a crash go; other files stay.
    ASSERT_EQ(veskSuccess, veskLooseFileCreateEmpty(in.installDir.c_str(), name));
    // Only the top folder is given, while the leftover lies in Data/Shaders, so the sweep has to
    // go down into subfolders.
    EXPECT_EQ(veskSuccess, veskLooseFilesRemoveTemporary(in.installDir.c_str()));
    EXPECT_FALSE(ocFileExists(temp.c_str()));
    EXPECT_TRUE(ocFileExists(target.c_str()));
}

TEST(LooseFile, TemporaryNamesResidencyKeysAndPathHashes) {
    const std::string pid = std::to_string(getpid());
    struct {
        const char* path;
        // The name is a dot, the base name, a zero, the process id and the ending, put in the same
        // folder as the target. A path ending in a slash has an empty base name, which is why two
        // dots come together in the last example.
        std::string temp;
    } names[] = {
        {"Data/Shaders/a.bin", "Data/Shaders/.a.bin.0." + pid + ".temp"},
        {"a.bin", ".a.bin.0." + pid + ".temp"},
        {"x/y/", "x/y/..0." + pid + ".temp"},
    };
    for (const auto& n : names) {
        char out[256];
        EXPECT_EQ(n.temp.size(), veskLooseFileGenerateTempName(out, sizeof out, n.path));
        EXPECT_EQ(n.temp, out);
        EXPECT_TRUE(veskLooseFileHasTempFilePattern(out));
        char tiny[8];
        // With too little room the return value is still the full length, so a caller can tell
        // that the name did not fit, and the buffer gets an empty string rather than a shortened
        // name.
        EXPECT_EQ(n.temp.size(), veskLooseFileGenerateTempName(tiny, sizeof tiny, n.path));
        EXPECT_STREQ("", tiny);
    }
    struct {
        const char* path;
        bool temp;
    } patterns[] = {{".a.bin.temp", false},      {"d/.a.bin.0.1.temp", true}, {"d/a.bin.0.1.temp", false},
                    {".a..temp", false},         {"d/.a.bin...temp", true},   {"d/.a.bin..temp", false},
                    {"d/.a.bin.x.1.temp", false}};
    // As the cases show, the base name must start with a dot and end in two fields followed by
    // .temp. The fields may be empty, as in .a.bin...temp, but letters are refused: in
    // .a.bin..temp the first field would be bin, and in .a.bin.x.1.temp it would be x.
    for (const auto& p : patterns) EXPECT_EQ(p.temp, veskLooseFileHasTempFilePattern(p.path)) << p.path;

    veskKey ckey{};
    // Gives the bytes 00, 11, 22 up to FF; the Python line below builds the same sixteen.
    for (int i = 0; i < 16; ++i) ckey.bytes[i] = uint8_t(i * 17);
    // Paths that differ only in letter case must share one record.
    EXPECT_EQ(veskLooseFileGenerateResidencyKey(ckey, "Data/A.BIN"),
              veskLooseFileGenerateResidencyKey(ckey, "data/a.bin"));
    std::string out;
    // An independent computation of the key: the MD5 of the sixteen key bytes followed by the
    // lower-case path. Needs python3 on the machine running the tests.
    FILE* py = popen("python3 -c \"import hashlib; print(hashlib.md5(bytes(i*17 for i in range(16)) + "
                     "b'data/a.bin').hexdigest())\"",
                     "r");
    ASSERT_NE(nullptr, py);
    char line[64] = {};
    if (fgets(line, sizeof line, py) != nullptr) out = line;
    pclose(py);
    // popen starts a shell, so a missing python3 does not give a null pipe; it shows up here as
    // empty output.
    ASSERT_GE(out.size(), 32u);
    // The first 32 characters are the hex digest; the newline that print adds is left out.
    EXPECT_EQ(out.substr(0, 32), veskLooseKeyText(veskLooseFileGenerateResidencyKey(ckey, "Data/A.BIN")).text);
    // Returns true for equal paths, the opposite sense to strcmp.
    EXPECT_TRUE(veskRelPathCmp("Data/A.BIN", "data/a.bin"));
    EXPECT_FALSE(veskRelPathCmp("Data/A.BIN", "data/a.bi"));
    EXPECT_EQ(veskRelPathHash("Data/A.BIN"), veskRelPathHash("data/a.bin"));
    // An empty path hashes to the FNV-1a start value, as no byte has been mixed in.
    EXPECT_EQ(0x811c9dc5u, veskRelPathHash(""));
    EXPECT_EQ(0xe40c292cu, veskRelPathHash("A"));  // FNV-1a of "a"
}

}  // namespace
