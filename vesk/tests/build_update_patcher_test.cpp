// The build-update patcher with real patch operations on a storage folder: targets of one patch
// data file in one slot and the file's removal after the last, the memory gate, cancellation and
// shutdown. Operations that must wait run on a scheduler the test pumps itself.
#include "update/build_update_patcher.h"
#include <gtest/gtest.h>
#include <test_support/wait.h>
#include <testlog.h>
#include <vesk/encoding_header.h>
#include "async_state/async_state.h"
#include "async_state/block_patch.h"
#include "async_state/task_scheduler.h"
#include "codec/file_encoder.h"
#include "container/container.h"
#include "file_streamer/read_queue.h"
#include "instance/instance.h"
#include "maintenance/preservation_set.h"
#include "patch/patch_index.h"

#include <aio/aio.h>
#include <support/bspatch_feed.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

// Runs the patcher against a real instance and container in a temporary folder. Each test encodes
// bases and targets, writes a patch index by hand and stores what the patches read. LookupPatch
// then registers targets, PatchFileIsReady releases those of one patch data file, and Start lets
// released work into the slots. Completions arrive through callbacks into Record, whose lock
// guards what they write. Most tests put the operations on ManualScheduler, where nothing advances
// until it is pumped, so the counts of running patches and memory can be checked exactly in
// between.
void PrintTo(veskResult r, std::ostream* os) { *os << unsigned(r) << " (" << veskResultToString(r) << ")"; }

namespace {

constexpr uint64_t MiB = 1 << 20;
using Bytes = std::string;

struct Encoded {
    Bytes bytes;
    veskKey key;
};

// Copies the encoder's buffer into a string before freeing it, so the result owns its bytes. A
// failed encode gives empty bytes.
Encoded Encode(const Bytes& content, const char* espec) {
    void* out = nullptr;
    unsigned size = 0;
    Encoded e{};
    if (veskFileEncode(content.data(), unsigned(content.size()), espec, out, size, e.key, veskFileEncodeFlagNone,
                       nullptr, nullptr) == veskSuccess)
        e.bytes.assign(static_cast<const char*>(out), size);
    veskFileEncodeFree(out);
    return e;
}

// Appends the low n bytes of v, lowest first: 0x0102 with n = 2 gives 02 01. Higher bytes are
// dropped silently, so v must fit n bytes.
void Le(Bytes& out, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out += char(v >> (8 * i));
}
void Key(Bytes& out, const veskKey& k) { out.append(reinterpret_cast<const char*>(k.bytes), 16); }

// A patch index of the format's tables: the e-spec table ("n" at 0), binary-diff records (v1) and
// block-diff records (v2).
struct IndexWriter {
    // All targets that share a patch key belong to one patch data file. baseSize is the size of
    // the decoded base, not of its stored form.
    struct Bs {
        veskKey target, base, patch;
        uint32_t baseSize, patchSize;
    };
    // The two header fields are byte lengths of the encoded files' headers. An invalid patch key
    // with size 0 means there is no patch data file.
    struct Bd {
        veskKey target, base, patch;
        uint32_t baseHeader, patchSize, targetHeader;
    };
    std::vector<Bs> bs;
    std::vector<Bd> bd;
    // The blocks are built first because the leading table lists their sizes.
    Bytes Write() const {
        // The explicit length keeps the terminating zero in the table; without it the string would
        // end after "n".
        const Bytes especs("n\0", 2);
        std::vector<std::pair<uint32_t, Bytes>> blocks;
        Bytes t;
        Le(t, especs.size(), 4);
        blocks.push_back({1, t + especs});
        Bytes b;
        Le(b, bs.size(), 4);
        b += char(16);
        // A record takes 16 + 4 + 16 + 4 + 4 + 1 + 16 = 61 bytes, with the patch size written into
        // two fields in a row.
        for (const Bs& r : bs) {
            Key(b, r.base);
            Le(b, r.baseSize, 4);
            Key(b, r.patch);
            Le(b, r.patchSize, 4);
            Le(b, r.patchSize, 4);
            b += char(0);  // e-spec "n"
            Key(b, r.target);
        }
        blocks.push_back({2, b});
        Bytes d;
        d += char(2);
        d += char(16);
        Le(d, 16, 2);
        Le(d, bd.size(), 4);
        Le(d, 0, 4);
        Le(d, 0, 4);
        // These records are 65 bytes: the layout above with a header length in place of the base
        // size, and the target's header length added at the end.
        for (const Bd& r : bd) {
            Key(d, r.base);
            Le(d, r.baseHeader, 4);
            Key(d, r.patch);
            Le(d, r.patchSize, 4);
            Le(d, r.patchSize, 4);
            d += char(0);
            Key(d, r.target);
            Le(d, r.targetHeader, 4);
        }
        blocks.push_back({6, d});
        Bytes out;
        // Three blocks give 14 + 4 + 24 = 42, which is where the first block's bytes begin.
        const uint32_t h = 14 + 4 + 8 * uint32_t(blocks.size());
        Le(out, h, 4);
        Le(out, 0x11111111, 4);
        Le(out, 0x22222222, 4);
        Le(out, 0, 2);
        Le(out, blocks.size(), 4);
        // The table has ids and sizes but no offsets, so the blocks must follow in the same order
        // as their entries.
        for (auto& [id, bytes] : blocks) {
            Le(out, id, 4);
            Le(out, bytes.size(), 4);
        }
        for (auto& [id, bytes] : blocks) out += bytes;
        return out;
    }
};

// Runs tasks only when the test pumps it.
struct ManualScheduler : veskTaskScheduler {
    std::mutex lock;
    std::condition_variable added;
    std::deque<std::pair<veskTaskFunc, void*>> tasks;
    // Can be called from any thread, also from within a running task. It only queues: tasks run in
    // the order they were added and the priority hint is ignored.
    void Add(veskTaskFunc function, void* context, veskTaskPriorityHint) override {
        std::lock_guard<std::mutex> hold(lock);
        tasks.emplace_back(function, context);
        added.notify_all();
    }
    // Runs tasks until done() holds; false at the deadline.
    bool PumpUntil(const std::function<bool()>& done) {
        // One deadline for the whole call, not one for each task.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // done() is asked without the scheduler's lock held, so it is free to take the record's
        // lock.
        while (!done()) {
            std::unique_lock<std::mutex> hold(lock);
            // With no task left by the deadline, done() is asked a last time, since another thread
            // may have met the condition meanwhile.
            if (!added.wait_until(hold, deadline, [&] { return !tasks.empty(); })) return done();
            auto task = tasks.front();
            tasks.pop_front();
            // The lock is released before the task runs. A task that adds its next stage calls
            // Add, which takes this same mutex and would otherwise deadlock.
            hold.unlock();
            task.first(task.second);
        }
        return true;
    }
};

// Cancellation reaches an operation later, from a task of the instance's threads, and a running
// patch that gets there first ends with its own result: true once every operation in the table has
// been asked to cancel.
bool AllAskedToCancel(veskInstance& instance) {
    // An empty table has nothing to cancel and gives true at once.
    const uint32_t count = instance.async->Count();
    uint32_t seen = 0;
    // Ids are tried upwards, skipping those that name no live operation, until as many were found
    // as the table counted. If operations end during the scan, the id limit stops it and the
    // result is false, so a caller polls again.
    for (uint64_t id = 1; seen < count && id < 100000; ++id) {
        auto state = instance.async->ReadState(veskAsyncOp{id});
        if (!state) continue;
        if (!state->m_cancelRequested) return false;
        ++seen;
    }
    return seen == count;
}

// The context of the patcher's callbacks. The lock covers done, progress and shutdowns, while
// instance and watch are read without it and so must be set before any patch starts.
struct Record {
    std::mutex lock;
    struct Done {
        veskKey key;
        veskResult result;
        // Whether the watched file was still in the container at the moment this completion was
        // reported.
        bool patchStored;
    };
    std::vector<Done> done;
    std::vector<std::pair<veskKey, veskUpdateProgress>> progress;
    int shutdowns = 0;
    veskInstance* instance = nullptr;
    veskKey watch{};

    static void OnProgress(void* c, const veskFileInfo& f, const veskUpdateProgress& p) {
        auto* r = static_cast<Record*>(c);
        std::lock_guard<std::mutex> hold(r->lock);
        r->progress.emplace_back(f.encodingKey, p);
    }
    static void OnComplete(void* c, const veskFileInfo& f, veskResult result) {
        auto* r = static_cast<Record*>(c);
        // The container is asked before the lock is taken, so the record's lock is never held
        // during a call into the instance.
        const bool stored = r->instance->container->IsFileResident(r->watch);
        std::lock_guard<std::mutex> hold(r->lock);
        r->done.push_back({f.encodingKey, result, stored});
    }
    static void OnLoose(void*, veskLooseFile*, veskResult) {}
    static void OnShutdown(void* c) {
        auto* r = static_cast<Record*>(c);
        std::lock_guard<std::mutex> hold(r->lock);
        // Counted, not flagged, so that a second callback would show.
        ++r->shutdowns;
    }
    // Takes the lock itself, so it can be polled while callbacks arrive but must not be called by
    // code that already holds it.
    size_t Count() {
        std::lock_guard<std::mutex> hold(lock);
        return done.size();
    }
};

struct Patcher : ::testing::Test {
    void SetUp() override {
        char tmpl[] = "/tmp/patcherXXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        aioInstanceDesc desc;
        desc.useOsCache = true;
        aioResult ar;
        aio = aioInstanceCreate(desc, &ar);
        instance = std::make_unique<veskInstance>();
        instance->aio = aio;
        instance->storagePath.Assign(dir.c_str(), uint32_t(dir.size()));
        veskInstanceInitializeTaskScheduler(instance.get(), 4, ~0ull, ocThreadPriorityNormal);
        ASSERT_EQ(veskSuccess,
                  veskInstanceInitializeContainerDynamic(*instance, dir.c_str(), 0, 8, 0, 0, false, 0, false));
        instance->readQueue->Initialize(16);
        record.instance = instance.get();
        // Drops what the setup logged, so a test sees only lines from its own steps.
        testlog::Clear();
    }
    void TearDown() override {
        instance.reset();  // ends what still runs, whose completions reach the patcher
        patcher.reset();
        // The instance was given this pointer in SetUp, so it has to be gone first. The folder
        // goes last, when nothing works in it any more.
        aioInstanceDestroy(aio);
        fs::remove_all(dir);
    }
    // A failed ASSERT in a helper returns from the helper only; the test records the failure and
    // carries on.
    void Store(const veskKey& key, const Bytes& bytes) {
        ASSERT_EQ(veskSuccess, instance->container->ReserveAndWriteFile(key, bytes.data(), uint32_t(bytes.size())));
    }
    bool Resident(const veskKey& key) { return instance->container->IsFileResident(key); }
    void LoadIndex(const IndexWriter& w) {
        // The index is handed a pointer, so the bytes are kept in a member and not in a local that
        // would end with this call.
        indexBytes = w.Write();
        ASSERT_EQ(veskSuccess,
                  instance->patchIndex->Initialize(veskPatchIndexParams{
                      veskInstancePatchIndexServices(*instance), indexBytes.data(), uint32_t(indexBytes.size()), 0}));
    }
    // With a null scheduler the operations run without being pumped, and the test has to wait for
    // them. The record is the context of every callback.
    void Make(veskTaskScheduler* scheduler, uint32_t slots, uint64_t limit, bool remove,
              veskBuildPreservationSet* set = nullptr) {
        patcher = std::make_unique<veskBuildUpdatePatcher>();
        patcher->Initialize(instance.get(), nullptr, scheduler, slots, limit, remove, set, nullptr, &Record::OnProgress,
                            &Record::OnComplete, &Record::OnLoose, &record, "", "", nullptr, nullptr);
    }
    static Bytes Content(size_t size, unsigned seed) {
        std::mt19937 rng(seed);
        Bytes s(size, '\0');
        // Stretches of 2,048 bytes alternate between a repeating run of letters, which compresses,
        // and random bytes, which do not. The seed fixes the random part, so equal arguments give
        // equal content and different seeds differ only in those stretches.
        for (size_t i = 0; i < size; ++i) s[i] = (i / 2048) % 2 ? char(rng()) : char('a' + i % 19);
        return s;
    }
    static veskFileInfo Info(const Encoded& e, const Bytes& content, const char* espec) {
        veskFileInfo f{};
        f.encodingKey = e.key;
        f.encodedSize = uint32_t(e.bytes.size());
        f.decodedSize = uint32_t(content.size());
        f.espec = espec;
        f.eKeySize = 16;
        return f;
    }

    // Block-diff targets made of their base's blocks in another order, each with a patch data file
    // that carries only the target's header.
    struct BlockCase {
        Encoded base, target;
        Bytes content, patch;
        veskKey patchKey;
        veskFileInfo info;
    };
    // Encodes and stores base and patch for each case and then loads one index with all the
    // records. The targets are not stored, since producing them is the patcher's work.
    std::vector<BlockCase> BlockCases(int n) {
        std::vector<BlockCase> out(n);
        IndexWriter w;
        for (int i = 0; i < n; ++i) {
            BlockCase& c = out[i];
            // a and b fill one 16K block each and d is a short last block, so the base splits
            // exactly into a, b and d. The target b, a, d then has the same encoded blocks, and
            // only its header is new. Separate seeds for each case keep the cases from sharing
            // blocks.
            const Bytes a = Content(16384, 10 * i + 1), b = Content(16384, 10 * i + 2), d = Content(9000, 10 * i + 3);
            c.base = Encode(a + b + d, "b:{16K*=z}");
            c.content = b + a + d;
            c.target = Encode(c.content, "b:{16K*=z}");
            // 12 bytes plus 24 for each of the three blocks, which makes 84.
            const uint32_t th = 12 + 24 * 3;
            Bytes p;
            // The lead is 1 + 1 + 4 * 4 = 18 bytes. The target's 84 header bytes follow at 18, a
            // single zero byte sits at 102 and the file ends at 103, matching the 18, 102 and 103
            // written into the fields.
            p += char(1);
            p += char(20);
            Le(p, 18 + th, 4);
            Le(p, 18 + th + 1, 4);
            Le(p, 0, 4);
            Le(p, 18, 4);
            p += c.target.bytes.substr(0, th);
            p += '\0';
            c.patch = p;
            c.patchKey = veskKeyFromMd5(p.data(), p.size());
            c.info = Info(c.target, c.content, "b:{16K*=z}");
            Store(c.base.key, c.base.bytes);
            Store(c.patchKey, c.patch);
            // Base and target both have three blocks, so both header lengths are 84.
            w.bd.push_back({c.target.key, c.base.key, c.patchKey, 12 + 24 * 3, uint32_t(p.size()), th});
        }
        LoadIndex(w);
        return out;
    }

    std::string dir;
    aioInstance* aio = nullptr;
    std::unique_ptr<veskInstance> instance;
    Bytes indexBytes;
    Record record;
    std::unique_ptr<veskBuildUpdatePatcher> patcher;
};

// Four slots are open, yet the three targets run one after another because they hang on the same
// patch data file.
TEST_F(Patcher, TargetsOfOneBinaryDiffRunInTurnAndThePatchGoesAfterTheLast) {
    // One patch that copies its base: three bases of one size give three targets, each the base's
    // content under another e-spec.
    constexpr size_t N = 40000;
    const Bytes patch = [] {
        // One control entry: N bytes of difference, no extra bytes, no seek. Each output byte is
        // the base byte plus a difference of zero, so the patch reproduces any base of N bytes.
        bsfeed::Bytes p = bsfeed::Make({{int64_t(N), 0, 0}}, bsfeed::Bytes(N, 0), {}, int64_t(N));
        return Bytes(p.begin(), p.end());
    }();
    const veskKey patchKey = veskKeyFromMd5(patch.data(), patch.size());
    Store(patchKey, patch);
    IndexWriter w;
    std::vector<Encoded> bases, targets;
    std::vector<veskFileInfo> infos;
    std::vector<Bytes> contents;
    for (int i = 0; i < 3; ++i) {
        contents.push_back(Content(N, 100 + i));
        bases.push_back(Encode(contents.back(), "b:{16K*=z}"));
        // The decoded content equals the base's, but 32K blocks in place of 16K ones give other
        // encoded bytes and another key. The patched output therefore has to be encoded anew.
        targets.push_back(Encode(contents.back(), "b:{32K*=z}"));
        Store(bases.back().key, bases.back().bytes);
        w.bs.push_back({targets.back().key, bases.back().key, patchKey, uint32_t(N), uint32_t(patch.size())});
    }
    LoadIndex(w);
    for (int i = 0; i < 3; ++i) infos.push_back(Info(targets[i], contents[i], "b:{32K*=z}"));

    // The second base is kept by a build to keep.
    veskBuildPreservationSetCreateParams p{};
    p.storageDirectory = dir.c_str();
    p.instance = instance.get();
    veskBuildPreservationSet* set = veskBuildPreservationSetCreate(p, nullptr);
    ASSERT_NE(nullptr, set);
    const veskKey keep = bases[1].key;
    set->PreserveKeys(veskKeyFromMd5("build", 5), veskBuildPreservationEntryTypeData, {&keep, 1});

    Make(nullptr, 4, 100 * MiB, true, set);
    // Set before the patcher starts, because OnComplete reads it without the lock.
    record.watch = patchKey;
    // Goes with PatchLookupsComplete below as a bracket around the lookups. The other tests
    // register targets without this pair.
    patcher->PrepareForPatchLookups();
    for (int i = 0; i < 3; ++i) {
        veskFileInfo patchFile{};
        ASSERT_TRUE(patcher->LookupPatch(infos[i], patchFile));
        // Only the first target names the patch data file.
        EXPECT_EQ(i == 0 ? patchKey : veskInvalidKey, patchFile.encodingKey);
    }
    patcher->PatchLookupsComplete();
    EXPECT_EQ(3u, patcher->GetRegisteredPatchCount());
    patcher->Start();
    EXPECT_EQ(0u, patcher->InFlight());  // nothing is ready before its patch file is
    patcher->PatchFileIsReady(patchKey);
    // The operations run on other threads here, so the test can only wait for the third
    // completion.
    ASSERT_TRUE(test_support::WaitUntil([&] { return record.Count() == 3; }));

    // All three completions are in, so the list no longer changes and is read without the lock.
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(targets[i].key, record.done[i].key);  // in registration order
        EXPECT_EQ(veskSuccess, record.done[i].result);
        // The first two completions still see the patch file and the third does not, so it is
        // removed before the last target is reported, not after.
        EXPECT_EQ(i < 2, record.done[i].patchStored);
        Bytes back(targets[i].bytes.size(), '\0');
        ASSERT_EQ(veskSuccess, instance->container->ReadFile(targets[i].key, back.data(), 0, uint32_t(back.size())));
        EXPECT_TRUE(back == targets[i].bytes);
    }
    EXPECT_FALSE(Resident(patchKey));
    // The patcher was made with removal on, so a used base goes as well unless the preservation
    // set holds its key, as it does for the second.
    EXPECT_FALSE(Resident(bases[0].key));
    EXPECT_TRUE(Resident(bases[1].key));
    EXPECT_FALSE(Resident(bases[2].key));
    // Progress puts the target's bytes first.
    for (auto& [key, progress] : record.progress) {
        EXPECT_LE(progress.written, progress.total);
        EXPECT_EQ(targets[0].key == key || targets[1].key == key || targets[2].key == key, true);
    }
    ASSERT_FALSE(record.progress.empty());
    // The targets ran in turn, so the last progress entry belongs to the third and shows it
    // written in full.
    EXPECT_EQ(targets[2].bytes.size(), record.progress.back().second.written);
    EXPECT_EQ(targets[2].bytes.size(), record.progress.back().second.total);

    patcher->LogPatchingStats("Priority[1]");
    // All three targets are binary diffs and are counted under type 0; the other types had none
    // registered.
    EXPECT_TRUE(testlog::Contains(
        "Priority[1] Patch Results | Type: 0 - [3/3] | Type: 1 - [0/0] | Type: 2 - [0/0]"));
    ocString text(g_veskTemporaryMemoryAllocator);
    patcher->SerializeState(text);
    EXPECT_STREQ("PatchQueue:\n\tRegistered: 3\n\tInflight:   0\n\tReady:      0\n", text.CStr());
    // Nothing in flight: done at once, the callback never comes.
    EXPECT_TRUE(patcher->Shutdown(&Record::OnShutdown, &record));
    EXPECT_EQ(0, record.shutdowns);
    // After a shutdown a ready key is logged and starts nothing.
    patcher->PatchFileIsReady(patchKey);
    EXPECT_TRUE(testlog::Contains("Attempting to flag a patch as ready after shutdown. patchEKey:"));
    // The patcher was given the preservation set, so it ends before the set does. TearDown then
    // finds an empty pointer.
    patcher.reset();
    veskBuildPreservationSetDestroy(set);
}

// Four slots are free, so it is memory and not slots that holds the third patch back.
TEST_F(Patcher, TheMemoryGateHandsOutWhatIsLeftAndAThirdWaits) {
    std::vector<BlockCase> cases = BlockCases(3);
    ManualScheduler scheduler;
    Make(&scheduler, 4, 100 * MiB, false);
    for (BlockCase& c : cases) {
        veskFileInfo patchFile{};
        ASSERT_TRUE(patcher->LookupPatch(c.info, patchFile));
        EXPECT_EQ(c.patchKey, patchFile.encodingKey);
    }
    patcher->Start();
    for (BlockCase& c : cases) patcher->PatchFileIsReady(c.patchKey);
    // 100 MiB, of which the first keeps 64; 36 MiB for the second; nothing left for a third.
    EXPECT_EQ(2u, patcher->InFlight());
    EXPECT_EQ(100 * MiB, patcher->MemoryInUse());
    // Pumping lets the running patches finish and give back their memory, which is what admits the
    // third.
    ASSERT_TRUE(scheduler.PumpUntil([&] { return record.Count() == 3; }));
    for (const auto& d : record.done) EXPECT_EQ(veskSuccess, d.result);
    for (BlockCase& c : cases) {
        Bytes back(c.target.bytes.size(), '\0');
        ASSERT_EQ(veskSuccess, instance->container->ReadFile(c.target.key, back.data(), 0, uint32_t(back.size())));
        EXPECT_TRUE(back == c.target.bytes);
    }
    // Everything reserved has been returned, so no share is lost between patches.
    EXPECT_EQ(0u, patcher->MemoryInUse());
    EXPECT_EQ(3u, patcher->Succeeded(veskBuildUpdatePatcher::KindBlockDiff));
}

TEST_F(Patcher, ShutdownReportsWaitingTargetsFirstThenCallsBackOnce) {
    std::vector<BlockCase> cases = BlockCases(3);
    ManualScheduler scheduler;
    Make(&scheduler, 4, 100 * MiB, false);
    for (BlockCase& c : cases) {
        veskFileInfo patchFile{};
        ASSERT_TRUE(patcher->LookupPatch(c.info, patchFile));
    }
    patcher->Start();
    for (BlockCase& c : cases) patcher->PatchFileIsReady(c.patchKey);
    ASSERT_EQ(2u, patcher->InFlight());
    // The waiting target is reported at once; the running ones are cancelled and end later.
    EXPECT_FALSE(patcher->Shutdown(&Record::OnShutdown, &record));
    // An assertion that ends the test, since the first entry is read next.
    ASSERT_EQ(1u, record.Count());
    EXPECT_EQ(cases[2].target.key, record.done[0].key);  // the first two started as they became ready
    EXPECT_EQ(veskCancelled, record.done[0].result);
    EXPECT_EQ(0, record.shutdowns);
    // Their stages wait for the pump, which starts once both were asked to cancel.
    ASSERT_TRUE(test_support::WaitUntil([&] { return AllAskedToCancel(*instance); }));
    // The shutdown callback comes only once both running patches have ended, so the pump has to
    // carry them there.
    ASSERT_TRUE(scheduler.PumpUntil([&] {
        std::lock_guard<std::mutex> hold(record.lock);
        return record.shutdowns == 1;
    }));
    EXPECT_EQ(3u, record.Count());
    for (const auto& d : record.done) EXPECT_EQ(veskCancelled, d.result);
    // A key without targets after the removal logs nothing.
    testlog::Clear();
    // This key was registered, so it counts as known though its targets are gone. A key that was
    // never registered does get the line, as the next test shows.
    patcher->CancelPatch(cases[0].patchKey);
    EXPECT_FALSE(testlog::Contains("Tried to cancel patch"));
    EXPECT_EQ(1, record.shutdowns);
}

TEST_F(Patcher, ASmallLimitRunsOnePatchAtATimeWithAllOfIt) {
    std::vector<BlockCase> cases = BlockCases(2);
    ManualScheduler scheduler;
    // 0x1FFFFF is 2,097,151 bytes, one below 2 MiB.
    Make(&scheduler, 4, 0x1FFFFF, false);
    EXPECT_TRUE(testlog::Contains("Patch memory limit is below recommended minimum. Limit: 2097151 bytes"));
    for (BlockCase& c : cases) {
        veskFileInfo patchFile{};
        ASSERT_TRUE(patcher->LookupPatch(c.info, patchFile));
    }
    patcher->Start();
    for (BlockCase& c : cases) patcher->PatchFileIsReady(c.patchKey);
    // The one running patch holds the whole limit, so the second waits although three slots are
    // free.
    EXPECT_EQ(1u, patcher->InFlight());
    EXPECT_EQ(0x1FFFFFu, patcher->MemoryInUse());
    // A limit below the recommended minimum slows the work to one patch at a time but does not
    // make it fail.
    ASSERT_TRUE(scheduler.PumpUntil([&] { return record.Count() == 2; }));
    for (const auto& d : record.done) EXPECT_EQ(veskSuccess, d.result);
    // An unknown key is refused with its line.
    patcher->CancelPatch(veskKeyFromMd5("unknown", 7));
    EXPECT_TRUE(testlog::Contains("Tried to cancel patch for an unknown patch file with key "));
}

}  // namespace

namespace {

TEST_F(Patcher, ATargetListedTwiceIsNeverPatchedInTwoSlotsAtOnce) {
    // A block diff without a patch data file is ready at registration under its own key; the
    // build's set-difference mode can list a target twice.
    std::vector<BlockCase> cases = BlockCases(1);
    IndexWriter w;
    // The invalid patch key and size 0 say that there is no patch data file. This index takes the
    // place of the one BlockCases loaded.
    w.bd.push_back({cases[0].target.key, cases[0].base.key, veskInvalidKey, 12 + 24 * 3, 0, 12 + 24 * 3});
    LoadIndex(w);
    // The target's header is stored ahead, as a fetched header would be.
    ASSERT_EQ(veskSuccess, instance->container->ReserveFile(cases[0].target.key, cases[0].info.encodedSize));
    // Room is reserved for the whole encoded target, but only its first 84 bytes, the header, are
    // written.
    ASSERT_EQ(veskSuccess,
              instance->container->WriteFile(cases[0].target.key, cases[0].target.bytes.data(), 0, 12 + 24 * 3));
    ManualScheduler scheduler;
    Make(&scheduler, 4, 100 * MiB, false);
    // Both lookups use the same info, so one target is registered twice and two completions are
    // due.
    for (int i = 0; i < 2; ++i) {
        veskFileInfo patchFile{};
        ASSERT_TRUE(patcher->LookupPatch(cases[0].info, patchFile));
        EXPECT_EQ(veskInvalidKey, patchFile.encodingKey);
    }
    patcher->Start();
    // No ready call was needed. The memory limit would admit two, as in the gate test, so the
    // second waits only because both write the same target.
    EXPECT_EQ(1u, patcher->InFlight());
    // One after another in the one slot.
    ASSERT_TRUE(scheduler.PumpUntil([&] { return record.Count() == 2; }));
    // The second run succeeds too, although the first has already produced the target.
    for (const auto& d : record.done) EXPECT_EQ(veskSuccess, d.result);
    Bytes back(cases[0].target.bytes.size(), '\0');
    ASSERT_EQ(veskSuccess, instance->container->ReadFile(cases[0].target.key, back.data(), 0, uint32_t(back.size())));
    EXPECT_TRUE(back == cases[0].target.bytes);
}

}  // namespace

namespace {

// Keys that become ready are taken last in, first out, unlike the targets within one patch data
// file, which keep their registration order.
TEST_F(Patcher, KeysReportedBeforeStartWaitAndTheNewestGoesFirst) {
    std::vector<BlockCase> cases = BlockCases(3);
    ManualScheduler scheduler;
    // A single slot makes the order of completion show the order in which patches were picked.
    Make(&scheduler, 1, 100 * MiB, false);
    for (BlockCase& c : cases) {
        veskFileInfo patchFile{};
        ASSERT_TRUE(patcher->LookupPatch(c.info, patchFile));
    }
    for (BlockCase& c : cases) patcher->PatchFileIsReady(c.patchKey);
    // Ready keys are remembered before Start, but none of them takes a slot.
    EXPECT_EQ(0u, patcher->InFlight());
    patcher->PatchFileIsReady(veskKeyFromMd5("no targets", 10));  // nothing registered under it: ignored
    patcher->Start();
    EXPECT_EQ(1u, patcher->InFlight());
    ASSERT_TRUE(scheduler.PumpUntil([&] { return record.Count() == 3; }));
    for (int i = 0; i < 3; ++i) {
        // The keys were reported as 0, 1, 2, so the completions come as 2, 1, 0.
        EXPECT_EQ(cases[2 - i].target.key, record.done[i].key);
        EXPECT_EQ(veskSuccess, record.done[i].result);
    }
}

}  // namespace
