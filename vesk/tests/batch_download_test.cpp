// Batch lookups in the CDN indexes and batch downloads: one range request per archive group from
// nginx on loopback (and the fault server), each file's bytes streamed into the instance's container.
#include "async_state/batch_download.h"
#include <gtest/gtest.h>
#include <oc/md5.h>
#include <oc/tochars.h>
#include <test_support/process.h>
#include <test_support/wait.h>
#include "async_state/async_batch_download.h"
#include "async_state/async_cdn_index.h"
#include "async_state/async_loose_file.h"
#include "async_state/async_state.h"
#include "async_state/async_util.h"
#include "async_state/task_scheduler.h"
#include "container/container.h"
#include "download/cdn_key_resolver.h"
#include "download/download_queue.h"
#include "instance/instance.h"
#include "loose_file/loose_file_services.h"
#include "loose_file/loose_file_storage.h"

#include <support/cdn_peers.h>
#include <support/sample_build.h>
#include <testlog.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

// GoogleTest finds this overload by argument-dependent lookup, so it stands in the global
// namespace beside veskResult; moved into the anonymous namespace below, it would no longer be
// picked and failures would show the bare value. It prints the number and the name, so a mismatch
// can be matched against either.
void PrintTo(veskResult r, std::ostream* os) { *os << unsigned(r) << " (" << veskResultToString(r) << ")"; }

namespace {

using samplebuild::ReadAll;
using samplebuild::KeyOf;
using samplebuild::Hex;
using samplebuild::TriePath;
using samplebuild::Md5Hex;
// Shared by every Engine these tests build. It has to be defined before g_addresses: variables of
// one source file are initialized in the order of their definition, and the reference below binds
// to an entry inside this object.
samplebuild::Hosts g_hosts;
// A reference into g_hosts, not a copy, so assigning to it changes what cdn.test resolves to.
// Tests set it before they construct an Engine, and each one must set it, since another test may
// have left it at the fault server's address.
std::vector<std::string>& g_addresses = g_hosts.addresses["cdn.test"];

// Counts matching lines, not matches: a line that holds the text twice adds one. Tests call
// testlog::Clear() first where earlier lines would spoil the count.
size_t LogCount(const std::string& part) {
    size_t n = 0;
    for (const std::string& l : testlog::Lines()) n += l.find(part) != std::string::npos;
    return n;
}

// The sample build, and instances on a dynamic container that download it from cdn.test, which
// resolves to g_addresses.
using samplebuild::Build;
using samplebuild::Engine;

// Takes what one lookup reports. The initial values are the opposite of what a good lookup gives
// (a failure, and patch set), so a callback that did not run cannot pass for a success. Each batch
// is the archive key in hex with pairs of file index and offset, where the index counts in the key
// list the caller passed.
struct Lookup {
    veskResult result = veskUnknownFailure;
    bool patch = true;
    std::vector<std::pair<std::string, std::vector<std::pair<uint32_t, uint64_t>>>> batches;
    // The context pointer carries the Lookup, because the helper takes a plain function. Batches
    // are appended to what is there, so one Lookup serves one lookup; a second one into the same
    // object would mix both results.
    static void Done(void* ctx, veskResult r, bool patch, ocVector<veskBatchCdnLookupHelper::DownloadBatch>&& b) {
        auto* self = static_cast<Lookup*>(ctx);
        self->result = r;
        self->patch = patch;
        for (auto& batch : b) {
            std::vector<std::pair<uint32_t, uint64_t>> files;
            for (auto& f : batch.files) files.emplace_back(f.index, f.offset);
            self->batches.emplace_back(Hex(batch.archiveKey), files);
        }
    }
};

// Everything handed to the helper lives on this stack frame: the pointer array, the helper itself
// and the result. The function therefore relies on Done having run by the time StartLookup
// returns, and a lookup that finished later would write into a dead object.
Lookup LookUp(veskInstance* instance, const std::vector<veskKey>& keys) {
    std::vector<const veskKey*> pointers;
    for (const veskKey& k : keys) pointers.push_back(&k);
    veskBatchCdnLookupHelper helper;
    Lookup out;
    helper.StartLookup(instance, pointers.data(), uint32_t(pointers.size()), false, &Lookup::Done, &out);
    return out;
}

// What one batch reported.
struct Outcome {
    std::mutex mutex;
    std::condition_variable cv;
    std::map<std::string, veskResult> files;  // e-key -> result
    int fileCalls = 0;
    int batchCalls = 0;
    uint32_t failed = 0, count = 0;
    static void OnBatch(void* ctx, uint32_t, uint32_t failed, uint32_t count) {
        auto* self = static_cast<Outcome*>(ctx);
        std::lock_guard<std::mutex> lock(self->mutex);
        ++self->batchCalls;
        self->failed += failed;
        self->count += count;
        // Notified with the lock still held: the waiter in Await cannot return, and its owner
        // cannot destroy the condition variable, before this callback is done with it.
        self->cv.notify_all();
    }
    static void OnFile(void* ctx, const veskFileInfo& file, veskResult r) {
        auto* self = static_cast<Outcome*>(ctx);
        std::lock_guard<std::mutex> lock(self->mutex);
        ++self->fileCalls;
        self->files[Hex(file.encodingKey)] = r;
    }
    // Waits until that many batches have ended in total, at most 60 seconds, and returns false on
    // a timeout. Only OnBatch wakes it. Callers look at the file results right afterwards without
    // the lock, so they count on a batch reporting its files before it reports itself.
    bool Await(int batches) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(60), [&] { return batchCalls >= batches; });
    }
};

// Value-initialized first, so whatever is not set here is zero or null: no espec, no content key,
// no decoded size. That is enough for container files; LooseList fills in the rest for
// install-folder files. The key size is 16 bytes, written as 32 hex digits in the build's listing.
veskFileInfo InfoOf(const Build::File& f) {
    veskFileInfo info{};
    info.encodingKey = KeyOf(f.eKey);
    info.encodedSize = f.size;
    info.eKeySize = 16;
    return info;
}

// Every data file of the build in batches by archive, one batch download each.
struct BatchRun {
    std::vector<veskFileInfo> infos;
    std::vector<std::unique_ptr<veskBatchDownload>> downloads;
    Outcome outcome;
    Lookup lookup;

    void Run(Engine& e, const Build& build) {
        // infos and keys are built in the order of build.files, so an index from the lookup is
        // valid for all three. The tests use this to get from a batch entry back to the build's
        // file.
        for (const Build::File& f : build.files) infos.push_back(InfoOf(f));
        std::vector<veskKey> keys;
        for (const auto& i : infos) keys.push_back(i.encodingKey);
        lookup = LookUp(e.instance.get(), keys);
        // A failed ASSERT leaves only Run, not the test that called it; the test then goes on with
        // whatever the run had collected.
        ASSERT_EQ(veskSuccess, lookup.result);
        uint32_t n = 0;
        for (auto& [archive, files] : lookup.batches) {
            auto d = std::make_unique<veskBatchDownload>();
            d->Initialize(e.instance.get());
            // The order is fixed: Initialize, then ResetForNextBatch with the number of files to
            // come, then that many AddContainerFile calls, then Start. The files are added as the
            // lookup gives them, by ascending offset within the archive.
            d->ResetForNextBatch(n++, KeyOf(archive), false, uint32_t(files.size()), &Outcome::OnBatch,
                                 &Outcome::OnFile, nullptr, &outcome);
            for (auto& [index, offset] : files) d->AddContainerFile(&infos[index], offset, nullptr);
            d->Start();
            // Kept until the BatchRun dies: the batch is still running when the loop moves on, so
            // the object cannot end with the iteration.
            downloads.push_back(std::move(d));
        }
        ASSERT_TRUE(outcome.Await(int(downloads.size())));
    }
};

// Each test gets a freshly written build and an nginx that serves it. The address is set again
// here because the fault tests point it at another node, and the log is cleared so that a test
// finds only lines written after its setup.
struct BatchDownload : ::testing::Test {
    void SetUp() override {
        ASSERT_TRUE(build.Write());
        ASSERT_TRUE(nginx.Start(build.dir));
        g_addresses = {"127.0.0.2"};
        storage = build.dir + "/storage";
        testlog::Clear();
    }
    Build build;
    cdnpeers::Nginx nginx;
    std::string storage;
};

}  // namespace

// Runs the lookup twice on one instance, before and after the indexes are loaded, because the
// grouping depends on them: first each key stands alone, then keys are gathered under the archive
// that holds them.
TEST_F(BatchDownload, LookupsGroupByArchiveInOffsetOrder) {
    Engine e(storage, nginx.port, build.cdnConfig, g_hosts);
    {
        // Without indexes every file is its own archive at offset 0.
        std::vector<veskKey> keys = {KeyOf(build.files[1].eKey), KeyOf(build.files[0].eKey)};
        Lookup l = LookUp(e.instance.get(), keys);
        ASSERT_EQ(veskSuccess, l.result);
        EXPECT_FALSE(l.patch);
        ASSERT_EQ(2u, l.batches.size());
        for (auto& [archive, files] : l.batches) {
            ASSERT_EQ(1u, files.size());
            // The stored index counts in the keys passed in, which here are files 1 and 0 of the
            // build, so it must be resolved through keys and not through build.files.
            EXPECT_EQ(Hex(keys[files[0].first]), archive);
            EXPECT_EQ(0u, files[0].second);
        }
        // Keys are compared as hex strings of equal length, which sort in the same order as their
        // bytes.
        EXPECT_LT(l.batches[0].first, l.batches[1].first);
    }
    ASSERT_EQ(veskSuccess, e.Indexes());

    // Keys in reverse model order: batches in archive-key order, offsets ascending, each archive once.
    std::vector<veskKey> keys;
    for (auto it = build.files.rbegin(); it != build.files.rend(); ++it) keys.push_back(KeyOf(it->eKey));
    Lookup l = LookUp(e.instance.get(), keys);
    ASSERT_EQ(veskSuccess, l.result);
    EXPECT_EQ(build.dataArchives.size(), l.batches.size());
    std::set<std::string> seen;
    size_t files = 0;
    for (size_t b = 0; b < l.batches.size(); ++b) {
        auto& [archive, list] = l.batches[b];
        EXPECT_TRUE(seen.insert(archive).second);
        if (b > 0) {
            EXPECT_LT(l.batches[b - 1].first, archive);
        }
        for (size_t i = 0; i < list.size(); ++i) {
            // The keys were passed in reverse, so the index has to be turned round: with 10 files,
            // index 0 means build.files[9] and index 9 means build.files[0].
            const Build::File& f = build.files[build.files.size() - 1 - list[i].first];
            EXPECT_EQ(f.object, archive);
            EXPECT_EQ(f.offset, list[i].second);
            if (i > 0) {
                EXPECT_LT(list[i - 1].second, list[i].second);
            }
        }
        files += list.size();
    }
    EXPECT_EQ(build.files.size(), files);

    // Empty list: success, no batches. One unknown key: 3 and no batches at all.
    Lookup empty = LookUp(e.instance.get(), {});
    EXPECT_EQ(veskSuccess, empty.result);
    EXPECT_TRUE(empty.batches.empty());
    // The unknown key comes last, behind keys that all resolve, so the empty result shows that one
    // miss discards the whole lookup and not just the batch it would have belonged to.
    keys.push_back(KeyOf("0123456789abcdef0123456789abcdef"));
    Lookup missing = LookUp(e.instance.get(), keys);
    EXPECT_EQ(veskInvalidParameter, missing.result);
    EXPECT_TRUE(missing.batches.empty());
    EXPECT_TRUE(testlog::Contains("Failed to find file 0123456789abcdef0123456789abcdef in CDN Index."));
}

TEST_F(BatchDownload, EveryDataFileArrivesWithOneRangeRequestPerBatch) {
    Engine e(storage, nginx.port, build.cdnConfig, g_hosts);
    ASSERT_EQ(veskSuccess, e.Indexes());
    // The log already holds the requests for configurations and indexes. Its length here marks
    // where this run's lines begin.
    const size_t before = nginx.Log(1).size();
    BatchRun run;
    run.Run(e, build);
    EXPECT_EQ(int(build.files.size()), run.outcome.fileCalls);
    EXPECT_EQ(0u, run.outcome.failed);
    EXPECT_EQ(build.files.size(), run.outcome.count);
    for (auto& [key, r] : run.outcome.files) EXPECT_EQ(veskSuccess, r) << key;

    // One request per archive, from its first file to its last file's end.
    std::vector<std::string> log = nginx.Log(before + run.downloads.size());
    std::set<std::string> ranges;
    for (size_t i = before; i < log.size(); ++i) ranges.insert(log[i]);
    // The size of the log proves that there was no extra request; the loop below proves that each
    // batch had the right one. Neither check replaces the other, because a repeated request would
    // vanish in the set.
    EXPECT_EQ(before + run.downloads.size(), log.size());
    for (auto& [archive, files] : run.lookup.batches) {
        const Build::File& first = build.files[files.front().first];
        const Build::File& last = build.files[files.back().first];
        // HTTP ranges include their last byte, hence the minus one: a last file at offset 5000
        // with 300 bytes ends the range at 5299. The range runs across the gaps between the files
        // too, so bytes that belong to no file are fetched with them.
        const std::string want = "/data/" + TriePath(archive) + " HTTP/1.1\" \"bytes=" +
                                 std::to_string(first.offset) + "-" + std::to_string(last.offset + last.size - 1) +
                                 "\"";
        size_t found = 0;
        for (const std::string& line : ranges) found += line.find(want) != std::string::npos;
        EXPECT_EQ(1u, found) << want;
    }

    // Each file is stored as it is on the CDN.
    for (const Build::File& f : build.files) {
        const std::string want = build.Encoded(f);
        std::string got(want.size(), '\0');
        ASSERT_EQ(veskSuccess, e.instance->container->ReadFile(KeyOf(f.eKey), got.data(), 0, uint32_t(got.size())))
            << f.eKey;
        // Compared inside EXPECT_TRUE, so a mismatch prints the file's key and not two long binary
        // strings.
        EXPECT_TRUE(want == got) << f.eKey;
    }
}

// The fault node changes the first byte of what it sends. As a batch is one request, that byte
// falls into the batch's first file, and the others must still arrive intact from the same stream.
TEST_F(BatchDownload, AFlippedFirstByteFailsTheFirstFileOfEachBatchAndChargesTheNode) {
    {
        // Configurations and indexes come from nginx into storage; the batches from the fault node.
        Engine e(storage, nginx.port, build.cdnConfig, g_hosts);
        // The scope ends this Engine before another one opens the same storage. The fault node
        // would spoil indexes as well, so they have to be in storage before the address is
        // switched.
        ASSERT_EQ(veskSuccess, e.Indexes());
    }
    cdnpeers::FaultServer fault;
    ASSERT_TRUE(fault.Start("127.0.0.4", nginx.port, build.dir + "/root", "flip"));
    g_addresses = {"127.0.0.4"};
    Engine e(storage, nginx.port, build.cdnConfig, g_hosts);
    ASSERT_EQ(veskSuccess, e.Indexes());
    // Shows that nothing bad was fetched while the second Engine loaded its indexes, so the
    // penalty counted at the end stems from the batches.
    EXPECT_EQ(0u, e.PenalisedNodes());
    BatchRun run;
    run.Run(e, build);
    std::set<std::string> firsts;
    for (auto& [archive, files] : run.lookup.batches) firsts.insert(build.files[files.front().first].eKey);
    EXPECT_EQ(firsts.size(), run.outcome.failed);
    for (auto& [key, r] : run.outcome.files) EXPECT_EQ(firsts.count(key) ? veskDataError : veskSuccess, r) << key;
    // Several batches fail, but all came from the single address cdn.test has here, so exactly one
    // node is charged.
    EXPECT_EQ(1u, e.PenalisedNodes());
}

namespace {
// Holds a task thread until the test lets it go.
struct TaskGate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> holding{0};
    static void Hold(void* context) {
        auto* self = static_cast<TaskGate*>(context);
        // Counted before the wait begins, so that a test can poll for the number of occupied
        // threads. A thread seen here is taken even if it has not yet gone to sleep.
        self->holding.fetch_add(1);
        std::unique_lock<std::mutex> lock(self->mutex);
        self->cv.wait(lock, [&] { return self->open; });
    }
    void Open() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Set under the mutex, because a task that has just found the gate closed but is not
            // yet asleep would otherwise miss the notification and wait for good.
            open = true;
        }
        cv.notify_all();
    }
};
}  // namespace

// The test's thread stands for the downloader. With both task threads held, nothing verifies or
// writes the container files, so the receiving thread must stop once the batch's bound of bytes
// waits, not queue the whole range; let go, every file is stored exactly.
TEST_F(BatchDownload, HeldTaskThreadsHoldTheReceivingThreadBackAndEveryContainerFileArrives) {
    {
        // Brings the configurations and indexes into storage over nginx, so the second Engine
        // needs none of them from the gated host. That host keeps requests until the test answers
        // them, and the first one held must be the batch's.
        Engine first(storage, nginx.port, build.cdnConfig, g_hosts);
        ASSERT_EQ(veskSuccess, first.Indexes());
    }
    samplebuild::GatedHost host;
    host.cdn = build.cdn;
    Engine e(storage, nginx.port, build.cdnConfig, g_hosts, {"cdn.test"}, &samplebuild::GatedHost::Download, &host,
             &samplebuild::GatedHost::Cancel);
    ASSERT_EQ(veskSuccess, e.Indexes());
    std::vector<veskFileInfo> infos;
    std::vector<veskKey> keys;
    for (const Build::File& f : build.files) {
        infos.push_back(InfoOf(f));
        keys.push_back(infos.back().encodingKey);
    }
    const Lookup lookup = LookUp(e.instance.get(), keys);
    ASSERT_EQ(veskSuccess, lookup.result);
    // The archive whose files hold the most bytes.
    size_t best = 0;
    uint64_t bestBytes = 0;
    for (size_t b = 0; b < lookup.batches.size(); ++b) {
        uint64_t bytes = 0;
        for (auto& [index, offset] : lookup.batches[b].second) bytes += infos[index].encodedSize;
        // The strict comparison keeps the first archive on a tie, and best stays 0 if nothing
        // exceeds zero bytes, which the ASSERT below then catches.
        if (bytes > bestBytes) best = b, bestBytes = bytes;
    }
    constexpr uint32_t kBound = 16 << 10, kPiece = 1024;
    // More than 64 KiB is needed for the later check that less than half the body was received:
    // half is then above 32 KiB, well over the 16 KiB that may wait in the queue.
    ASSERT_GT(bestBytes, 4u * kBound);
    const auto& [archive, files] = lookup.batches[best];

    Outcome outcome;
    veskBatchDownload d;
    d.Initialize(e.instance.get());
    // The bound goes in before Start, so the limit holds from the first byte received.
    d.QueueBudget().SetBound(kBound);
    d.ResetForNextBatch(0, KeyOf(archive), false, uint32_t(files.size()), &Outcome::OnBatch, &Outcome::OnFile,
                        nullptr, &outcome);
    for (auto& [index, offset] : files) d.AddContainerFile(&infos[index], offset, nullptr);
    d.Start();
    ASSERT_TRUE(host.AwaitHeld(1));
    const samplebuild::GatedHost::Held h = host.Take(0);
    const std::string all = ReadAll(build.cdn + "/" + h.path);
    ASSERT_LE(h.offset + h.size, all.size());
    // The exact bytes of the range the batch asked for, cut from the archive on disk. The test
    // feeds them in itself, in place of a downloader.
    std::string body = all.substr(h.offset, h.size);

    TaskGate gate;
    // One blocking task for each of the two task threads. The test waits until both are held
    // before it sends a byte; with one thread still free, the queue would drain and the bound
    // would not be reached.
    for (int i = 0; i < 2; ++i) e.instance->taskScheduler->Add(&TaskGate::Hold, &gate, veskTaskPriorityNormal);
    ASSERT_TRUE(test_support::WaitUntil([&] { return gate.holding.load() == 2; }));
    std::atomic<size_t> received{0};
    // Plays the downloader on a thread of its own, because the content call is expected to block
    // once the queue is full. received grows only after a call returns, so it counts accepted
    // bytes, not the piece a blocked call still holds.
    std::thread receiver([&] {
        for (size_t at = 0; at < body.size(); at += kPiece) {
            // The last piece may be shorter: a body of 70000 bytes gives 68 pieces of 1024 and one
            // of 368.
            const uint32_t n = uint32_t(std::min<size_t>(kPiece, body.size() - at));
            if (!h.content(h.request, body.data() + at, n)) break;
            received.fetch_add(n);
        }
        h.complete(h.request, 206);
    });
    // True once another piece no longer fits: with a bound of 16384 and pieces of 1024, that is
    // when more than 15360 bytes wait.
    ASSERT_TRUE(test_support::WaitUntil([&] { return d.QueueBudget().Waiting() + kPiece > kBound; }));
    // Reaching the bound does not yet prove that the receiver stopped there. The pause gives one
    // that ignores it time to run on, which the checks below would then show.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_LE(d.QueueBudget().Waiting(), kBound);
    EXPECT_LT(received.load(), body.size() / 2);
    EXPECT_EQ(0, outcome.batchCalls);
    // The gate must open before the join: the receiver sits in its content call until a task
    // thread takes bytes off the queue, so joining first would wait for ever.
    gate.Open();
    receiver.join();
    ASSERT_TRUE(outcome.Await(1));
    // The peak covers the whole run, including the time after the gate opened, when bytes came in
    // and went out at once.
    EXPECT_LE(d.QueueBudget().PeakWaiting(), kBound);
    EXPECT_EQ(0u, outcome.failed);
    EXPECT_EQ(files.size(), outcome.files.size());
    for (auto& [index, offset] : files) {
        const veskFileInfo& info = infos[index];
        const std::string want = build.Encoded(build.files[index]);
        std::string got(want.size(), '\0');
        ASSERT_EQ(veskSuccess, e.instance->container->ReadFile(info.encodingKey, got.data(), 0, uint32_t(got.size())));
        EXPECT_TRUE(want == got) << Hex(info.encodingKey);
    }
}

// In each case both files must fail and the batch must still report exactly once, whether it fell
// at the range check, while its files were prepared, or at the request. The number of log lines
// tells these apart.
TEST_F(BatchDownload, BatchesThatSendNoRequestOrFailTheirRequest) {
    Engine e(storage, nginx.port, build.cdnConfig, g_hosts);
    ASSERT_EQ(veskSuccess, e.Indexes());
    const Build::File& a = build.files[0];
    const Build::File& b = build.files[1];
    // The offsets are what the batch is told and need not match the build. The range runs from
    // offsetA to the end of b at offsetB: in the first case b starts at 4294967306, which cut to
    // 32 bits would be 10 and look like a short, valid range.
    struct Case {
        const char* name;
        std::string archive;
        uint64_t offsetA, offsetB;
        const char* espec;
        veskResult want;
        const char* line;
    } cases[] = {
        // A range past 32 bits would wrap: refused, one line, no request.
        {"range over 4 GiB", a.object, 0, (uint64_t(1) << 32) + 10, nullptr, veskInvalidParameter,
         "exceeds the largest request"},
        {"every preparation fails", a.object, a.offset, a.offset + a.size, "zz", veskInvalidParameter,
         "Failed to prepare file with key"},
        // The request's 6, not the cut stream each streamer saw.
        {"archive not on the CDN", "00112233445566778899aabbccddeeff", 0, a.size, nullptr,
         veskNotFound,
         "HTTP Response (404) | Error (6)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testlog::Clear();
        const size_t before = nginx.Log(0).size();
        veskFileInfo infos[2] = {InfoOf(a), InfoOf(b)};
        infos[0].espec = infos[1].espec = c.espec;
        Outcome outcome;
        veskBatchDownload d;
        d.Initialize(e.instance.get());
        d.ResetForNextBatch(7, KeyOf(c.archive), false, 2, &Outcome::OnBatch, &Outcome::OnFile, nullptr, &outcome);
        d.AddContainerFile(&infos[0], c.offsetA, nullptr);
        d.AddContainerFile(&infos[1], c.offsetB, nullptr);
        d.Start();
        ASSERT_TRUE(outcome.Await(1));
        EXPECT_EQ(2u, outcome.failed);
        EXPECT_EQ(2u, outcome.count);
        EXPECT_EQ(2, outcome.fileCalls);
        for (auto& [key, r] : outcome.files) EXPECT_EQ(c.want, r) << key;
        size_t lines = 0;
        for (const std::string& l : testlog::Lines()) lines += l.find(c.line) != std::string::npos;
        // A preparation failure belongs to a file and is logged for each of the two. The other
        // failures concern the batch as a whole and leave one line, however many files it holds.
        EXPECT_EQ(c.espec ? 2u : 1u, lines);
        // The two cases that name a real archive fail before anything is sent, so nginx's log must
        // not have grown. The third does send its request, which is answered with 404.
        if (c.archive == a.object) {
            EXPECT_EQ(before, nginx.Log(0).size());
        }
    }
}

namespace {
// Keeps a list of results for each file and not just the last one. Comparing it with a list of one
// success checks in one step that the file was reported, only once, and with the right result.
struct Reports {
    std::mutex mutex;
    std::map<std::string, std::vector<veskResult>> files;
    uint64_t progressCalls = 0;
    static void OnFile(void* ctx, const veskFileInfo& f, veskResult r) {
        auto* self = static_cast<Reports*>(ctx);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->files[Hex(f.encodingKey)].push_back(r);
    }
    static void OnProgress(void* ctx, const veskFileInfo&, const veskUpdateProgress&) {
        auto* self = static_cast<Reports*>(ctx);
        std::lock_guard<std::mutex> lock(self->mutex);
        ++self->progressCalls;
    }
};

// Starts a container batch and waits for its result. The file list and the reports are passed on
// by reference and pointer, so they must stay alive until the operation has ended, which the wait
// before returning ensures. The empty span stands for no patch files, and the budget is 0.
veskResult RunContainerBatch(Engine& e, const std::vector<veskFileInfo>& files, Reports& reports,
                             veskBatchDownload::ProgressCallback progress = &Reports::OnProgress) {
    veskAsyncOp op;
    {
        // The block drops the state handle before the wait; only the operation's number is kept,
        // and the result is asked for with that.
        auto state = e.instance->async->Start<veskAsyncBatchDownloadContainerState>(nullptr, nullptr);
        op = state->m_op;
        state->Start(ocSpan<const veskFileInfo>(files.data(), files.size()), {}, false, 0, progress,
                     &Reports::OnFile, &Reports::OnFile, &reports);
    }
    return veskAsyncOpGetResult(e.instance.get(), op, nullptr);
}
}  // namespace

TEST_F(BatchDownload, TheContainerBatchOperationReportsEveryFileOnce) {
    Engine e(storage, nginx.port, build.cdnConfig, g_hosts);
    ASSERT_EQ(veskSuccess, e.Indexes());
    std::vector<veskFileInfo> files;
    for (const Build::File& f : build.files) files.push_back(InfoOf(f));
    const size_t before = nginx.Log(1).size();
    Reports reports;
    ASSERT_EQ(veskSuccess, RunContainerBatch(e, files, reports));
    EXPECT_EQ(build.files.size(), reports.files.size());
    for (auto& [key, results] : reports.files) EXPECT_EQ(std::vector<veskResult>{veskSuccess}, results) << key;
    EXPECT_GT(reports.progressCalls, 0u);
    // One request for each data archive: with the default build, the files of an archive are
    // fetched together.
    EXPECT_EQ(before + build.dataArchives.size(), nginx.Log(before + build.dataArchives.size()).size());
    for (const Build::File& f : build.files) {
        const std::string want = build.Encoded(f);
        std::string got(want.size(), '\0');
        ASSERT_EQ(veskSuccess, e.instance->container->ReadFile(KeyOf(f.eKey), got.data(), 0, uint32_t(got.size())));
        EXPECT_TRUE(want == got) << f.eKey;
    }

    // A file in no index: the operation ends with veskInvalidParameter, no file is reported, nothing is fetched.
    files.push_back(files[0]);
    // A copy of a valid entry with only its key replaced, so the unknown key is the one thing
    // wrong with the list.
    files.back().encodingKey = KeyOf("0123456789abcdef0123456789abcdef");
    Reports missing;
    const size_t logged = nginx.Log(0).size();
    EXPECT_EQ(veskInvalidParameter, RunContainerBatch(e, files, missing));
    EXPECT_TRUE(missing.files.empty());
    EXPECT_EQ(logged, nginx.Log(0).size());
    // No progress callback, or nothing to fetch: refused.
    Reports refused;
    EXPECT_EQ(veskInvalidParameter, RunContainerBatch(e, files, refused, nullptr));
    EXPECT_EQ(veskInvalidParameter, RunContainerBatch(e, {}, refused));
    EXPECT_TRUE(refused.files.empty());
}

namespace {
// A host download callback that serves the tree in pieces cut at random points.
struct CuttingHost {
    std::string cdn;
    std::mutex m;
    // A fixed seed, so the generator gives the same sequence of numbers in every run.
    std::mt19937 rng{51};
    // Offset and size of each request in the order they came; a size of 0 stands for the whole
    // object. Tests clear it after the indexes are loaded, so that only the batch's requests are
    // counted.
    std::vector<std::pair<uint64_t, uint32_t>> asked;
    // 0: 40 cuts at random points; else reads of this size (a body in one read past its size).
    size_t step = 0;

    static bool Download(void* context, veskInstance*, const char* url, uint64_t offset, uint32_t size,
                         veskProxyContentFunc onContent, veskProxyCompleteFunc onComplete, void* request) {
        auto* self = static_cast<CuttingHost*>(context);
        const std::string path(url);
        // The prefix searched for is 13 characters long. What follows it, such as "data/" and the
        // key's path, is also the path below the CDN directory.
        const std::string bytes = ReadAll(self->cdn + "/" + path.substr(path.find("/tpr/product/") + 13));
        const uint64_t end = size != 0 ? offset + size : bytes.size();
        std::string body = bytes.substr(offset, end - offset);
        std::vector<size_t> cuts;
        {
            // The generator and the list are shared by all calls, and requests may come from
            // several threads. The callbacks run after this block, outside the lock.
            std::lock_guard<std::mutex> g(self->m);
            self->asked.emplace_back(offset, size);
            // An empty body is left out, as the remainder by a size of 0 is undefined. The same
            // cut may be drawn twice.
            for (int i = 0; i < 40 && !body.empty() && self->step == 0; ++i) cuts.push_back(self->rng() % body.size());
            // A step of 4093 on a body of 10000 bytes cuts at 4093 and 8186, giving reads of 4093,
            // 4093 and 1814. A step larger than the body makes no cut, so the body comes in one
            // read.
            for (size_t at = self->step; self->step != 0 && at < body.size(); at += self->step) cuts.push_back(at);
        }
        cuts.push_back(0);
        cuts.push_back(body.size());
        std::sort(cuts.begin(), cuts.end());
        for (size_t i = 0; i + 1 < cuts.size(); ++i) {
            // Equal neighbours, from a cut drawn twice or one at 0, would make a read of no bytes
            // and are passed over.
            if (cuts[i] == cuts[i + 1]) continue;
            if (!onContent(request, body.data() + cuts[i], uint32_t(cuts[i + 1] - cuts[i]))) break;
        }
        // Completion is signalled also after the receiver refused content, so a request ends in
        // either case. The status is 200 for a request for the whole object and 206 for a range,
        // as an HTTP server would answer.
        onComplete(request, size == 0 && offset == 0 ? 200 : 206);
        return true;
    }
};
}  // namespace

// No server runs here: the port given to the Engine is a placeholder, and all bytes come from the
// CuttingHost. The same files go through once plain and once enciphered, where a cut may fall
// anywhere in the cipher's stream.
TEST(BatchDownloadHost, BytesCutAtRandomPointsReachEachFileExactlyPlainAndEnciphered) {
    const char* key = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
    for (bool enciphered : {false, true}) {
        SCOPED_TRACE(enciphered ? "enciphered" : "plain");
        Build build;
        ASSERT_TRUE(build.Write(enciphered ? std::string("--archives 3 --kestrin ") + key : "--archives 3"));
        CuttingHost host;
        host.cdn = build.cdn;
        g_addresses = {"127.0.0.2"};
        Engine e(build.dir + "/storage", 1, build.cdnConfig, g_hosts, {"cdn.test"}, &CuttingHost::Download, &host,
                 nullptr, 32, enciphered ? key : nullptr);
        ASSERT_EQ(veskSuccess, e.Indexes());
        // Drops the requests for configurations and indexes, so that the count below is the
        // batch's alone: one for each data archive.
        host.asked.clear();
        std::vector<veskFileInfo> files;
        for (const Build::File& f : build.files) files.push_back(InfoOf(f));
        Reports reports;
        ASSERT_EQ(veskSuccess, RunContainerBatch(e, files, reports));
        EXPECT_EQ(build.dataArchives.size(), host.asked.size());
        for (auto& [k, results] : reports.files) EXPECT_EQ(std::vector<veskResult>{veskSuccess}, results) << k;
        for (const Build::File& f : build.files) {
            // The stored bytes are the deciphered ones: they hash to the file's key.
            std::string got(f.size, '\0');
            ASSERT_EQ(veskSuccess, e.instance->container->ReadFile(KeyOf(f.eKey), got.data(), 0, f.size));
            if (!enciphered) {
                EXPECT_TRUE(build.Encoded(f) == got) << f.eKey;
            }
        }
    }
}

TEST_F(BatchDownload, ACancelStopsRunningAndQueuedBatchesAndReportsEveryFileOnce) {
    {
        Engine e(storage, nginx.port, build.cdnConfig, g_hosts);
        // Loaded through nginx first, since the stalling node would keep an index request waiting
        // just as it does the batches.
        ASSERT_EQ(veskSuccess, e.Indexes());
    }
    // A node that sends headers and then nothing: every batch waits until it is cancelled.
    cdnpeers::FaultServer fault;
    ASSERT_TRUE(fault.Start("127.0.0.4", nginx.port, build.dir + "/root", "stall"));
    g_addresses = {"127.0.0.4"};
    Engine e(storage, nginx.port, build.cdnConfig, g_hosts);
    ASSERT_EQ(veskSuccess, e.Indexes());
    std::vector<veskFileInfo> files;
    for (const Build::File& f : build.files) files.push_back(InfoOf(f));
    Reports reports;
    veskAsyncOp op;
    {
        auto state = e.instance->async->Start<veskAsyncBatchDownloadContainerState>(nullptr, nullptr);
        op = state->m_op;
        state->Start(ocSpan<const veskFileInfo>(files.data(), files.size()), {}, false, 0, &Reports::OnProgress,
                     &Reports::OnFile, &Reports::OnFile, &reports);
    }
    // Wait until the node holds requests, then cancel.
    ASSERT_TRUE(test_support::WaitUntil([&] {
        return fs::exists(build.dir + "/fault.log") && fs::file_size(build.dir + "/fault.log") > 0;
    }));
    testlog::Clear();
    veskAsyncOpCancel(e.instance.get(), op);
    EXPECT_EQ(veskCancelled, veskAsyncOpGetResult(e.instance.get(), op, nullptr));
    // Includes the files of batches that were still queued: they got no request, yet each must be
    // reported, and once only.
    EXPECT_EQ(files.size(), reports.files.size());
    for (auto& [key, results] : reports.files) {
        ASSERT_EQ(1u, results.size()) << key;
        EXPECT_NE(veskSuccess, results[0]) << key;
    }
}

namespace {
// One request as nginx logged it: "<data|patch> <archive> <first>-<last>".
std::vector<std::string> Requests(const std::vector<std::string>& log, size_t from) {
    std::vector<std::string> out;
    for (size_t i = from; i < log.size(); ++i) {
        const std::string& l = log[i];
        const size_t get = l.find("\"GET /tpr/product/");
        const size_t range = l.find("\"bytes=");
        if (get == std::string::npos || range == std::string::npos) continue;
        // The text found is 18 characters long with its opening quote, so the directory name,
        // "data" or "patch", begins right behind it.
        const size_t sideAt = get + 18;
        const std::string side = l.substr(sideAt, l.find('/', sideAt) - sideAt);
        // Steps over the two directory levels in front of the key: "/ab/cd/" is 7 characters. The
        // key's 32 hex digits follow.
        const size_t keyAt = sideAt + side.size() + 7;
        out.push_back(side + " " + l.substr(keyAt, 32) + " " +
                      l.substr(range + 7, l.find('"', range + 7) - range - 7));
    }
    return out;
}

// Has a separate Python model work out the expected requests from the same file list, so the span
// rules are not repeated in the test. Each call overwrites the two files in the directory. A
// script that fails is reported through EXPECT, and the lines read so far are still returned.
std::vector<std::string> RunModel(const std::string& mode, const std::string& input, const std::string& dir) {
    const std::string in = dir + "/spans.in", out = dir + "/spans.out";
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before the script opens it.
    std::ofstream(in) << input;
    const std::string cmd = "/usr/bin/python3 " PARLON_SOURCE_DIR "/tools/batch_spans/batch_spans.py " + mode + " " +
                            in + " > " + out;
    EXPECT_EQ(0, std::system(cmd.c_str()));
    std::vector<std::string> lines;
    std::ifstream f(out);
    for (std::string l; std::getline(f, l);) lines.push_back(l);
    return lines;
}

// One input line for the model, without its line end, because the reserved mode still appends the
// file's place in the container.
std::string ModelLine(const Build::File& f, const char* side) {
    return f.eKey + " " + side + " " + f.object + " " + std::to_string(f.offset) + " " + std::to_string(f.size);
}

// Like BatchDownload, but with a build whose files lie apart, so that an archive may need more
// than one request. The check for patch files keeps the tests on them from passing with nothing to
// do.
struct Spans : ::testing::Test {
    void SetUp() override {
        // Small files with gaps of 0 to 9000 bytes between them (the 8192 and 16 KiB edges among them).
        ASSERT_TRUE(build.Write("--archives 5 --patch-archives 3 --files 14 --file-size 7000 --gaps 9000"));
        ASSERT_FALSE(build.patchFiles.empty());
        ASSERT_TRUE(nginx.Start(build.dir));
        g_addresses = {"127.0.0.2"};
        testlog::Clear();
    }
    Build build;
    cdnpeers::Nginx nginx;
};
}  // namespace

TEST_F(Spans, RequestsFollowTheSpanRulesUnreservedAndReserved) {
    for (bool reserve : {false, true}) {
        SCOPED_TRACE(reserve ? "reserved" : "unreserved");
        testlog::Clear();
        // Each mode gets a storage directory of its own, so the second pass does not meet the
        // files the first one stored.
        Engine e(build.dir + (reserve ? "/storage-r" : "/storage-u"), nginx.port, build.cdnConfig, g_hosts);
        ASSERT_EQ(veskSuccess, e.Indexes());
        std::vector<veskFileInfo> data, patch;
        for (const Build::File& f : build.files) data.push_back(InfoOf(f));
        for (const Build::File& f : build.patchFiles) patch.push_back(InfoOf(f));
        const size_t before = nginx.Log(0).size();
        Reports reports;
        veskAsyncOp op;
        uint32_t slots = 0;
        {
            auto state = e.instance->async->Start<veskAsyncBatchDownloadContainerState>(nullptr, nullptr);
            op = state->m_op;
            // A budget of 0: one slot (and the warning), so the requests come in span order.
            state->Start(ocSpan<const veskFileInfo>(data.data(), data.size()),
                         ocSpan<const veskFileInfo>(patch.data(), patch.size()), reserve, 0, &Reports::OnProgress,
                         &Reports::OnFile, &Reports::OnFile, &reports);
            // Read while the handle is still held; after the block only the operation's number is
            // left.
            slots = state->SlotCount();
        }
        ASSERT_EQ(veskSuccess, veskAsyncOpGetResult(e.instance.get(), op, nullptr));
        EXPECT_EQ(1u, slots);
        EXPECT_EQ(1u, LogCount("Memory limit is below minimum for batch download."));
        EXPECT_EQ(data.size() + patch.size(), reports.files.size());
        for (auto& [key, results] : reports.files) EXPECT_EQ(std::vector<veskResult>{veskSuccess}, results) << key;

        std::string input;
        // Builds the model's input and checks the stored bytes on the way. It can run only after
        // the operation has ended: in reserved mode the model needs the container archive and
        // offset each file was given, since whether files share a request also depends on where
        // they land.
        auto add = [&](const Build::File& f, const char* side) {
            input += ModelLine(f, side);
            if (reserve) {
                veskKey k = KeyOf(f.eKey);
                veskFileMetaData m{};
                EXPECT_EQ(veskSuccess, e.instance->container->GetFilesContainerState(&k, 1, &m));
                input += " " + std::to_string(m.address.archive) + " " + std::to_string(m.address.offset);
            }
            input += "\n";
            // Stored as the CDN serves it, patch files from "patch/".
            std::string got(f.size, '\0');
            ASSERT_EQ(veskSuccess, e.instance->container->ReadFile(KeyOf(f.eKey), got.data(), 0, f.size)) << f.eKey;
            EXPECT_EQ(Md5Hex(build.Encoded(f, side)), Md5Hex(got)) << f.eKey;
        };
        for (const Build::File& f : build.files) add(f, "data");
        for (const Build::File& f : build.patchFiles) add(f, "patch");
        const std::vector<std::string> want = RunModel(reserve ? "reserved" : "unreserved", input, build.dir);
        const std::vector<std::string> got = Requests(nginx.Log(before + want.size()), before);
        // The lists must agree in order as well as in content. That works because the budget of 0
        // leaves a single slot, so one request ends before the next begins.
        EXPECT_EQ(want, got);
        // The build's gaps split archives into several spans.
        EXPECT_GT(want.size(), build.dataArchives.size() + build.patchArchives.size());
    }
}

namespace {
// Keyed by the file's address and not by its encoding key, so two entries that share a key are
// still told apart; the test with one key given twice depends on this.
struct LooseReports {
    std::mutex mutex;
    std::map<const veskLooseFile*, std::vector<veskResult>> files;
    static void OnFile(void* ctx, const veskLooseFile* f, veskResult r) {
        auto* self = static_cast<LooseReports*>(ctx);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->files[f].push_back(r);
    }
    static void OnProgress(void*, const veskFileInfo&, const veskUpdateProgress&) {}
};

// The build's data files as install-folder files "files/<e-key>.bin".
struct LooseList {
    std::vector<std::unique_ptr<veskLooseFile>> files;
    std::deque<std::string> paths;
    std::vector<const veskLooseFile*> list;
    explicit LooseList(const Build& build) {
        for (const Build::File& f : build.files) {
            const Build::Content& c = build.contents.at(f.eKey);
            auto lf = std::make_unique<veskLooseFile>();
            lf->file = InfoOf(f);
            lf->file.contentKey = KeyOf(c.cKey);
            lf->file.decodedSize = uint32_t(c.size);
            lf->file.espec = c.espec.c_str();
            paths.push_back("files/" + f.eKey + ".bin");
            lf->path = paths.back().c_str();
            // Derived from the content key, so that must be set first. The encoding key set by
            // InfoOf plays no part in it.
            lf->storageKey = veskLooseFileStorageKey(lf->file.contentKey);
            list.push_back(lf.get());
            files.push_back(std::move(lf));
        }
    }
};

// The counterpart of RunContainerBatch for install-folder files, with a budget of 0. The storage,
// the list and the reports must stay alive until the result is there; the state handle is given up
// before the wait.
veskResult RunLooseBatch(Engine& e, veskLooseFileStorage& storage, const LooseList& files, LooseReports& reports) {
    veskAsyncOp op;
    {
        auto state = e.instance->async->Start<veskAsyncBatchDownloadLooseState>(nullptr, nullptr);
        op = state->m_op;
        state->Start(&storage, ocSpan<const veskLooseFile* const>(files.list.data(), files.list.size()), 0,
                     &LooseReports::OnProgress, &LooseReports::OnFile, &reports);
    }
    return veskAsyncOpGetResult(e.instance.get(), op, nullptr);
}
}  // namespace

// Loose files are decoded as they arrive, and bytes between two files would have no place to go,
// so only files that touch share a request. Both the requests and the decoded files on disk are
// checked.
TEST_F(Spans, LooseFilesShareARequestOnlyWhenAdjacentAndDecodeIntoTheFolder) {
    Engine e(build.dir + "/storage", nginx.port, build.cdnConfig, g_hosts);
    ASSERT_EQ(veskSuccess, e.Indexes());
    const std::string installDir = build.dir + "/install";
    veskLooseFileStorage storage;
    ASSERT_EQ(veskSuccess,
              storage.Initialize(veskInstanceLooseFileServices(e.instance.get()), "prod", nullptr, installDir.c_str(),
                                 0, veskLooseFileStorageContainerless, nullptr, nullptr));
    const LooseList loose(build);
    const std::vector<const veskLooseFile*>& list = loose.list;
    std::string input;
    for (const Build::File& f : build.files) input += ModelLine(f, "data") + "\n";
    const size_t before = nginx.Log(0).size();
    LooseReports reports;
    ASSERT_EQ(veskSuccess, RunLooseBatch(e, storage, loose, reports));
    EXPECT_EQ(list.size(), reports.files.size());
    for (auto& [f, results] : reports.files) EXPECT_EQ(std::vector<veskResult>{veskSuccess}, results) << f->path;
    // Even one byte between two files makes two requests.
    const std::vector<std::string> want = RunModel("loose", input, build.dir);
    EXPECT_EQ(want, Requests(nginx.Log(before + want.size()), before));
    bool oneByteGap = false;
    for (size_t i = 1; i < build.files.size(); ++i) {
        const Build::File &a = build.files[i - 1], &b = build.files[i];
        // Looks for neighbours exactly one byte apart: a file at 100 with 50 bytes ends before
        // 150, and the next one starts at 151. Without such a pair in the build, the rule for the
        // smallest gap would go untested.
        oneByteGap |= a.object == b.object && a.offset + a.size + 1 == b.offset;
    }
    EXPECT_TRUE(oneByteGap) << "the build has no one-byte gap";
    // The content key is the MD5 of the decoded bytes, so hashing the file on disk checks download
    // and decoding together.
    for (const auto& lf : loose.files)
        EXPECT_EQ(Hex(lf->file.contentKey), Md5Hex(ReadAll(installDir + "/" + lf->path))) << lf->path;
    storage.Terminate();

    // Refusals: no storage, or nothing to fetch.
    for (bool noStorage : {true, false}) {
        auto state = e.instance->async->Start<veskAsyncBatchDownloadLooseState>(nullptr, nullptr);
        const veskAsyncOp refused = state->m_op;
        // Each round has one reason for refusal: first a full list without storage, then a storage
        // with an empty list.
        state->Start(noStorage ? nullptr : &storage,
                     ocSpan<const veskLooseFile* const>(list.data(), noStorage ? list.size() : 0), 0,
                     &LooseReports::OnProgress, &LooseReports::OnFile, &reports);
        // Gives the handle up by hand before the wait, which the inner blocks do in the other
        // tests.
        state.Release();
        EXPECT_EQ(veskInvalidParameter, veskAsyncOpGetResult(e.instance.get(), refused, nullptr));
    }
}

// Loose files decode each block whole however the reads cut the range: across two reads or many,
// or many blocks and files in one read; every file ends up its content's bytes.
TEST(BatchDownloadHost, LooseFilesCutAtAnyPointOrInOneReadDecodeExactly) {
    Build build;
    ASSERT_TRUE(build.Write("--archives 3"));
    // Without at least one file encoded in blocks, nothing here would cut through a block, and the
    // cases below would prove little.
    ASSERT_TRUE(std::any_of(build.files.begin(), build.files.end(), [](const Build::File& f) { return f.Blocks(); }));
    const struct {
        const char* name;
        size_t step;
    } cases[] = {{"random cuts", 0}, {"one read per range", size_t(1) << 30}, {"reads of 4093 bytes", 4093}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CuttingHost host;
        host.cdn = build.cdn;
        host.step = c.step;
        g_addresses = {"127.0.0.2"};
        // Named after the step (0, 1073741824, 4093), so each case has its own storage and install
        // folder and cannot pass on the files of an earlier one.
        const std::string dir = build.dir + "/" + std::to_string(c.step);
        Engine e(dir + "/storage", 1, build.cdnConfig, g_hosts, {"cdn.test"}, &CuttingHost::Download, &host);
        ASSERT_EQ(veskSuccess, e.Indexes());
        host.asked.clear();
        veskLooseFileStorage storage;
        ASSERT_EQ(veskSuccess, storage.Initialize(veskInstanceLooseFileServices(e.instance.get()), "prod", nullptr,
                                                  (dir + "/install").c_str(), 0, veskLooseFileStorageContainerless,
                                                  nullptr, nullptr));
        const LooseList loose(build);
        LooseReports reports;
        ASSERT_EQ(veskSuccess, RunLooseBatch(e, storage, loose, reports));
        EXPECT_FALSE(host.asked.empty());
        EXPECT_EQ(loose.list.size(), reports.files.size());
        for (auto& [f, results] : reports.files) EXPECT_EQ(std::vector<veskResult>{veskSuccess}, results) << f->path;
        for (const auto& lf : loose.files)
            EXPECT_EQ(Hex(lf->file.contentKey), Md5Hex(ReadAll(dir + "/install/" + lf->path))) << lf->path;
        storage.Terminate();
    }
}

TEST_F(Spans, FailuresOfOneFileAndOfTheWholeBatch) {
    Engine e(build.dir + "/storage", nginx.port, build.cdnConfig, g_hosts);
    ASSERT_EQ(veskSuccess, e.Indexes());
    // One archive gone from the CDN: its files end with veskNotFound, the others and the operation with
    // veskSuccess.
    const std::string gone = build.files.front().object;
    // Removed after the indexes were loaded: the lookup still finds its files there, and the
    // failure comes only from the request.
    fs::remove(build.cdn + "/data/" + TriePath(gone));
    std::vector<veskFileInfo> data;
    for (const Build::File& f : build.files) data.push_back(InfoOf(f));
    Reports reports;
    // The operation as a whole succeeds although one archive is missing. Such a failure is told
    // only through the file callbacks, so a caller has to look at those too.
    ASSERT_EQ(veskSuccess, RunContainerBatch(e, data, reports));
    EXPECT_EQ(data.size(), reports.files.size());
    for (const Build::File& f : build.files)
        EXPECT_EQ(std::vector<veskResult>{f.object == gone ? veskNotFound : veskSuccess}, reports.files[f.eKey])
            << f.eKey;

    // A queue that cannot download: both batches end at start with veskNotSupported, no file callback.
    veskInstance idle;
    idle.aio = e.aio;
    idle.storagePath.Assign(e.instance->storagePath.CStr(), e.instance->storagePath.Length());
    veskInstanceInitializeTaskScheduler(&idle, 1, ~0ull, ocThreadPriorityNormal);
    Reports none;
    LooseReports looseNone;
    // It has no path and the storage below is not initialized. That suffices, because the
    // operation is expected to end at its start, before it needs either.
    veskLooseFile lf;
    lf.file = data[0];
    const veskLooseFile* list[1] = {&lf};
    veskLooseFileStorage storage;
    for (bool loose : {false, true}) {
        SCOPED_TRACE(loose ? "loose" : "container");
        veskAsyncOp op;
        if (loose) {
            auto state = idle.async->Start<veskAsyncBatchDownloadLooseState>(nullptr, nullptr);
            op = state->m_op;
            state->Start(&storage, ocSpan<const veskLooseFile* const>(list, 1), 1ull << 30, &LooseReports::OnProgress,
                         &LooseReports::OnFile, &looseNone);
        } else {
            auto state = idle.async->Start<veskAsyncBatchDownloadContainerState>(nullptr, nullptr);
            op = state->m_op;
            state->Start(ocSpan<const veskFileInfo>(data.data(), data.size()), {}, true, 1ull << 30,
                         &Reports::OnProgress, &Reports::OnFile, &Reports::OnFile, &none);
        }
        EXPECT_EQ(veskNotSupported, veskAsyncOpGetResult(&idle, op, nullptr));
    }
    EXPECT_TRUE(none.files.empty());
    EXPECT_TRUE(looseNone.files.empty());
    // The aio object is still e's. The borrowed pointer is taken out before idle goes out of
    // scope.
    idle.aio = nullptr;
}

// Slots are bounded from two sides, by the request limit and by the memory budget, and there is
// always at least one. The three cases let each of these rules decide once.
TEST(BatchSlots, DownloadsInFlightStayWithinTwiceTheConcurrencyAndTheBudget) {
    Build build;
    ASSERT_TRUE(build.Write("--archives 24 --files 4 --file-size 30000"));
    cdnpeers::Nginx nginx;
    nginx.serverExtra = "limit_rate 512k;";  // requests overlap long enough to be counted
    ASSERT_TRUE(nginx.Start(build.dir));
    g_addresses = {"127.0.0.2"};
    std::vector<veskFileInfo> files;
    for (const Build::File& f : build.files) files.push_back(InfoOf(f));
    struct Case {
        uint32_t concurrency;
        uint64_t units;  // budget in slot units
    } cases[] = {{8, 3}, {2, 100}, {8, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.concurrency) + " requests, budget " + std::to_string(c.units));
        Engine e(build.dir + "/storage-" + std::to_string(c.concurrency) + "-" + std::to_string(c.units), nginx.port,
                 build.cdnConfig, g_hosts);
        ASSERT_EQ(veskSuccess, e.Indexes());
        e.instance->downloadQueue->SetMaxConcurrentRequests(c.concurrency);
        const uint64_t unit =
            veskAsyncBatchDownloadContainerState::GetMinimumMemoryRequired(*e.instance->downloadQueue);
        // Twice the request limit or what the budget pays for, whichever is less, but at least
        // one. With the limits set here: 8 requests and 3 units give 3, 2 requests and 100 units
        // give 4, and 8 requests and 0 units give 0, raised to 1.
        const uint32_t limit = uint32_t(
            std::max<uint64_t>(1, std::min<uint64_t>(2ull * e.instance->downloadQueue->ConfiguredMaximum(), c.units)));
        Reports reports;
        veskAsyncOp op;
        {
            auto state = e.instance->async->Start<veskAsyncBatchDownloadContainerState>(nullptr, nullptr);
            op = state->m_op;
            state->Start(ocSpan<const veskFileInfo>(files.data(), files.size()), {}, false, c.units * unit,
                         &Reports::OnProgress, &Reports::OnFile, &Reports::OnFile, &reports);
            EXPECT_EQ(limit, state->SlotCount());
        }
        // The downloader's rebalancing may raise the queue's maximum by one a second while
        // throughput is left unspent (a slow run on a busy machine); the slots never grow.
        uint32_t most = 0, queueMaximum = c.concurrency;
        // Samples the number of active downloads every 2 ms. A short peak between two samples can
        // be missed, so the highest value seen may be too low but not too high.
        while (!veskAsyncOpIsComplete(e.instance.get(), op)) {
            queueMaximum = std::max(queueMaximum, e.instance->downloadQueue->CurrentMaximum());
            most = std::max(most, e.instance->downloadQueue->ActiveCount());
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_EQ(veskSuccess, veskAsyncOpGetResult(e.instance.get(), op, nullptr));
        EXPECT_LE(most, std::min(limit, queueMaximum));
        // Keeps the upper bound from holding trivially: at least one sample must have caught a
        // running download, which the rate limit on nginx makes long enough to see.
        EXPECT_GE(most, 1u);
        EXPECT_EQ(files.size(), reports.files.size());
    }
}

namespace {
// The storage directory becomes a small tmpfs in a mount namespace of this process's own (a forked
// child, single-threaded as unshare wants). False when the system allows none.
bool MountSmallStorage(const std::string& dir, const char* size) {
    // Read before unshare: in the new user namespace, until a mapping is written, both calls
    // return the overflow id and not the real one.
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    // Linux lets an unprivileged process write its gid_map only after setgroups has been denied,
    // so this line has to come before the group mapping.
    std::ofstream("/proc/self/setgroups") << "deny";
    // Maps root inside the namespace to the caller's own id outside, for one id: with uid 1000 the
    // line reads "0 1000 1". As root there, the process may mount a tmpfs without any rights
    // outside.
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
    return mount("tmpfs", dir.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
}
}  // namespace

// Fills a real, very small file system and does not fake the error. This happens in a forked
// child, so the mount stays out of the test process, and the child can only speak through its exit
// code.
TEST_F(BatchDownload, AFullContainerStartsNoNewSpanAndEndsWith10) {
    {
        // The Engine ends with this block, before the fork, and leaves storage filled with the
        // indexes that the child copies.
        Engine e(storage, nginx.port, build.cdnConfig, g_hosts);
        ASSERT_EQ(veskSuccess, e.Indexes());
    }
    const std::string small = build.dir + "/small";
    fs::create_directories(small);
    const size_t before = nginx.Log(0).size();
    test_support::Process child;
    // The child's exit code carries the verdict: 77 if no mount was possible, 90 if the indexes
    // failed, 91 if a file was not reported exactly once, 92 if files were missing or none met the
    // full disk, and otherwise the operation's result. A GoogleTest failure inside the child would
    // not reach the parent.
    ASSERT_TRUE(child.Fork([&]() -> int {
        // Mounted before the copy; the other way round, the tmpfs would cover the copied files.
        // Only user and mount namespaces are new, so the child still reaches nginx on loopback.
        if (!MountSmallStorage(small, "3m")) return 77;
        // The indexes come along; the container fills up with the data.
        fs::copy(storage, small, fs::copy_options::recursive);
        fs::remove_all(small + "/data");
        Engine e(small, nginx.port, build.cdnConfig, g_hosts);
        if (e.Indexes() != veskSuccess) return 90;
        std::vector<veskFileInfo> files;
        for (const Build::File& f : build.files) files.push_back(InfoOf(f));
        Reports reports;
        veskAsyncOp op;
        {
            auto state = e.instance->async->Start<veskAsyncBatchDownloadContainerState>(nullptr, nullptr);
            op = state->m_op;
            state->Start(ocSpan<const veskFileInfo>(files.data(), files.size()), {}, false, 0, &Reports::OnProgress,
                         &Reports::OnFile, &Reports::OnFile, &reports);
        }
        const veskResult r = veskAsyncOpGetResult(e.instance.get(), op, nullptr);
        // Every file is reported once, and those of the spans that never started with the same 10.
        size_t full = 0;
        for (auto& [key, results] : reports.files) {
            if (results.size() != 1) return 91;
            full += results[0] == veskDiskFull;
        }
        if (reports.files.size() != files.size() || full == 0) return 92;
        return int(r);
    }));
    const int status = child.Wait();
    ASSERT_TRUE(WIFEXITED(status));
    // Tested before the comparison, so a system that forbids the namespace skips the test and does
    // not fail it.
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(int(veskDiskFull), WEXITSTATUS(status));
    // One slot: the requests stopped at the span that found the disk full.
    EXPECT_LT(nginx.Log(0).size() - before, build.dataArchives.size());
}

TEST_F(Spans, ALooseCompletionWithoutAnEntryIsLoggedOnceAndDropped) {
    Engine e(build.dir + "/storage", nginx.port, build.cdnConfig, g_hosts);
    ASSERT_EQ(veskSuccess, e.Indexes());
    const std::string installDir = build.dir + "/install";
    veskLooseFileStorage storage;
    ASSERT_EQ(veskSuccess,
              storage.Initialize(veskInstanceLooseFileServices(e.instance.get()), "prod", nullptr, installDir.c_str(),
                                 0, veskLooseFileStorageContainerless, nullptr, nullptr));
    // One key twice (which a caller must not do): the later completion finds no entry.
    const Build::File& f = build.files[0];
    const Build::Content& c = build.contents.at(f.eKey);
    // The operation is given pointers to these arrays, so they are declared outside the block that
    // starts it and last until its result has been read.
    veskLooseFile files[2];
    const char* paths[2] = {"files/a.bin", "files/b.bin"};
    const veskLooseFile* list[2];
    for (int i = 0; i < 2; ++i) {
        files[i].file = InfoOf(f);
        files[i].file.contentKey = KeyOf(c.cKey);
        files[i].file.decodedSize = uint32_t(c.size);
        files[i].file.espec = c.espec.c_str();
        // The two entries share their keys but not their paths, so each writes to its own file
        // even when both run at once.
        files[i].path = paths[i];
        files[i].storageKey = veskLooseFileStorageKey(files[i].file.contentKey);
        list[i] = &files[i];
    }
    testlog::Clear();
    LooseReports reports;
    veskAsyncOp op;
    {
        auto state = e.instance->async->Start<veskAsyncBatchDownloadLooseState>(nullptr, nullptr);
        op = state->m_op;
        // Two slots: both spans run at once, the second entry replacing the first.
        state->Start(&storage, ocSpan<const veskLooseFile* const>(list, 2),
                     2 * veskAsyncBatchDownloadLooseState::GetMinimumMemoryRequired(*e.instance->downloadQueue),
                     &LooseReports::OnProgress, &LooseReports::OnFile, &reports);
    }
    EXPECT_EQ(veskSuccess, veskAsyncOpGetResult(e.instance.get(), op, nullptr));
    size_t calls = 0;
    for (auto& [lf, results] : reports.files) calls += results.size();
    // Each completion is reported or (without its entry) logged once and dropped; almost always the
    // second, unless the first span ended before the second one started.
    EXPECT_GE(calls, 1u);
    EXPECT_EQ(2u, calls + LogCount("completed without a pending entry"));
    storage.Terminate();
}

TEST_F(Spans, OnlyPatchFilesAreAskedFromPatchAndReportedAsPatchFiles) {
    Engine e(build.dir + "/storage", nginx.port, build.cdnConfig, g_hosts);
    ASSERT_EQ(veskSuccess, e.Indexes());
    std::vector<veskFileInfo> patch;
    for (const Build::File& f : build.patchFiles) patch.push_back(InfoOf(f));
    Reports data, patches;
    // The operation hands one context to both file callbacks. This pairs the two reports behind
    // that one pointer, so a file reported through the wrong callback ends up in the wrong list.
    // It needs no lock, as Reports::OnFile takes its own.
    struct Both {
        Reports* data;
        Reports* patches;
        static void OnData(void* c, const veskFileInfo& f, veskResult r) {
            Reports::OnFile(static_cast<Both*>(c)->data, f, r);
        }
        static void OnPatch(void* c, const veskFileInfo& f, veskResult r) {
            Reports::OnFile(static_cast<Both*>(c)->patches, f, r);
        }
        static void OnProgress(void*, const veskFileInfo&, const veskUpdateProgress&) {}
    } both{&data, &patches};
    const size_t before = nginx.Log(0).size();
    veskAsyncOp op;
    {
        auto state = e.instance->async->Start<veskAsyncBatchDownloadContainerState>(nullptr, nullptr);
        op = state->m_op;
        state->Start({}, ocSpan<const veskFileInfo>(patch.data(), patch.size()), true, 1ull << 30, &Both::OnProgress,
                     &Both::OnData, &Both::OnPatch, &both);
    }
    ASSERT_EQ(veskSuccess, veskAsyncOpGetResult(e.instance.get(), op, nullptr));
    EXPECT_TRUE(data.files.empty());
    EXPECT_EQ(patch.size(), patches.files.size());
    for (auto& [key, results] : patches.files) EXPECT_EQ(std::vector<veskResult>{veskSuccess}, results) << key;
    const std::vector<std::string> asked = Requests(nginx.Log(before + 1), before);
    EXPECT_FALSE(asked.empty());
    // A match at position 0 means the line starts with "patch ". The indexes were fetched before
    // the mark, so these are requests of the batch alone.
    for (const std::string& r : asked) EXPECT_EQ(0u, r.find("patch ")) << r;
}

namespace {
// A build whose data is one long archive: a block-encoded file of 41 MB behind a small one.
struct LongSpan : ::testing::Test {
    void SetUp() override {
        source = fs::temp_directory_path() / ("long_span_" + std::to_string(getpid()));
        fs::create_directories(source);
        // The fixed seed gives the same file in every run. Random bytes hardly compress, so the
        // encoded file stays about as long as its source and the archive keeps the length these
        // tests need.
        std::mt19937 rng(88);
        std::string big(41000000, '\0');
        for (char& c : big) c = char(rng());
        std::ofstream(source / "big.bin", std::ios::binary) << big;
        std::ofstream(source / "small.txt") << std::string(5000, 's');
        g_addresses = {"127.0.0.2"};
        testlog::Clear();
    }
    void TearDown() override { fs::remove_all(source); }
    // The extra options are appended as they stand, so they must begin with a space. True only for
    // a single data archive that reaches past 32 MiB: at 16 MiB a piece, that means at least three
    // pieces, which the tests below answer by number.
    bool Write(const std::string& extra = "") {
        if (!build.Write("--from " + source.string() + " --patch-archives 1 --loose 2 --files 4" + extra)) return false;
        // The end of the last file, counted from the archive's first byte. Taking the maximum
        // makes the order of the files irrelevant.
        for (const Build::File& f : build.files) span = std::max<uint64_t>(span, f.offset + f.size);
        return build.dataArchives.size() == 1 && span > (32u << 20);
    }
    std::vector<veskFileInfo> Infos() const {
        std::vector<veskFileInfo> infos;
        for (const Build::File& f : build.files) infos.push_back(InfoOf(f));
        return infos;
    }
    fs::path source;
    Build build;
    uint64_t span = 0;  // the archive's files, from its first byte
};

// The data archive's ranges in a log, as (first, last), in ascending order.
std::vector<std::pair<uint64_t, uint64_t>> ArchiveRanges(const std::vector<std::string>& log, size_t from,
                                                         const std::string& archive) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (size_t i = from; i < log.size(); ++i) {
        const std::string& l = log[i];
        const size_t at = l.find("\"bytes=");
        if (l.find("/data/" + TriePath(archive) + " ") == std::string::npos || at == std::string::npos) continue;
        const unsigned long long first = std::stoull(l.substr(at + 7));
        // The search for the dash starts at the range, so dashes earlier in the line, as in a
        // date, are not taken for it.
        const unsigned long long last = std::stoull(l.substr(l.find('-', at) + 1));
        out.emplace_back(first, last);
    }
    std::sort(out.begin(), out.end());
    return out;
}
}  // namespace

TEST_F(LongSpan, ALongArchiveSpanComesAsConsecutivePiecesAndLandsByteExact) {
    ASSERT_TRUE(Write());
    cdnpeers::Nginx nginx;
    ASSERT_TRUE(nginx.Start(build.dir));
    const std::string archive = *build.dataArchives.begin();
    const auto checkRanges = [&](size_t before) {
        const auto ranges = ArchiveRanges(nginx.Log(before + 3), before, archive);
        // Consecutive pieces of 16 MiB from the first file to the last file's end, each asked once.
        // (That they are asked at once is shown by the held pieces below; which connection serves
        // each is the downloader's choice.)
        ASSERT_EQ((span + (16u << 20) - 1) / (16u << 20), ranges.size());
        // Each range must begin where the one before it ended, and the last must end with the
        // span. Together this rules out gaps, overlaps and repeated pieces.
        uint64_t next = 0;
        for (const auto& [first, last] : ranges) {
            EXPECT_EQ(next, first);
            EXPECT_EQ(std::min<uint64_t>(first + (16u << 20), span) - 1, last);
            next = last + 1;
        }
        EXPECT_EQ(span, next);
    };

    // Both ways of reserving space in the container must lead to the same requests and the same
    // bytes. Each pass has its own storage, so the second one downloads again.
    for (bool reserve : {false, true}) {
        SCOPED_TRACE(reserve ? "reserved in the container" : "reserved by the streamers");
        const std::string storage = build.dir + (reserve ? "/reserved" : "/storage");
        Engine e(storage, nginx.port, build.cdnConfig, g_hosts);
        ASSERT_EQ(veskSuccess, e.Indexes());
        const size_t before = nginx.Log(0).size();
        const std::vector<veskFileInfo> files = Infos();
        Reports reports;
        veskAsyncOp op;
        {
            auto state = e.instance->async->Start<veskAsyncBatchDownloadContainerState>(nullptr, nullptr);
            op = state->m_op;
            state->Start(ocSpan<const veskFileInfo>(files.data(), files.size()), {}, reserve, 0,
                         &Reports::OnProgress, &Reports::OnFile, &Reports::OnFile, &reports);
        }
        ASSERT_EQ(veskSuccess, veskAsyncOpGetResult(e.instance.get(), op, nullptr));
        for (auto& [key, results] : reports.files) EXPECT_EQ(std::vector<veskResult>{veskSuccess}, results) << key;
        checkRanges(before);
        for (const Build::File& f : build.files) {
            std::string got(f.size, '\0');
            ASSERT_EQ(veskSuccess, e.instance->container->ReadFile(KeyOf(f.eKey), got.data(), 0, f.size));
            EXPECT_EQ(f.md5, Md5Hex(got)) << f.eKey;
        }
    }

    // Into install-folder files: each decoded in order through its one streamer.
    Engine e(build.dir + "/loose", nginx.port, build.cdnConfig, g_hosts);
    ASSERT_EQ(veskSuccess, e.Indexes());
    const std::string installDir = build.dir + "/install-long";
    veskLooseFileStorage storage;
    ASSERT_EQ(veskSuccess,
              storage.Initialize(veskInstanceLooseFileServices(e.instance.get()), "prod", nullptr, installDir.c_str(),
                                 0, veskLooseFileStorageContainerless, nullptr, nullptr));
    const LooseList files(build);
    const size_t before = nginx.Log(0).size();
    LooseReports reports;
    ASSERT_EQ(veskSuccess, RunLooseBatch(e, storage, files, reports));
    for (auto& [f, results] : reports.files) EXPECT_EQ(std::vector<veskResult>{veskSuccess}, results) << f->path;
    checkRanges(before);
    for (const auto& lf : files.files)
        EXPECT_EQ(Hex(lf->file.contentKey), Md5Hex(ReadAll(installDir + "/" + lf->path))) << lf->path;
    storage.Terminate();
}

// Pieces asked at once and answered in any order, a bad byte in one of them, a cancel while some
// are held: each file gets its own bytes once, in order, or reports once.
TEST_F(LongSpan, PiecesAnsweredOutOfOrderFlippedOrCancelled) {
    const char* key = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
    ASSERT_TRUE(Write(std::string(" --kestrin ") + key));
    // Picks the larger file without relying on their order in the build. It must be a reference
    // into build.files, because the checks below recognise the file by its address.
    const Build::File& big = build.files[0].size > build.files[1].size ? build.files[0] : build.files[1];
    struct Case {
        const char* name;
        std::vector<int> order;  // pieces by number, as answered; -1: cancel the operation here
        int flipPiece;           // a piece with one byte changed inside the big file's blocks
    };
    const Case cases[] = {
        {"last first", {2, 1, 0}, -1},
        {"middle first", {1, 0, 2}, -1},
        {"a bad byte in a held piece", {1, 2, 0}, 1},
        {"cancel with a piece held", {1, -1}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The difference of the two addresses is the case's number, 0 to 3, so each case has its
        // own directory. It works only because the loop variable is a reference into the array.
        const std::string storage = build.dir + "/storage-" + std::to_string(&c - cases);
        {
            // Nginx lives only as long as it takes to store the configurations and indexes. After
            // this block, the pieces can come from the gated host alone.
            cdnpeers::Nginx nginx;
            ASSERT_TRUE(nginx.Start(build.dir));
            Engine first(storage, nginx.port, build.cdnConfig, g_hosts, {"cdn.test"}, nullptr, nullptr, nullptr, 32,
                         key);
            ASSERT_EQ(veskSuccess, first.Indexes());
        }
        samplebuild::GatedHost host;
        host.cdn = build.cdn;
        Engine e(storage, 1, build.cdnConfig, g_hosts, {"cdn.test"}, &samplebuild::GatedHost::Download, &host,
                 &samplebuild::GatedHost::Cancel, 32, key);
        ASSERT_EQ(veskSuccess, e.Indexes());
        const std::vector<veskFileInfo> files = Infos();
        Reports reports;
        veskAsyncOp op;
        {
            auto state = e.instance->async->Start<veskAsyncBatchDownloadContainerState>(nullptr, nullptr);
            op = state->m_op;
            state->Start(ocSpan<const veskFileInfo>(files.data(), files.size()), {}, true, 0, &Reports::OnProgress,
                         &Reports::OnFile, &Reports::OnFile, &reports);
        }
        // Three pieces asked at once, one for each connection a host is given.
        ASSERT_TRUE(host.AwaitHeld(3));
        EXPECT_EQ(3u, host.HeldCount());
        bool cancelled = false;
        for (int piece : c.order) {
            if (piece < 0) {
                veskAsyncOpCancel(e.instance.get(), op);
                cancelled = true;
                break;
            }
            // Starts at a value one past the end, meaning not found. The held requests may stand
            // in any order, so the piece is found by its offset: piece 2 begins at 33554432.
            size_t at = host.HeldCount();
            {
                std::lock_guard<std::mutex> g(host.mutex);
                for (size_t i = 0; i < host.held.size(); ++i)
                    if (host.held[i].offset == uint64_t(piece) * (16u << 20)) at = i;
            }
            ASSERT_LT(at, host.HeldCount());
            const samplebuild::GatedHost::Held h = host.Take(at);
            // A byte a block into the piece: inside the big file, which fills every piece.
            std::vector<uint32_t> flips;
            if (piece == c.flipPiece) flips.push_back(300000);
            host.Serve(h, 206, flips);
        }
        const veskResult result = veskAsyncOpGetResult(e.instance.get(), op, nullptr);
        EXPECT_EQ(files.size(), reports.files.size());
        for (const Build::File& f : build.files) {
            // For a file that was not reported, operator[] makes an empty list, and the ASSERT on
            // its size then fails; a missing report cannot slip through.
            const std::vector<veskResult>& results = reports.files[f.eKey];
            ASSERT_EQ(1u, results.size()) << f.eKey;
            if (cancelled) {
                EXPECT_EQ(veskCancelled, result);
                // After a cancel only the big file must have failed, as two of its pieces were
                // still held. The small file may have ended either way, and no stored bytes are
                // read.
                if (&f == &big) {
                    EXPECT_NE(veskSuccess, results[0]);
                }
                continue;
            }
            EXPECT_EQ(veskSuccess, result);
            const bool bad = c.flipPiece >= 0 && &f == &big;
            EXPECT_EQ(bad ? veskDataError : veskSuccess, results[0]) << f.eKey;
            if (bad) continue;
            std::string got(f.size, '\0');
            ASSERT_EQ(veskSuccess, e.instance->container->ReadFile(KeyOf(f.eKey), got.data(), 0, f.size));
            // The stored bytes are the deciphered ones.
            EXPECT_EQ(f.md5, Md5Hex(got)) << f.eKey;
        }
        // Requests still held at the cancel must have been withdrawn by the time the result is
        // there, so nothing is left waiting on the host.
        EXPECT_EQ(0u, host.HeldCount());
    }
}

namespace {
// The decoded bytes a residency record holds for a file, and whether each recorded span's bytes on
// disk are the source's.
uint64_t RecordedAndExact(veskLooseFileStorage& storage, const veskLooseFile& f, const std::string& disk,
                          const std::string& source, bool& exact) {
    std::vector<veskSpan> spans(4096);
    const veskSpan all{0, f.file.decodedSize};
    uint32_t n = storage.GetResidentFileSpans(f.storageKey, spans.data(), uint32_t(spans.size()), all);
    // The count returned may be larger than the buffer, so it is cut to what the buffer holds
    // before the loop reads from it.
    n = std::min<uint32_t>(n, uint32_t(spans.size()));
    uint64_t covered = 0;
    exact = true;
    for (uint32_t i = 0; i < n; ++i) {
        covered += spans[i].size;
        // The length check comes first because compare throws when the offset lies beyond the end
        // of the string, as it can with a file cut short. The sum is taken in 64 bits so it cannot
        // wrap.
        exact = exact && uint64_t(spans[i].offset) + spans[i].size <= disk.size() &&
                disk.compare(spans[i].offset, spans[i].size, source, spans[i].offset, spans[i].size) == 0;
    }
    return covered;
}

// The last progress of each file and what each file reported.
struct PieceProgress {
    std::mutex mutex;
    std::map<std::string, veskUpdateProgress> last;  // by e-key
    std::map<const veskLooseFile*, std::vector<veskResult>> files;
    static void OnFile(void* ctx, const veskLooseFile* f, veskResult r) {
        auto* self = static_cast<PieceProgress*>(ctx);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->files[f].push_back(r);
    }
    static void On(void* ctx, const veskFileInfo& f, const veskUpdateProgress& p) {
        auto* self = static_cast<PieceProgress*>(ctx);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->last[Hex(f.encodingKey)] = p;
    }
    veskUpdateProgress Of(const std::string& eKey) {
        std::lock_guard<std::mutex> lock(mutex);
        return last[eKey];
    }
};
}  // namespace

// Into install-folder files with a residency record, pieces answered in any order and one of them
// failed: every piece that came is written at its place and recorded as it arrives, progress counts
// what was received, and the file made resident afterwards asks only for the failed piece's bytes.
TEST_F(LongSpan, LoosePiecesLandAtTheirPlaceAndAFailedOneCostsOnlyItsOwnBytes) {
    ASSERT_TRUE(Write());
    const std::string sourceBig = ReadAll((source / "big.bin").string());
    // Steps on the pieces, by number: its first quarter sent, the rest sent and ended, all of it,
    // or ended with a failure (after what it sent).
    enum Step { kQuarter, kRest, kWhole, kFail };
    struct Case {
        const char* name;
        std::vector<std::pair<int, Step>> steps;
        // Derived from the steps: with the first piece cut after its quarter, 12 MiB of 16 are
        // lost; with the middle one failed, 16 MiB; with only the first piece kept, 41000000 -
        // 16777216 = 24222784 bytes.
        uint64_t lost;  // the bytes of the file that never came
    };
    const Case cases[] = {
        {"last first once the first began", {{0, kQuarter}, {2, kWhole}, {1, kWhole}, {0, kRest}}, 0},
        // Before the file's header, what comes ahead is held only up to a bound: here nothing of
        // the later pieces, each handed on in one call.
        {"the others whole before the first began", {{2, kWhole}, {1, kWhole}, {0, kWhole}}, 41000000u - (16u << 20)},
        {"the first cut after its start came, the others whole",
         {{0, kQuarter}, {2, kWhole}, {1, kWhole}, {0, kFail}},
         12u << 20},
        {"the middle one failed first", {{1, kFail}, {0, kWhole}, {2, kWhole}}, 16u << 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string storageDir = build.dir + "/loose-" + std::to_string(&c - cases);
        {
            cdnpeers::Nginx nginx;
            ASSERT_TRUE(nginx.Start(build.dir));
            Engine first(storageDir, nginx.port, build.cdnConfig, g_hosts);
            ASSERT_EQ(veskSuccess, first.Indexes());
        }
        samplebuild::GatedHost host;
        host.cdn = build.cdn;
        Engine e(storageDir, 1, build.cdnConfig, g_hosts, {"cdn.test"}, &samplebuild::GatedHost::Download, &host,
                 &samplebuild::GatedHost::Cancel);
        ASSERT_EQ(veskSuccess, e.Indexes());
        const std::string installDir = storageDir + "-install";
        veskLooseFileStorage storage;
        ASSERT_EQ(veskSuccess,
                  storage.Initialize(veskInstanceLooseFileServices(e.instance.get()), "prod", nullptr,
                                     installDir.c_str(), 0, veskLooseFileStorageResidency, nullptr, nullptr));
        const LooseList files(build);
        const veskLooseFile* big = nullptr;
        const Build::File* bigFile = nullptr;
        // Picks the largest file by its decoded size. LooseList adds its files in the order of the
        // build, so the same index gives the matching build entry, which the repair below needs
        // for the archive and offset.
        for (size_t i = 0; i < files.files.size(); ++i)
            if (big == nullptr || files.files[i]->file.decodedSize > big->file.decodedSize) {
                big = files.files[i].get();
                bigFile = &build.files[i];
            }
        ASSERT_EQ(sourceBig.size(), big->file.decodedSize);
        ASSERT_TRUE(bigFile->Blocks());
        PieceProgress progress;
        veskAsyncOp op;
        {
            auto state = e.instance->async->Start<veskAsyncBatchDownloadLooseState>(nullptr, nullptr);
            op = state->m_op;
            state->Start(&storage, ocSpan<const veskLooseFile* const>(files.list.data(), files.list.size()), 0,
                         &PieceProgress::On, &PieceProgress::OnFile, &progress);
        }
        ASSERT_TRUE(host.AwaitHeld(3));
        std::map<int, samplebuild::GatedHost::Held> taken;
        std::map<int, std::string> bodies;
        for (const auto& [piece, step] : c.steps) {
            // A piece is taken from the host at its first step and kept with its body, so that a
            // later step can go on with the same request.
            if (taken.count(piece) == 0) {
                size_t at = host.HeldCount();
                {
                    std::lock_guard<std::mutex> g(host.mutex);
                    for (size_t i = 0; i < host.held.size(); ++i)
                        if (host.held[i].offset == uint64_t(piece) * (16u << 20)) at = i;
                }
                ASSERT_LT(at, host.HeldCount()) << piece;
                taken[piece] = host.Take(at);
                const samplebuild::GatedHost::Held& h = taken[piece];
                bodies[piece] = ReadAll(build.cdn + "/" + h.path).substr(h.offset, h.size);
            }
            const samplebuild::GatedHost::Held& h = taken[piece];
            std::string& body = bodies[piece];
            // Both steps use this same cut, so quarter and rest meet exactly even when the size
            // does not divide by four.
            const size_t quarter = body.size() / 4;
            if (step == kQuarter) h.content(h.request, body.data(), uint32_t(quarter));
            if (step == kRest) {
                h.content(h.request, body.data() + quarter, uint32_t(body.size() - quarter));
                h.complete(h.request, 206);
            }
            if (step == kWhole) {
                h.content(h.request, body.data(), uint32_t(body.size()));
                h.complete(h.request, 206);
            }
            if (step == kFail) h.complete(h.request, 404);
        }
        // Waited for, but not judged: the tests of success are on the big file's own report and on
        // what is on disk.
        veskAsyncOpGetResult(e.instance.get(), op, nullptr);
        ASSERT_EQ(1u, progress.files[big].size());
        if (c.lost == 0)
            EXPECT_EQ(veskSuccess, progress.files[big][0]);
        else
            EXPECT_NE(veskSuccess, progress.files[big][0]);
        bool exact = false;
        const std::string disk = ReadAll(installDir + "/" + big->path);
        const uint64_t recorded = RecordedAndExact(storage, *big, disk, sourceBig, exact);
        EXPECT_TRUE(exact);
        if (c.lost == 0) {
            EXPECT_EQ(disk, sourceBig);
            EXPECT_TRUE(storage.IsFileResident(big->storageKey));
            storage.Terminate();
            continue;
        }
        // Everything that came is kept, less at most the blocks that cross into what did not.
        EXPECT_GE(recorded + c.lost + (1u << 20), uint64_t(big->file.decodedSize));
        EXPECT_FALSE(storage.IsFileResident(big->storageKey));

        // Made resident afterwards: only the missing blocks are asked for, and the file is whole.
        std::atomic<bool> done{false};
        uint64_t asked = 0;
        // The gated host answers nothing by itself, so a thread serves whatever the repair asks
        // for; without it the call below would not end. asked is written only on this thread and
        // read after the join, so it needs no atomic.
        std::thread server([&] {
            while (!done.load()) {
                if (host.HeldCount() == 0) {
                    usleep(2000);
                    continue;
                }
                const samplebuild::GatedHost::Held h = host.Take(0);
                asked += h.size;
                host.Serve(h, 206);
            }
        });
        const veskResult made = e.Run<veskAsyncLooseFileMakeResidentState>([&](veskAsyncLooseFileMakeResidentState& s) {
            s.MakeResident(&storage, big, {}, KeyOf(bigFile->object), bigFile->offset, nullptr, nullptr);
        });
        // Set only after the repair has returned, since it may send several requests one after
        // another and each needs an answer.
        done.store(true);
        server.join();
        EXPECT_EQ(veskSuccess, made);
        // Bounds what the repair fetched by the bytes that were missing, with 1 MiB of room for
        // blocks that have to be fetched whole. Fetching the file anew would exceed it in each
        // case that kept more than this margin.
        EXPECT_LE(asked, uint64_t(big->file.encodedSize) - recorded + (1u << 20));
        std::printf("%s: %llu of %llu bytes kept, %llu asked again\n", c.name, (unsigned long long)recorded,
                    (unsigned long long)big->file.decodedSize, (unsigned long long)asked);
        EXPECT_EQ(ReadAll(installDir + "/" + big->path), sourceBig);
        EXPECT_TRUE(storage.IsFileResident(big->storageKey));
        storage.Terminate();
    }
}
