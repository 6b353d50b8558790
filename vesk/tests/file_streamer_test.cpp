// File streamers fed the fixture writer's files (tools/krne_fixtures) in random pieces: stored in a
// dynamic container that the independent python3 reader then checks, decoded into destinations,
// and with flipped bytes or cut streams.
#include "file_streamer/file_streamer.h"
#include <gtest/gtest.h>
#include "container/dynamic_container.h"

#include <oc/tochars.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/fixtures.h"
#include "support/part_store.h"
#include "support/qelt_fixtures.h"

namespace {

// Drives streamers through prepare, random-length OnData calls, Finish and a wait for the
// callback, then compares the reported result and bad spans with the destination buffer and with
// what the container holds. Store supplies the directory, I/O instance, threads and container
// behind the streamer services, and Outcome is the callback context that carries the result back
// to the test. An Outcome has to stay alive until its callback has run, because On writes through
// the raw context pointer. Its plain fields may be read only once Wait has seen the counter move.
// One test does the streaming in a forked child instead and inspects the directory after killing
// it.
struct Outcome {
    std::atomic<int> calls{0};
    veskResult result = veskUnknownFailure;
    std::vector<veskSpan> bad;
    unsigned badBytes = 0;
    static void On(void* context, veskResult r, ocSpan<const veskSpan> spans, unsigned badBytes) {
        auto* o = static_cast<Outcome*>(context);
        o->result = r;
        o->bad.assign(spans.begin(), spans.end());
        o->badBytes = badBytes;
        // The counter goes up last: the other fields are plain, and this atomic increment is what
        // makes them visible to a thread that has seen the new count in Wait.
        o->calls.fetch_add(1);
    }
    // Polls in 1 ms sleeps, 60000 times at most, so a lost callback fails the test after a minute
    // or more instead of hanging it. Requiring exactly 1 also rejects a second callback that has
    // already arrived.
    bool Wait() {
        for (int i = 0; i < 60000 && calls.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return calls.load() == 1;
    }
};

std::string Md5Hex(const fixtures::Bytes& b) {
    veskKey k = fixtures::Md5(b.data(), b.size());
    // 16 bytes give 32 hex digits, and the 33rd char holds the terminator.
    char t[33];
    ocToHexString(t, sizeof t, k.bytes, 16);
    return t;
}

// The directory is the first member, so it is destroyed last, after the container and the I/O
// instance that use it. The set is held by reference and shared between stores.
struct Store {
    qeltest::TempDir dir;
    aioInstance* aio = nullptr;
    parts::Store parts;
    const fixtures::Set& set = fixtures::Krne();
    Store() {
        aioResult r;
        aio = aioInstanceCreate(aioInstanceDesc{}, &r);
        parts.aio = aio;
        parts.keyGetterFunc = fixtures::KeyGetter;
        // The context travels as a non-const pointer, hence the cast on the shared constant set.
        parts.keyGetterContext = const_cast<fixtures::Set*>(&set);
        EXPECT_EQ(veskSuccess, parts.threads.Start(2));
        EXPECT_EQ(veskSuccess, parts.OpenContainer(dir.Path().c_str(), 3, 8, 0, 0, false, ~0ull, false));
    }
    ~Store() {
        // The container closes while the I/O instance still exists. The pointer in parts is
        // cleared before the instance is destroyed, since the destructor of parts runs after this
        // body and would otherwise hold a dangling pointer.
        parts.CloseContainer();
        parts.aio = nullptr;
        aioInstanceDestroy(aio);
    }
    // The content key is the MD5 of the decoded source, while the encoding key comes from the
    // fixture. espec may be null, for files that have none.
    veskFileInfo Info(const fixtures::File& f) const {
        veskFileInfo info{};
        info.contentKey = fixtures::Md5(f.source.data(), f.source.size());
        info.encodingKey = f.eKey;
        info.eKeySize = 16;
        info.decodedSize = f.decodedSize;
        info.encodedSize = uint32_t(f.encoded.size());
        info.espec = f.ESpecOrNull();
        return info;
    }
    // Streams bytes [0, end) of the file in random pieces.
    void Feed(veskFileStreamerBase* s, const fixtures::Bytes& bytes, uint32_t end, std::mt19937& rng) {
        uint32_t at = 0;
        while (at < end) {
            // About one piece in four may be as long as 70000 bytes and the others reach 3000 at
            // most, so a piece can end inside a header or block or run across several. The 1 +
            // keeps a piece from being empty, which also guarantees that the loop advances.
            uint32_t n = 1 + rng() % (rng() % 4 == 0 ? 70000 : 3000);
            // Trims the last piece: with 200 bytes left and n = 1500, only 200 are sent.
            if (n > end - at) n = end - at;
            s->OnData(bytes.data() + at, n);
            at += n;
        }
        s->Finish();
    }
};

const char* const kFiles[] = {"plain_n", "plain_z", "plain_e", "one_n", "one_z", "fill_z",
                              "mixed", "mixed_ich", "many_small", "encrypted_all"};

TEST(FileStreamer, FixtureFilesStoredAndDecoded) {
    std::mt19937 rng(47);
    for (bool withDestination : {false, true}) {
        SCOPED_TRACE(withDestination ? "with a destination" : "without a destination");
        Store s;
        std::map<std::string, std::string> expected;  // key hex -> md5 of the stored bytes
        for (const char* name : kFiles) {
            SCOPED_TRACE(name);
            const fixtures::File& f = s.set.Get(name);
            // The 8 extra bytes are a guard filled with 0xEE; the streamer is told only
            // decodedSize, so a write past the end shows up in the first guard byte checked below.
            std::vector<unsigned char> out(withDestination ? f.decodedSize + 8 : 0, 0xEE);
            Outcome o;
            veskFileStreamerStorage storage;
            ASSERT_EQ(veskSuccess, storage.PrepareForContainerFile(
                                       s.parts.StreamerServices(), s.Info(f), veskSpan{0, uint32_t(f.encoded.size())},
                                       &Outcome::On, nullptr, withDestination ? out.data() : nullptr,
                                       withDestination ? f.decodedSize : 0, 0, nullptr, &o, nullptr));
            s.Feed(storage.Get(), f.encoded, uint32_t(f.encoded.size()), rng);
            ASSERT_TRUE(o.Wait());
            EXPECT_EQ(veskSuccess, o.result);
            EXPECT_TRUE(o.bad.empty());
            EXPECT_TRUE(s.parts.container->IsFileResident(f.eKey));
            if (withDestination) {
                EXPECT_EQ(0, std::memcmp(out.data(), f.source.data(), f.decodedSize));
                EXPECT_EQ(0xEE, out[f.decodedSize]);
            }
            char hex[33];
            ocToHexString(hex, sizeof hex, f.eKey.bytes, 16);
            expected[hex] = Md5Hex(f.encoded);
        }
        // Closed before the reader starts, because that is a separate process which sees only what
        // is on disk. The destructor of Store calls CloseContainer once more.
        s.parts.CloseContainer();
        std::string out;
        ASSERT_TRUE(qeltest::RunPython("dynamic_container.py", "read " + s.dir.Path() + "/data", out));
        std::map<std::string, std::string> found;
        // Each line is taken as 32 hex digits of the key, one separator, then the MD5 from column
        // 33 on. A line shorter than 33 characters makes substr throw.
        for (const std::string& line : qeltest::SplitLines(out)) found[line.substr(0, 32)] = line.substr(33);
        // Comparing whole maps catches a file the container should not hold as well as a missing
        // or altered one.
        EXPECT_EQ(expected, found);
    }
}

// Encoded offset and size of block k.
veskSpan BlockSpan(const fixtures::File& f, uint32_t k) {
    veskResult r;
    unsigned hs = 0;
    veskEncodingHeader* h =
        veskEncodingHeaderCreate(f.eKey, 16, f.encoded.data(), uint32_t(f.encoded.size()), true, hs, &r);
    uint32_t offset = h->HeaderSize();
    for (uint32_t i = 0; i < k; ++i) offset += h->blocks[i].encodedSize;
    // Copied out before the header, which owns the block table, is destroyed.
    const veskSpan s{offset, h->blocks[k].encodedSize};
    veskEncodingHeaderDestroy(h);
    return s;
}

TEST(FileStreamer, AFlippedByteCostsOnlyItsBlock) {
    std::mt19937 rng(3);
    for (bool withDestination : {false, true}) {
        Store s;
        const fixtures::File& f = s.set.Get("many_small");
        const veskSpan bad = BlockSpan(f, 40);
        fixtures::Bytes flipped = f.encoded;
        // Byte 7 of block 40 lies behind the header and inside the block, so the header still
        // passes its check and only this block can fail.
        flipped[bad.offset + 7] ^= 0x10;
        std::vector<unsigned char> out(f.decodedSize);
        Outcome o;
        veskFileStreamerStorage storage;
        ASSERT_EQ(veskSuccess, storage.PrepareForContainerFile(
                                   s.parts.StreamerServices(), s.Info(f), veskSpan{0, uint32_t(f.encoded.size())},
                                   &Outcome::On, nullptr, withDestination ? out.data() : nullptr,
                                   withDestination ? f.decodedSize : 0, 0, nullptr, &o, nullptr));
        s.Feed(storage.Get(), flipped, uint32_t(flipped.size()), rng);
        ASSERT_TRUE(o.Wait());
        EXPECT_EQ(veskDataError, o.result);
        ASSERT_EQ(1u, o.bad.size());
        EXPECT_EQ(bad, o.bad[0]);
        EXPECT_EQ(bad.size, o.badBytes);
        veskSpan missing[4];
        // There is room for four spans, so any further hole would raise the count above 1 instead
        // of going unseen.
        ASSERT_EQ(1u, s.parts.container->GetNonResidentFileSpans(f.eKey, missing, 4,
                                                                 veskSpan{0, uint32_t(f.encoded.size())}));
        EXPECT_EQ(bad, missing[0]);
        if (withDestination) {
            // Blocks decode to 100 bytes each, so block 40 covers decoded bytes 4000 to 4099.
            // Everything before and after it must match, while the contents of the gap itself are
            // left unchecked.
            EXPECT_EQ(0, std::memcmp(out.data(), f.source.data(), 40 * 100));
            EXPECT_EQ(0, std::memcmp(out.data() + 4100, f.source.data() + 4100, f.decodedSize - 4100));
        }
    }
}

TEST(FileStreamer, CutStreamsAndFullFilesThatFailTheirCheck) {
    std::mt19937 rng(5);
    Store s;
    {
        // A block file cut short: 14 and the missing tail.
        const fixtures::File& f = s.set.Get("many_small");
        Outcome o;
        veskFileStreamerStorage storage;
        ASSERT_EQ(veskSuccess, storage.PrepareForContainerFile(s.parts.StreamerServices(), s.Info(f),
                                                               veskSpan{0, uint32_t(f.encoded.size())}, &Outcome::On,
                                                               nullptr, nullptr, 0, 0, nullptr, &o, nullptr));
        const veskSpan cutAt = BlockSpan(f, 60);
        // Ends the stream 10 bytes into block 60. That block is incomplete, so the bad span begins
        // at its first byte and not at the cut, while blocks 0 to 59 stay resident.
        s.Feed(storage.Get(), f.encoded, cutAt.offset + 10, rng);
        ASSERT_TRUE(o.Wait());
        EXPECT_EQ(veskTruncated, o.result);
        ASSERT_EQ(1u, o.bad.size());
        EXPECT_EQ((veskSpan{cutAt.offset, uint32_t(f.encoded.size()) - cutAt.offset}), o.bad[0]);
        EXPECT_TRUE(s.parts.container->IsFileSpanResident(f.eKey, veskSpan{0, cutAt.offset}));
    }
    for (const char* name : {"plain_z", "plain_n"}) {
        SCOPED_TRACE(name);
        const fixtures::File& f = s.set.Get(name);
        // Both faults stream the same file into the same container. The second run can start over
        // because the first has left nothing resident.
        for (int fault = 0; fault < 2; ++fault) {
            // Full files: a short stream or a flipped byte leaves nothing of the file resident.
            fixtures::Bytes bytes = f.encoded;
            uint32_t end = uint32_t(bytes.size());
            // Fault 0 drops the last 5 bytes and expects veskTruncated; fault 1 keeps the length
            // but flips a bit in the middle and expects veskDataError.
            if (fault == 0)
                end -= 5;
            else
                bytes[bytes.size() / 2] ^= 1;
            Outcome o;
            veskFileStreamerStorage storage;
            ASSERT_EQ(veskSuccess, storage.PrepareForContainerFile(
                                       s.parts.StreamerServices(), s.Info(f), veskSpan{0, uint32_t(f.encoded.size())},
                                       &Outcome::On, nullptr, nullptr, 0, 0, nullptr, &o, nullptr));
            s.Feed(storage.Get(), bytes, end, rng);
            ASSERT_TRUE(o.Wait());
            EXPECT_EQ(fault == 0 ? veskTruncated : veskDataError, o.result);
            ASSERT_EQ(1u, o.bad.size());
            EXPECT_EQ((veskSpan{0, uint32_t(f.encoded.size())}), o.bad[0]);
            // Even the first byte must be absent, although it arrived intact: with one check over
            // the whole file, no part can be kept on its own.
            EXPECT_FALSE(s.parts.container->IsFileSpanResident(f.eKey, veskSpan{0, 1}));
            veskSpan resident[2];
            EXPECT_EQ(0u, s.parts.container->GetResidentFileSpans(f.eKey, resident, 2,
                                                                  veskSpan{0, uint32_t(f.encoded.size())}));
        }
    }
    {
        // A destination smaller than the range it would receive.
        const fixtures::File& f = s.set.Get("fill_z");
        std::vector<unsigned char> small(100);
        veskFileStreamerStorage storage;
        Outcome o;
        // The decoded range of the whole file is far larger than the 100 bytes offered, so
        // preparing fails before any data is accepted.
        EXPECT_EQ(veskInvalidParameter,
                  storage.PrepareForContainerFile(s.parts.StreamerServices(), s.Info(f),
                                                  veskSpan{0, uint32_t(f.encoded.size())}, &Outcome::On, nullptr,
                                                  small.data(), 100, 0, nullptr, &o, nullptr));
        veskFileInfo bad = s.Info(f);
        // An encoding spec that does not parse is refused at the same stage. Only this copy of the
        // info changes.
        bad.espec = "q";
        EXPECT_EQ(veskInvalidParameter,
                  storage.PrepareForContainerFile(s.parts.StreamerServices(), bad, veskSpan{0, 10}, &Outcome::On,
                                                  nullptr, nullptr, 0, 0, nullptr, &o, nullptr));
        // A span that does not start at 0 needs the header from the caller, as the stream itself
        // will not contain it. None is given here.
        EXPECT_EQ(veskInvalidParameter,
                  storage.PrepareForContainerFile(s.parts.StreamerServices(), s.Info(f), veskSpan{36, 10}, &Outcome::On,
                                                  nullptr, nullptr, 0, 0, nullptr, &o, nullptr));
    }
}

TEST(FileStreamer, BadHeadersUnverifiedStreamsAndSpans) {
    std::mt19937 rng(11);
    Store s;
    const fixtures::File& f = s.set.Get("many_small");
    const uint32_t size = uint32_t(f.encoded.size());
    {
        // A header that fails its check: the rest is ignored, 8, the whole span bad, nothing stored.
        fixtures::Bytes bytes = f.encoded;
        // Byte 20 lies within the header, so the damage is found before any block can be located.
        bytes[20] ^= 1;
        Outcome o;
        veskFileStreamerStorage storage;
        ASSERT_EQ(veskSuccess,
                  storage.PrepareForContainerFile(s.parts.StreamerServices(), s.Info(f), veskSpan{0, size},
                                                  &Outcome::On, nullptr, nullptr, 0, 0, nullptr, &o, nullptr));
        s.Feed(storage.Get(), bytes, size, rng);
        ASSERT_TRUE(o.Wait());
        EXPECT_EQ(veskDataError, o.result);
        ASSERT_EQ(1u, o.bad.size());
        EXPECT_EQ((veskSpan{0, size}), o.bad[0]);
        // The ignored bytes still count: the offset reaches the end of the span, and the result is
        // a data error rather than a truncation.
        EXPECT_EQ(size, storage.Get()->GetOffset());
        veskSpan resident[2];
        EXPECT_EQ(0u, s.parts.container->GetResidentFileSpans(f.eKey, resident, 2, veskSpan{0, size}));
    }
    {
        // No verification and no destination: written as it comes, finished as a full file.
        fixtures::Bytes bytes = f.encoded;
        // The same flip as in the block above, this time with checks switched off, so the damaged
        // file is accepted and becomes fully resident.
        bytes[20] ^= 1;
        Outcome o;
        veskFileStreamerStorage storage;
        ASSERT_EQ(veskSuccess, storage.PrepareForContainerFile(
                                   s.parts.StreamerServices(), s.Info(f), veskSpan{0, size}, &Outcome::On, nullptr,
                                   nullptr, 0, veskContainerFileStreamerNoVerify, nullptr, &o, nullptr));
        s.Feed(storage.Get(), bytes, size, rng);
        ASSERT_TRUE(o.Wait());
        EXPECT_EQ(veskSuccess, o.result);
        EXPECT_TRUE(s.parts.container->IsFileResident(f.eKey));
        // Removes the damaged file so that the residency check on the span below can pass only
        // through what that stream stores.
        ASSERT_EQ(veskSuccess, s.parts.container->RemoveFile(f.eKey));
    }
    {
        // A span of blocks 10 to 19 with the header given, decoded into its raw range.
        veskResult r;
        unsigned hs = 0;
        veskEncodingHeader* h = veskEncodingHeaderCreate(f.eKey, 16, f.encoded.data(), size, true, hs, &r);
        ASSERT_NE(nullptr, h);
        const veskSpan first = BlockSpan(f, 10), last = BlockSpan(f, 19);
        // Runs from the start of block 10 to the end of block 19. These ten blocks of 100 decoded
        // bytes fill out exactly, with source bytes 1000 to 1999.
        const veskSpan span{first.offset, last.offset + last.size - first.offset};
        std::vector<unsigned char> out(1000);
        Outcome o;
        veskFileStreamerStorage storage;
        ASSERT_EQ(veskSuccess,
                  storage.PrepareForContainerFile(s.parts.StreamerServices(), s.Info(f), span, &Outcome::On, h,
                                                  out.data(), 1000, 0, nullptr, &o, nullptr));
        // The offset is counted in the encoded file, so it equals the span's start before any data
        // has come.
        EXPECT_EQ(span.offset, storage.Get()->GetOffset());
        fixtures::Bytes part(f.encoded.begin() + span.offset, f.encoded.begin() + span.offset + span.size);
        s.Feed(storage.Get(), part, span.size, rng);
        ASSERT_TRUE(o.Wait());
        EXPECT_EQ(veskSuccess, o.result);
        // The destination receives the range from its own first byte: out[0] is source byte 1000.
        EXPECT_EQ(0, std::memcmp(out.data(), f.source.data() + 1000, 1000));
        EXPECT_TRUE(s.parts.container->IsFileSpanResident(f.eKey, span));
        EXPECT_EQ(h, storage.Get()->ReleaseEHeader());  // given, never owned
        // Ends the finished streamer before the same storage is prepared again.
        storage.Cleanup();
        // Off a block boundary or without a header the span is refused.
        EXPECT_EQ(veskInvalidParameter,
                  storage.PrepareForContainerFile(s.parts.StreamerServices(), s.Info(f), veskSpan{span.offset + 1, 10},
                                                  &Outcome::On, h, nullptr, 0, 0, nullptr, &o, nullptr));
        EXPECT_EQ(veskInvalidParameter,
                  storage.PrepareForContainerFile(s.parts.StreamerServices(), s.Info(f), span, &Outcome::On, nullptr,
                                                  nullptr, 0, 0, nullptr, &o, nullptr));
        // The header is still the test's to destroy, and it goes only after the storage that was
        // given it has been cleaned up.
        storage.Cleanup();
        veskEncodingHeaderDestroy(h);
    }
    {
        // A parsed header goes to whoever asks for it.
        Outcome o;
        veskFileStreamerStorage storage;
        ASSERT_EQ(veskSuccess,
                  storage.PrepareForContainerFile(s.parts.StreamerServices(), s.Info(f), veskSpan{0, size},
                                                  &Outcome::On, nullptr, nullptr, 0, 0, nullptr, &o, nullptr));
        s.Feed(storage.Get(), f.encoded, size, rng);
        ASSERT_TRUE(o.Wait());
        EXPECT_EQ(uint32_t(f.headerSize), storage.Get()->GetEHeaderSize());
        // Releasing hands ownership to the caller. Cleanup must then leave the header alone, or
        // the destroy call below would free it a second time.
        const veskEncodingHeader* kept = storage.Get()->ReleaseEHeader();
        ASSERT_NE(nullptr, kept);
        EXPECT_EQ(90u, kept->blockCount);
        storage.Cleanup();
        veskEncodingHeaderDestroy(kept);
    }
}

// A child streams full files into a shared dynamic container over and over and is killed at random
// moments; afterwards every file is either resident with its MD5 or not resident at all.
TEST(FileStreamer, AKilledStreamNeverLeavesUnverifiedBytesResident) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_UNDEFINED__)
    constexpr int kRounds = 6;
#else
    constexpr int kRounds = 20;
#endif
    // The fixtures are loaded before the fork, so the child finds them in its copy of the memory.
    const fixtures::Set& set = fixtures::Krne();
    std::vector<const fixtures::File*> files;
    for (const char* name : {"plain_n", "plain_z", "plain_e"}) files.push_back(&set.Get(name));
    // One directory serves all rounds, so each child opens the container as the previous kill left
    // it.
    qeltest::TempDir dir;
    std::mt19937 rng(17);
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        int ready[2];
        ASSERT_EQ(0, pipe(ready));
        // A fork copies only the calling thread. The child therefore starts its own I/O instance
        // and worker threads, and the parent creates its checking Store only after the kill, so
        // none is alive at the next fork.
        const pid_t pid = fork();
        if (pid == 0) {
            close(ready[0]);
            aioResult ar;
            aioInstance* aio = aioInstanceCreate(aioInstanceDesc{}, &ar);
            parts::Store store;
            store.aio = aio;
            // _exit leaves without running the exit handlers or flushing the stdio buffers that
            // were copied from the parent, and without returning into the test runner.
            if (store.threads.Start(1) != veskSuccess) _exit(2);
            if (store.OpenContainer(dir.Path().c_str(), 0, 8, 0, 0, false, ~0ull, false) != veskSuccess) _exit(3);
            (void)!write(ready[1], "r", 1);
            // Seeding with the round number repeats the piece sizes from run to run, but the point
            // at which the kill lands still varies.
            std::mt19937 local(round);
            // The loop has no end condition; the child runs until it is killed or one of its steps
            // fails.
            for (uint32_t i = 0;; ++i) {
                const fixtures::File& f = *files[i % files.size()];
                // Removing the file first makes each pass store it afresh, including whatever an
                // earlier round left behind. The result is ignored because the file may not be
                // there.
                store.container->RemoveFile(f.eKey);
                veskFileInfo info{};
                info.encodingKey = f.eKey;
                info.eKeySize = 16;
                info.decodedSize = f.decodedSize;
                info.encodedSize = uint32_t(f.encoded.size());
                info.espec = f.ESpecOrNull();
                Outcome o;
                veskFileStreamerStorage storage;
                if (storage.PrepareForContainerFile(store.StreamerServices(), info, veskSpan{0, info.encodedSize},
                                                    &Outcome::On, nullptr, nullptr, 0, 0, nullptr, &o,
                                                    nullptr) != veskSuccess)
                    _exit(4);
                for (uint32_t at = 0; at < info.encodedSize;) {
                    // Pieces of 1 to 500 bytes spread each file over many calls, which gives the
                    // kill more places to land in the middle of one.
                    const uint32_t n = std::min<uint32_t>(1 + local() % 500, info.encodedSize - at);
                    storage.Get()->OnData(f.encoded.data() + at, n);
                    at += n;
                }
                storage.Get()->Finish();
                // The callback must have run before this iteration ends, because its context is
                // the local Outcome.
                if (!o.Wait()) _exit(5);
            }
        }
        ASSERT_GT(pid, 0);
        close(ready[1]);
        struct pollfd p {ready[0], POLLIN, 0};
        const bool started = poll(&p, 1, 120000) == 1;
        close(ready[0]);
        // A delay of 0 to 39999 microseconds moves the kill between the first file and later
        // passes.
        if (started) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 40000));
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        // Asserted only after the kill and waitpid, so a failed start does not leave a child
        // running.
        ASSERT_TRUE(started);
        Store check;  // parts and aio of its own for the check
        // Opens the child's directory, not the one of check, and borrows the threads, metrics and
        // I/O instance of check. Being declared later, it is destroyed before them.
        veskDynamicContainer c(check.parts.threads.ContainerServices(), *check.parts.metrics);
        veskDynamicContainerParams params{};
        params.openMode = veskDynamicContainerOpenOrCreate;
        // A named string, since params keeps only a pointer to its characters.
        const std::string data = dir.Path() + "/data";
        params.storageDirectory = data.c_str();
        params.aio = check.aio;
        params.maxOpenArchives = 8;
        ASSERT_EQ(veskSuccess, c.Initialize(params));
        for (const fixtures::File* f : files) {
            const uint32_t size = uint32_t(f->encoded.size());
            // Two slots are enough to tell a single run from a file split by a hole.
            veskSpan spans[2];
            const uint32_t runs = c.GetResidentFileSpans(f->eKey, spans, 2, veskSpan{0, size});
            // Absent is a valid outcome, for example after a kill between RemoveFile and the end
            // of the next stream. A partly resident file is not.
            if (runs == 0) continue;
            ASSERT_EQ(1u, runs) << f->name;
            ASSERT_EQ((veskSpan{0, size}), spans[0]) << f->name;
            std::vector<unsigned char> stored(size);
            ASSERT_EQ(veskSuccess, c.ReadFile(f->eKey, stored.data(), 0, size));
            // For these full files the encoding key is the MD5 of the stored bytes, so hashing
            // what was read proves the contents without the fixture's copy.
            EXPECT_EQ(f->eKey, fixtures::Md5(stored.data(), size)) << f->name;
        }
    }
}

// Clients whose version enables the framed full-file form: the frame and codec byte are stored but not
// decoded; the current form is unchanged for later versions.
TEST(FileStreamer, FramedFullFilesForOlderClients) {
    std::mt19937 rng(21);
    struct Case {
        const char* name;
        const char* espec;
        veskSemanticVersion client;
    } cases[] = {
        {"v2_n", "n", {2, 5, 0}},
        {"v2_z", "z", {2, 5, 0}},
        {"plain_n", nullptr, {3, 0, 0}},
        {"plain_z", nullptr, {3, 1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Store s;
        // Set before StreamerServices is called, so that the services are requested with this
        // client version in place.
        s.parts.clientVersion = c.client;
        const fixtures::File& f = s.set.Get(c.name);
        veskFileInfo info = s.Info(f);
        // The v2 cases name their encoding here; the others keep the fixture's own spec.
        if (c.espec != nullptr) info.espec = c.espec;
        std::vector<unsigned char> out(f.decodedSize + 8, 0xEE);
        Outcome o;
        veskFileStreamerStorage storage;
        ASSERT_EQ(veskSuccess, storage.PrepareForContainerFile(s.parts.StreamerServices(), info,
                                                               veskSpan{0, info.encodedSize}, &Outcome::On, nullptr,
                                                               out.data(), f.decodedSize, 0, nullptr, &o, nullptr));
        s.Feed(storage.Get(), f.encoded, info.encodedSize, rng);
        ASSERT_TRUE(o.Wait());
        EXPECT_EQ(veskSuccess, o.result);
        EXPECT_EQ(0, std::memcmp(out.data(), f.source.data(), f.decodedSize));
        EXPECT_EQ(0xEE, out[f.decodedSize]);
        EXPECT_TRUE(s.parts.container->IsFileResident(f.eKey));
        std::vector<unsigned char> stored(info.encodedSize);
        ASSERT_EQ(veskSuccess, s.parts.container->ReadFile(f.eKey, stored.data(), 0, info.encodedSize));
        // The container must return exactly the bytes that were streamed, frame included, while
        // the destination above holds only the decoded source.
        EXPECT_EQ(f.encoded, stored);
    }
}

TEST(FileStreamer, MemoryStreamer) {
    Store s;
    const fixtures::File& f = s.set.Get("plain_n");
    // The key covers the bytes as streamed, which are also what must end up in out, since a memory
    // file is not decoded.
    const veskKey md5 = fixtures::Md5(f.encoded.data(), f.encoded.size());
    std::mt19937 rng(9);
    for (int variant = 0; variant < 3; ++variant) {
        // Sized exactly to the file, so the 100 surplus bytes of variant 1 have no room and must
        // be dropped.
        std::vector<unsigned char> out(f.encoded.size());
        fixtures::Bytes bytes = f.encoded;
        if (variant == 1) bytes.insert(bytes.end(), 100, 0x7F);  // more than expected: dropped
        if (variant == 2) bytes[3] ^= 1;
        Outcome o;
        veskFileStreamerStorage storage;
        ASSERT_EQ(veskSuccess, storage.PrepareForMemoryFile(s.parts.StreamerServices(), md5, uint32_t(out.size()),
                                                            out.data(), &Outcome::On, nullptr, &o));
        s.Feed(storage.Get(), bytes, uint32_t(bytes.size()), rng);
        ASSERT_TRUE(o.Wait());
        if (variant < 2) {
            EXPECT_EQ(veskSuccess, o.result);
            EXPECT_TRUE(o.bad.empty());
            EXPECT_EQ(f.encoded, fixtures::Bytes(out.begin(), out.end()));
        } else {
            EXPECT_EQ(veskDataError, o.result);
            ASSERT_EQ(1u, o.bad.size());
            // One MD5 covers the whole file, so a single flipped bit marks all of it bad; there
            // are no blocks to narrow it down.
            EXPECT_EQ((veskSpan{0, uint32_t(out.size())}), o.bad[0]);
            EXPECT_EQ(uint32_t(out.size()), o.badBytes);
        }
    }
    veskFileStreamerStorage storage;
    // A zero size and a null destination are refused on preparing. The context is null too, and On
    // writes through it unconditionally, so a callback here would crash the test.
    EXPECT_EQ(veskInvalidParameter, storage.PrepareForMemoryFile(s.parts.StreamerServices(), md5, 0, nullptr,
                                                                 &Outcome::On, nullptr, nullptr));
}

}  // namespace
