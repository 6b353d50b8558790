// The re-encode patch operation on a real storage folder: bases written under one e-spec by the
// independent writer (tools/krne_fixtures), targets under another, streamed within a budget; the
// result must equal the writer's target bytes, and a failure or a cancel leaves no target.
#include "async_state/reencode_patch.h"
#include <gtest/gtest.h>
#include <support/sample_build.h>
#include <testlog.h>
#include "async_state/async_state.h"
#include "async_state/async_util.h"
#include "container/container.h"
#include "file_streamer/read_queue.h"
#include "instance/instance.h"

#include <aio/aio.h>
#include <vesk/instance_params.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

namespace fs = std::filesystem;

// gtest looks this overload up through the argument's type, so it stands in the global namespace
// beside veskResult and not in the unnamed one below. Failed expectations then print the number
// and the name of a result.
void PrintTo(veskResult r, std::ostream* os) { *os << unsigned(r) << " (" << veskResultToString(r) << ")"; }

namespace {

using samplebuild::ReadAll;
using samplebuild::KeyOf;

// The writer's key for id a1a2a3a4a5a6a7a8.
bool Keys(void*, const veskEncryptionKeyId& id, veskEncryptionKey& key) {
    static const unsigned char ka[8] = {0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8};
    // Any other id is refused, so an e-spec that names a different key cannot be decrypted here.
    if (std::memcmp(id.bytes, ka, 8) != 0) return false;
    // The key is the byte sequence 0 to 15, and it has to stay equal to what the Python writer
    // uses, or the encrypted rows no longer decode.
    for (int i = 0; i < 16; ++i) key.bytes[i] = uint8_t(i);
    return true;
}

// Empty bytes mean that the writer failed, which is why the first test asserts on them before
// using the key.
struct Encoded {
    std::string bytes;
    veskKey key;
};

// Each test gets its own temporary folder, aio instance and container. Helpers build a base and a
// target with the Python writer, store the base, run one patch to its end and read the stored
// target back.
struct ReEncode : ::testing::Test {
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/reencodeXXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        aioInstanceDesc desc;
        desc.useOsCache = true;
        aioResult ar;
        aio = aioInstanceCreate(desc, &ar);
        instance = std::make_unique<veskInstance>();
        // The instance gets a plain pointer to the aio instance; the fixture stays responsible for
        // destroying it in TearDown.
        instance->aio = aio;
        instance->storagePath.Assign(dir.c_str(), uint32_t(dir.size()));
        instance->keyGetterFunc = &Keys;
        instance->keyGetterContext = nullptr;
        veskInstanceInitializeTaskScheduler(instance.get(), 2, ~0ull, ocThreadPriorityNormal);
        ASSERT_EQ(veskSuccess,
                  veskInstanceInitializeContainerDynamic(*instance, dir.c_str(), 0, 8, 0, 0, false, 0, false));
        instance->readQueue->Initialize(16);
        // Log lines from the set-up are dropped, so a later testlog::Contains can match only what
        // the test itself caused.
        testlog::Clear();
    }
    void TearDown() override {
        // The instance goes first because it uses both the aio instance and the files in the
        // folder. Destroying either of those before it would pull them from under a live
        // container.
        instance.reset();
        aioInstanceDestroy(aio);
        fs::remove_all(dir);
    }
    // Writes the content to a file, lets the Python tool encode it under the e-spec, then takes
    // the key from the tool's standard output and the bytes from its output file. Both file names
    // are reused, so the bytes are read into memory before the next call overwrites them.
    Encoded Encode(const std::string& espec, const std::string& content) {
        const std::string src = dir + "/src", dst = dir + "/dst";
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before the tool opens it.
        std::ofstream(src, std::ios::binary).write(content.data(), std::streamsize(content.size()));
        // The single quotes keep the shell from expanding the braces and asterisks of an e-spec
        // such as b:{16K*=z}.
        const std::string cmd = "/usr/bin/python3 " PARLON_SOURCE_DIR "/tools/krne_fixtures/krne_fixtures.py encode '" +
                                espec + "' 0 " + src + " " + dst;
        Encoded e;
        FILE* p = popen(cmd.c_str(), "r");
        // Room for the 63 characters that the scan format allows and the terminating null.
        char hex[64] = {};
        if (p == nullptr || std::fscanf(p, "%63s", hex) != 1) return e;
        // Waits for the tool to exit, so its output file is complete when it is read on the next
        // line.
        pclose(p);
        e.bytes = ReadAll(dst);
        e.key = KeyOf(hex);
        return e;
    }
    // The same size and seed give the same bytes on each run. With 4096-byte stretches, index 4095
    // falls in stretch 0 and gets 'a' + 4095 % 23 = 'b', while index 4096 opens stretch 1 and
    // takes a random byte.
    static std::string Content(size_t size, unsigned seed) {
        std::mt19937 rng(seed);
        std::string s(size, '\0');
        // Compressible runs between random stretches.
        for (size_t i = 0; i < size; ++i) s[i] = (i / 4096) % 2 ? char(rng()) : char('a' + (i % 23));
        return s;
    }
    struct Run {
        // Starts as a failure, so a run whose result was never filled in cannot pass for a
        // success.
        veskResult result = veskUnknownFailure;
        uint32_t reserved = 0;
        uint64_t lastDone = 0, lastTotal = 0;
    };
    // Keeps just the latest report; after a finished patch that is the final one, which the first
    // test compares with the encoded target size.
    static void Progress(void* context, uint64_t done, uint64_t total) {
        auto* r = static_cast<Run*>(context);
        r->lastDone = done;
        r->lastTotal = total;
    }
    // Runs one patch from start to result. The operation gets pointers to the local run, both as
    // the progress context and as the place for the reserved size.
    Run Patch(const veskFileInfo& target, const veskFileReEncodePatchRecord& record, uint32_t budget,
              bool cancelAtOnce = false) {
        Run run;
        veskAsyncOp op;
        {
            auto state = instance->async->Start<veskAsyncFileReEncodePatchState>(nullptr, nullptr);
            // The handle is copied while the state is in scope, since the wait below needs only
            // the handle.
            op = state->m_op;
            state->StartReEncodePatch(target, record, 1, &Progress, &run, budget, &run.reserved, nullptr);
            if (cancelAtOnce) state->RequestCancel();
        }
        // The result must be collected before run is returned: until the operation has ended, it
        // may still write through the pointers it was given.
        run.result = veskAsyncOpGetResult(instance.get(), op, nullptr);
        return run;
    }
    std::string Stored(const veskKey& key, uint32_t size) {
        std::string out(size, '\0');
        // A failed read gives an empty string, which can never equal a real target and so fails
        // the comparison in the caller.
        if (instance->container->ReadFile(key, out.data(), 0, size) != veskSuccess) return "";
        return out;
    }
    void StoreBase(const Encoded& base) {
        // A failed ASSERT leaves just this helper; gtest records the failure and the calling test
        // runs on.
        ASSERT_EQ(veskSuccess, instance->container->ReserveAndWriteFile(base.key, base.bytes.data(),
                                                                        uint32_t(base.bytes.size())));
    }
    static veskFileInfo Target(const Encoded& t, const std::string& content, const std::string& espec) {
        veskFileInfo info{};
        info.encodingKey = t.key;
        info.encodedSize = uint32_t(t.bytes.size());
        info.decodedSize = uint32_t(content.size());
        // The pointer belongs to the caller's string, so callers keep that string alive until the
        // patch has finished.
        info.espec = espec.c_str();
        info.eKeySize = 16;
        return info;
    }
    static veskFileReEncodePatchRecord Record(const Encoded& base, const std::string& content,
                                              const std::string& espec) {
        veskFileReEncodePatchRecord r{};
        r.sourceKey = base.key;
        // This is the decoded size of the base, not its encoded size: 3 MiB of content gives
        // 3145728 here however well the base compresses.
        r.sourceSize = uint32_t(content.size());
        r.espec = espec.c_str();
        return r;
    }

    std::string dir;
    aioInstance* aio = nullptr;
    std::unique_ptr<veskInstance> instance;
};

// For each row the same content is encoded twice by the writer. The patch gets only the stored
// base and must arrive at the writer's second encoding byte for byte, whatever the budget.
TEST_F(ReEncode, TargetsUnderAnotherESpecEqualTheWritersBytes) {
    struct Row {
        const char* base;
        const char* target;
        size_t size;
        uint32_t budget;
    };
    const char* enc = "b:{16K*=e:{a1a2a3a4a5a6a7a8,1122334455667788,z}}";
    const Row rows[] = {
        {"b:256K*=z", "b:1M*=z", 3 << 20, 0xFFFFFFFFu},  // block sizes, the whole budget
        {"b:256K*=z", "b:1M*=z", 3 << 20, 300000},       // a third each, many passes
        {"b:{64K*=z:1}", "b:{64K*=z:9}", 700000, 0xFFFFFFFFu},  // level only
        {enc, "b:{16K*=z}", 300000, 0xFFFFFFFFu},                // encryption removed: decrypted as stored
        {enc, "b:{16K*=z}", 300000, 50000},
        {"b:{16K*=z}", "z", 200000, 0xFFFFFFFFu},  // a target without header: its key covers every byte
        {"z", "b:{32K*=n}", 200000, 90000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.base) + " -> " + row.target + " budget " + std::to_string(row.budget));
        // The size doubles as the seed, so rows of equal size share their content. The two
        // encrypted rows therefore differ in nothing but the budget.
        const std::string content = Content(row.size, unsigned(row.size));
        const Encoded base = Encode(row.base, content), target = Encode(row.target, content);
        ASSERT_FALSE(base.bytes.empty());
        ASSERT_FALSE(target.bytes.empty());
        StoreBase(base);
        const std::string espec = row.target, baseESpec = row.base;
        const Run run = Patch(Target(target, content, espec), Record(base, content, baseESpec), row.budget);
        ASSERT_EQ(veskSuccess, run.result);
        EXPECT_TRUE(instance->container->IsFileResident(target.key));
        // Compared inside EXPECT_TRUE, because EXPECT_EQ would print megabytes of binary data on a
        // mismatch.
        EXPECT_TRUE(Stored(target.key, uint32_t(target.bytes.size())) == target.bytes);
        // Progress is counted in encoded target bytes, so the last report must have reached the
        // full target size.
        EXPECT_EQ(target.bytes.size(), run.lastDone);
        EXPECT_EQ(target.bytes.size(), run.lastTotal);
        // The reservation: the budget (at most 100 MiB), or what every buffer at full size needs.
        const uint64_t s = base.bytes.size(), d = content.size(), t = target.bytes.size();
        // A header starts with KRNE and a four-byte big-endian size: bytes 00 00 01 24 give 256 +
        // 36 = 292. The casts to uint8_t matter, since a plain char of 0x80 or more can be
        // negative and would spoil the upper bits. Without the magic the header size counts as 0.
        const uint64_t h = base.bytes.compare(0, 4, "KRNE") == 0
                               ? uint64_t(uint8_t(base.bytes[4])) << 24 | uint64_t(uint8_t(base.bytes[5])) << 16 |
                                     uint64_t(uint8_t(base.bytes[6])) << 8 | uint8_t(base.bytes[7])
                               : 0;
        const uint64_t budget = std::min<uint32_t>(row.budget, veskAsyncFileReEncodePatchState::kBudgetCap);
        // s + d + t is the read, decode and encode buffers at full size; 2 * s - h is a read
        // buffer plus a decrypt buffer that leaves out the header. With 300000 bytes of content
        // and a budget of 50000, d alone exceeds the budget, so 50000 is expected.
        EXPECT_EQ(std::min(budget, std::max(s + d + t, 2 * s - h)), run.reserved);
        // Neighbouring rows can produce the same keys, as the first two do. A target left behind
        // would already be resident and the next row would prove nothing.
        ASSERT_EQ(veskSuccess, instance->container->RemoveFile(target.key));
        ASSERT_EQ(veskSuccess, instance->container->RemoveFile(base.key));
    }
}

TEST_F(ReEncode, BudgetSplit) {
    constexpr uint64_t MiB = 1 << 20;
    struct Row {
        uint64_t budget, s, d, t, h;
        bool decryption;
        veskReEncodeBuffers want;
    };
    // The wanted buffers are listed as read, decrypt, decode, encode. In the last row half of 100
    // MiB is 50, but the base needs only 30, so reading gets 30; the 70 left over cover the
    // decrypter's full need of 30 MiB less the 1000-byte header.
    const Row rows[] = {
        // Everything fits: full sizes.
        {100 * MiB, 10 * MiB, 30 * MiB, 12 * MiB, 0, false, {10 * MiB, 0, 30 * MiB, 12 * MiB}},
        // The 30 MiB split: a third each.
        {30 * MiB, 10 * MiB, 30 * MiB, 12 * MiB, 0, false, {10 * MiB, 0, 10 * MiB, 10 * MiB}},
        // A small base passes its unused third on.
        {30 * MiB, 4 * MiB, 30 * MiB, 12 * MiB, 0, false, {4 * MiB, 0, 16 * MiB, 12 * MiB}},
        // Decryption: half to reading, the rest to the decrypter.
        {10 * MiB, 30 * MiB, 40 * MiB, 30 * MiB, 1000, true, {5 * MiB, 5 * MiB, 0, 0}},
        {100 * MiB, 30 * MiB, 40 * MiB, 30 * MiB, 1000, true, {30 * MiB, 30 * MiB - 1000, 0, 0}},
    };
    for (const Row& r : rows) {
        const veskReEncodeBuffers b = veskReEncodeSplitBudget(r.budget, r.s, r.d, r.t, r.h, r.decryption);
        EXPECT_EQ(r.want.read, b.read);
        EXPECT_EQ(r.want.decrypt, b.decrypt);
        EXPECT_EQ(r.want.decode, b.decode);
        EXPECT_EQ(r.want.encode, b.encode);
    }
}

TEST_F(ReEncode, FailuresAndCancelLeaveNoTarget) {
    const std::string content = Content(400000, 7);
    const std::string baseESpec = "b:{16K*=z}", targetESpec = "b:{64K*=z}";
    const Encoded base = Encode(baseESpec, content), target = Encode(targetESpec, content);
    // Stored once and used by the cases below, which change only the target info or the record.
    StoreBase(base);
    const veskFileInfo info = Target(target, content, targetESpec);
    const veskFileReEncodePatchRecord record = Record(base, content, baseESpec);

    // A key the bytes do not give: 8, and the staged target is gone.
    veskFileInfo wrong = info;
    // One flipped bit leaves sizes and e-specs valid, so the failure has to come from checking the
    // finished bytes against the key.
    wrong.encodingKey.bytes[5] ^= 1;
    EXPECT_EQ(veskDataError, Patch(wrong, record, 0xFFFFFFFFu).result);
    EXPECT_TRUE(testlog::Contains("Failed to validate patched data for target file with key"));
    uint32_t size = 0;
    // Only the result counts here: a failing size query shows that the container has no entry
    // under the key.
    EXPECT_NE(veskSuccess, instance->container->GetFileSize(wrong.encodingKey, size));

    // Cancelled before the first stage ran, and cancelled in the middle of a slow pipeline.
    EXPECT_EQ(veskCancelled, Patch(info, record, 0xFFFFFFFFu, true).result);
    EXPECT_NE(veskSuccess, instance->container->GetFileSize(info.encodingKey, size));
    {
        veskAsyncOp op;
        // The progress context for a cancel from inside the pipeline. It stays in scope until the
        // result is collected below, because the callback uses it for as long as the operation
        // runs.
        struct Cancel {
            veskInstance* instance;
            veskAsyncOp op;
            std::atomic<bool> done{false};
            static void At(void* c, uint64_t, uint64_t) {
                auto* self = static_cast<Cancel*>(c);
                // The exchange lets just the first report cancel; later reports, from whichever
                // thread, find done already set.
                if (!self->done.exchange(true)) veskAsyncOpCancel(self->instance, self->op);
            }
        } cancel{instance.get(), {}};
        {
            auto state = instance->async->Start<veskAsyncFileReEncodePatchState>(nullptr, nullptr);
            // cancel.op must be set before the patch starts, as the first progress report can
            // arrive at once and reads it.
            op = cancel.op = state->m_op;
            // 3000 bytes of budget against 400000 bytes of content force many passes, so the first
            // report comes while most of the work is still ahead.
            state->StartReEncodePatch(info, record, 1, &Cancel::At, &cancel, 3000, nullptr, nullptr);
        }
        EXPECT_EQ(veskCancelled, veskAsyncOpGetResult(instance.get(), op, nullptr));
        EXPECT_NE(veskSuccess, instance->container->GetFileSize(info.encodingKey, size));
    }

    // Start-up refusals come through the completion.
    veskFileReEncodePatchRecord big = record;
    big.extraSize1 = 40000;  // a 40,000-byte base header needs 120,000 bytes
    Run run = Patch(info, big, 100000);
    EXPECT_EQ(veskNotSupported, run.result);
    // Still the starting value of Run: the request is refused before any memory is reported as
    // reserved.
    EXPECT_EQ(0u, run.reserved);
    EXPECT_TRUE(testlog::Contains("Minimum valid memory limit exceeded for base file with key: "));
    veskFileInfo noESpec = info;
    noESpec.espec = "";
    EXPECT_EQ(veskInvalidParameter, Patch(noESpec, record, 0xFFFFFFFFu).result);
    EXPECT_TRUE(testlog::Contains(
        "Failed to determine re-encode strategy: eSpec must be provided for both base and target files."));
    veskFileInfo sameESpec = info;
    // Differs from the base's b:{16K*=z} only in letter case, which counts as the same e-spec. The
    // operation then succeeds without producing a target, as the size query below shows.
    const std::string upper = "B:{16k*=Z}";
    sameESpec.espec = upper.c_str();
    EXPECT_EQ(veskSuccess, Patch(sameESpec, record, 0xFFFFFFFFu).result);
    EXPECT_NE(veskSuccess, instance->container->GetFileSize(info.encodingKey, size));
    veskFileReEncodePatchRecord missing = record;
    // Names a base that was never stored.
    missing.sourceKey.bytes[0] ^= 1;
    EXPECT_EQ(veskNotAvailable, Patch(info, missing, 0xFFFFFFFFu).result);
}

}  // namespace
