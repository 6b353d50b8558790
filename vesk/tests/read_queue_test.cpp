// The read queue over real containers: start order by priority under a limit, nested batches,
// would-block answers, removal, and many concurrent reads of fixture files decoded on task threads.
#include "file_streamer/read_queue.h"
#include <gtest/gtest.h>
#include "container/dynamic_container.h"
#include "container/memory_container.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/fixtures.h"
#include "support/part_store.h"
#include "support/qelt_fixtures.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_UNDEFINED__)
// Sanitizers slow the reads down considerably, so those builds do a fifth of them.
constexpr int kRandomReads = 2000;
#else
constexpr int kRandomReads = 10000;
#endif

// Polls about once a millisecond, for at least two minutes, because reads finish on other threads.
// A false result lets the calling test fail instead of hanging.
bool WaitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 120000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

// A memory container whose reads wait until the test lets them complete, and that can answer
// "would block" to the next reads.
class GateContainer : public veskMemoryContainer {
public:
    // What a read needs to be carried out and completed later. The buffer and the state belong to
    // the caller and must stay valid until then.
    struct Held {
        veskKey key;
        void* buffer;
        uint64_t offset;
        uint32_t size;
        veskContainerAsyncState* state;
    };
    // Guards the members below, since both the test's thread and task threads start reads.
    std::mutex m;
    std::vector<Held> held;
    std::vector<void*> started;  // buffers in the order their reads reached the container
    // How many of the coming reads to refuse. Tests set it without taking the lock, so they must
    // do it while no read can start.
    int wouldBlockNext = 0;

    // A refused read leaves no trace in held or started. An accepted one is only noted: success
    // here means that its completion will come later, from ReleaseFirst.
    veskResult ReadFileAsync(const veskKey& key, void* buffer, uint64_t offset, uint32_t size,
                             veskContainerAsyncState* state, bool& wouldBlock, bool) override {
        std::lock_guard<std::mutex> hold(m);
        wouldBlock = false;
        if (wouldBlockNext > 0) {
            --wouldBlockNext;
            wouldBlock = true;
            return veskWouldBlock;
        }
        SetContainer(state);
        started.push_back(buffer);
        held.push_back({key, buffer, offset, size, state});
        return veskSuccess;
    }
    size_t HeldCount() {
        std::lock_guard<std::mutex> hold(m);
        return held.size();
    }
    // Completes the oldest held read on the calling thread. At least one must be held, so tests
    // wait for or check HeldCount first.
    void ReleaseFirst() {
        Held h;
        {
            // The lock is dropped before the completion runs, because completing a read can start
            // the next one, which takes the same mutex in ReadFileAsync and would deadlock.
            std::lock_guard<std::mutex> hold(m);
            h = held.front();
            held.erase(held.begin());
        }
        // The bytes are fetched now and not when the read was started. A failure is passed on
        // through the completion with a size of 0.
        const veskResult r = ReadFile(h.key, h.buffer, h.offset, h.size);
        h.state->completion(h.state, r, r == veskSuccess ? h.size : 0);
    }
};

// Collects the outcome of one read; it must outlive that read, since the callback writes through
// the context pointer. A result of -1 means that nothing has arrived yet.
struct Done {
    std::atomic<int> calls{0};
    std::atomic<int> result{-1};
    static void On(void* context, veskResult r) {
        auto* d = static_cast<Done*>(context);
        // The result is stored before the count goes up, so a thread that sees calls reach 1 also
        // sees the final result.
        d->result = int(r);
        d->calls.fetch_add(1);
    }
};

// Members are destroyed in reverse order: the queue goes first, then the store with its threads,
// and the container last. Reordering them would let running work touch destroyed parts.
struct Gate {
    // The container comes from the persistent allocator, so it has to go back there and not
    // through plain delete.
    struct Free {
        void operator()(GateContainer* c) const { g_veskPersistentMemoryAllocator.Delete(c); }
    };
    // Goes after the store, whose task threads may still be reading it.
    std::unique_ptr<GateContainer, Free> owned{g_veskPersistentMemoryAllocator.New<GateContainer>()};
    GateContainer* container = owned.get();
    parts::Store store;  // the task threads, the scratch buffers and the metrics
    // The store's parts with the gate in place of its container.
    static veskStreamerServices Parts(void* context) {
        auto* g = static_cast<Gate*>(context);
        veskStreamerServices parts = g->store.StreamerServices();
        parts.container = g->container;
        return parts;
    }
    // The queue fetches its parts through the callback, with this object as context, so a Gate
    // must not be moved or copied while in use.
    veskReadQueue queue{veskReadQueueServices{&Gate::Parts, this}};
    const fixtures::Set& set = fixtures::Krne();
    const fixtures::File& file = set.Get("plain_n");
    // The file is in the container and the task thread runs before the queue is initialized.
    // EXPECT is used because ASSERT doesn't work in a constructor.
    Gate(uint32_t maxInFlight) {
        EXPECT_EQ(veskSuccess, store.threads.Start(1));
        container->ReserveAndWriteFile(file.eKey, file.encoded.data(), uint32_t(file.encoded.size()));
        queue.Initialize(maxInFlight);
    }
    // Reads the whole file. The output is sized before the call and must not be resized until the
    // callback, as the queue keeps its pointer; tests also recognise reads by that pointer.
    uint64_t Read(std::vector<unsigned char>& out, uint32_t priority, Done& done) {
        out.assign(file.decodedSize, 0);
        uint64_t id = 0;
        const uint32_t size = uint32_t(file.encoded.size());
        queue.ReadAndDecode(file.eKey, 16, "n", veskEncodingUncompressed, nullptr, veskSpan{0, size},
                            veskSpan{0, file.decodedSize}, out.data(), 0, priority, 0, &Done::On, &done, &id, nullptr);
        return id;
    }
};

// With one read allowed at a time the first takes the slot whatever its priority. The rest start
// with the higher number first, and the two of priority 0 keep their order of arrival: p2, p1, p0,
// p0b.
TEST(ReadQueue, WaitingReadsStartByPriorityThenArrival) {
    Gate g(1);
    std::vector<unsigned char> first, p0, p2, p1, p0b;
    Done d0, d1, d2, d3, d4;
    g.Read(first, 1, d0);
    ASSERT_EQ(1u, g.container->HeldCount());
    g.Read(p0, 0, d1);
    g.Read(p2, 2, d2);
    g.Read(p1, 1, d3);
    g.Read(p0b, 0, d4);
    EXPECT_EQ(1u, g.container->HeldCount());  // the limit
    // Four rounds release four of the five reads, each waiting for the next to be held; the fifth
    // is released after the loop.
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(WaitFor([&] { return g.container->HeldCount() == 1; }));
        g.container->ReleaseFirst();
        ASSERT_TRUE(WaitFor([&] { return g.container->HeldCount() == 1 || i == 3; }));
    }
    ASSERT_TRUE(WaitFor([&] { return g.container->HeldCount() == 1; }));
    g.container->ReleaseFirst();
    const std::vector<void*> expected = {first.data(), p2.data(), p1.data(), p0.data(), p0b.data()};
    EXPECT_EQ(expected, g.container->started);
    for (Done* d : {&d0, &d1, &d2, &d3, &d4}) {
        ASSERT_TRUE(WaitFor([&] { return d->calls.load() == 1; }));
        EXPECT_EQ(int(veskSuccess), d->result.load());
    }
    EXPECT_EQ(g.file.source, p0b);
    // Callbacks may come before a read is fully retired, so the scratch pool is checked only when
    // no read is live.
    ASSERT_TRUE(WaitFor([&] { return g.queue.LiveReads() == 0; }));
    EXPECT_EQ(0u, g.store.scratchPool->ReservePage()->bufferCount);
}

// The limit of 16 leaves room for all three, so only the open batch holds them back. The inner
// EndBatch must start nothing.
TEST(ReadQueue, BatchesNestAndStartAtTheOutermostEnd) {
    Gate g(16);
    std::vector<unsigned char> a, b, c;
    Done da, db, dc;
    g.queue.StartBatch();
    g.queue.StartBatch();
    g.Read(a, 0, da);
    g.Read(b, 2, db);
    g.queue.EndBatch();
    g.Read(c, 1, dc);
    EXPECT_EQ(0u, g.container->HeldCount());
    g.queue.EndBatch();
    // Checked without waiting: the outermost EndBatch starts the reads before it returns. They
    // then go by priority 2, 1, 0 across both batch levels.
    EXPECT_EQ(3u, g.container->HeldCount());
    EXPECT_EQ((std::vector<void*>{b.data(), c.data(), a.data()}), g.container->started);
    for (int i = 0; i < 3; ++i) g.container->ReleaseFirst();
    for (Done* d : {&da, &db, &dc}) ASSERT_TRUE(WaitFor([&] { return d->calls.load() == 1; }));
    EXPECT_EQ(g.file.source, c);
}

TEST(ReadQueue, WouldBlockGoesBackToTheFrontAndRemovalDropsWaitingReads) {
    Gate g(1);
    // Set before the first read, so that its first attempt is refused and has to be repeated by
    // the queue.
    g.container->wouldBlockNext = 1;
    std::vector<unsigned char> a, b, c;
    Done da, db, dc;
    const uint64_t ida = g.Read(a, 0, da);
    EXPECT_NE(0u, ida);
    // Refused once, retried from a task thread with nothing else in flight.
    ASSERT_TRUE(WaitFor([&] { return g.container->HeldCount() == 1; }));
    // The first read holds the single slot, so this one and the next stay in the queue, where they
    // can still be changed or removed.
    const uint64_t idb = g.Read(b, 0, db);
    const uint64_t idc = g.Read(c, 0, dc);
    EXPECT_TRUE(g.queue.SetPriority(idc, 2));
    // The priority is already 2, and a call that changes nothing returns false.
    EXPECT_FALSE(g.queue.SetPriority(idc, 2));
    EXPECT_TRUE(g.queue.Remove(idb));
    EXPECT_FALSE(g.queue.Remove(idb == 0 ? 0 : 0));
    EXPECT_FALSE(g.queue.Remove(ida));  // in flight: its callback still comes
    // Priority matters only while a read waits, so a read in flight is not changed either.
    EXPECT_FALSE(g.queue.SetPriority(ida, 2));
    g.container->wouldBlockNext = 1;
    g.container->ReleaseFirst();
    ASSERT_TRUE(WaitFor([&] { return da.calls.load() == 1; }));
    ASSERT_TRUE(WaitFor([&] { return g.container->HeldCount() == 1; }));  // c, after one refusal
    g.container->ReleaseFirst();
    ASSERT_TRUE(WaitFor([&] { return dc.calls.load() == 1; }));
    // A removed read gets no callback at all, not even one that reports a failure.
    EXPECT_EQ(0, db.calls.load());
    EXPECT_EQ(g.file.source, c);
    EXPECT_EQ((std::vector<void*>{a.data(), c.data()}), g.container->started);
    ASSERT_TRUE(WaitFor([&] { return g.queue.LiveReads() == 0; }));
}

TEST(ReadQueue, FailuresAndCorruptDataReachTheCallback) {
    Gate g(4);
    std::vector<unsigned char> out(g.file.decodedSize);
    Done missing, corrupt;
    uint64_t id = 0;
    // One flipped bit makes a key that the container doesn't hold.
    veskKey absent = g.file.eKey;
    absent.bytes[0] ^= 1;
    g.queue.ReadAndDecode(absent, 16, "n", veskEncodingUncompressed, nullptr, veskSpan{0, 10}, veskSpan{0, 10},
                          out.data(), 0, 1, 0, &Done::On, &missing, &id, nullptr);
    ASSERT_TRUE(WaitFor([&] { return g.container->HeldCount() == 1; }));
    g.container->ReleaseFirst();
    ASSERT_TRUE(WaitFor([&] { return missing.calls.load() == 1; }));
    // The container reports this error only at completion, after the queue has accepted the read,
    // so the callback is the way it gets out.
    EXPECT_EQ(int(veskNotFound), missing.result.load());
    // The changed byte is a copy written into the container; the fixture itself is shared and
    // stays intact. Decoding must then report a data error instead of handing out wrong bytes as a
    // success.
    unsigned char flipped = g.file.encoded[3] ^ 1;
    g.container->WriteFile(g.file.eKey, &flipped, 3, 1);
    g.Read(out, 1, corrupt);
    g.container->ReleaseFirst();
    ASSERT_TRUE(WaitFor([&] { return corrupt.calls.load() == 1; }));
    EXPECT_EQ(int(veskDataError), corrupt.result.load());
}

// Many threads read whole files and block spans of the fixture writer's files from a dynamic
// container at once, removing some reads again; every read that was not removed calls back once
// with the writer's bytes.
TEST(ReadQueue, ConcurrentReadsAndRemovalsOfFixtureFiles) {
    const fixtures::Set& set = fixtures::Krne();
    qeltest::TempDir dir;
    aioResult ar;
    // Created outside the inner scope because the store uses it and must be gone before it is
    // destroyed.
    aioInstance* aio = aioInstanceCreate(aioInstanceDesc{}, &ar);
    {
        parts::Store store;
        store.aio = aio;
        // One of the files is encrypted, so decoding has to look up its key in the fixture set.
        store.keyGetterFunc = fixtures::KeyGetter;
        store.keyGetterContext = const_cast<fixtures::Set*>(&set);
        ASSERT_EQ(veskSuccess, store.threads.Start(2));
        ASSERT_EQ(veskSuccess, store.OpenContainer(dir.Path().c_str(), 3, 8, 0, 0, false, ~0ull, false));
        struct Source {
            const fixtures::File* f;
            veskEncodingHeader* header = nullptr;
            veskEncodingType type;
        };
        std::vector<Source> sources;
        for (const char* name : {"plain_n", "plain_z", "one_z", "fill_z", "mixed", "many_small", "encrypted_all"}) {
            const fixtures::File& f = set.Get(name);
            ASSERT_EQ(veskSuccess,
                      store.container->ReserveAndWriteFile(f.eKey, f.encoded.data(), uint32_t(f.encoded.size())));
            Source s{&f, nullptr, veskESpecParseEncodingType(f.espec.c_str())};
            // Block-encoded files get a parsed header, which is needed to turn a decoded span into
            // an encoded one. For other types it stays null and they are read whole.
            if (s.type == veskEncodingBlock) {
                veskResult r;
                unsigned hs;
                s.header =
                    veskEncodingHeaderCreate(f.eKey, 16, f.encoded.data(), uint32_t(f.encoded.size()), true, hs, &r);
                ASSERT_NE(nullptr, s.header) << name;
            }
            sources.push_back(s);
        }
        veskReadQueue queue(store.ReadQueueServices());
        queue.Initialize(8);
        // Jobs are reached by pointer from the callbacks, so each is allocated separately and kept
        // until the end of the test.
        struct Job {
            const Source* s;
            veskSpan decoded;
            std::vector<unsigned char> out;
            std::atomic<int> calls{0};
            std::atomic<int> result{-1};
            uint64_t id = 0;
            bool removed = false;
            veskDecodeErrorContext errors;
            static void On(void* c, veskResult r) {
                auto* j = static_cast<Job*>(c);
                j->result = int(r);
                j->calls.fetch_add(1);
            }
        };
        // The slots exist before the threads start, and each index is handed out once, so threads
        // fill them without a lock.
        std::vector<std::unique_ptr<Job>> jobs(kRandomReads);
        std::atomic<int> next{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&, t] {
                // Fixed seeds make each thread's sequence of random numbers repeatable, although
                // the interleaving of the threads still varies.
                std::mt19937 rng(100 + t);
                for (;;) {
                    const int i = next.fetch_add(1);
                    if (i >= kRandomReads) return;
                    auto job = std::make_unique<Job>();
                    const Source& s = sources[rng() % sources.size()];
                    job->s = &s;
                    const fixtures::File& f = *s.f;
                    veskSpan encoded{0, uint32_t(f.encoded.size())};
                    uint8_t flags = 0;
                    job->decoded = {0, f.decodedSize};
                    if (s.header != nullptr && rng() % 2) {
                        const uint32_t off = rng() % f.decodedSize;
                        // Keeps the span inside the file and never empty: with 100 bytes and
                        // offset 90 the length is 1 to 10.
                        const uint32_t len = 1 + rng() % (f.decodedSize - off);
                        job->decoded = {off, len};
                        veskSpan blocks;
                        // Replaces the whole-file encoded span with the part that holds the wanted
                        // bytes; the flag then tells the queue that this is a span read.
                        ASSERT_EQ(veskSuccess,
                                  veskEncodingHeaderTranslateSpan(s.header, job->decoded, encoded, &blocks));
                        flags = veskReadQueue::kSpanRead;
                    }
                    job->out.assign(job->decoded.size, 0);
                    Job* j = job.get();
                    // The job moves into its slot before the read is queued, because the callback
                    // may run before ReadAndDecode returns.
                    jobs[i] = std::move(job);
                    // About one read in four is put in a batch, and about half of those are
                    // removed again before the batch ends.
                    const bool batch = rng() % 4 == 0;
                    if (batch) queue.StartBatch();
                    queue.ReadAndDecode(f.eKey, 16, f.ESpecOrNull(), s.type, s.header, encoded, j->decoded,
                                        j->out.data(), flags, rng() % 4, 0, &Job::On, j, &j->id, &j->errors);
                    // Inside a batch the read is still waiting, so its id is valid.
                    if (batch && rng() % 2 == 0) {
                        j->removed = queue.Remove(j->id);
                        EXPECT_TRUE(j->removed);
                    }
                    if (batch) queue.EndBatch();
                }
            });
        // The removed flags and the slots are plain data, so they are examined only after the
        // threads have joined.
        for (auto& t : threads) t.join();
        int removed = 0;
        for (auto& j : jobs) {
            if (j->removed) {
                ++removed;
                continue;
            }
            // Accepts more than one call here so that a repeated callback shows up in the exact
            // count below instead of as a timeout.
            ASSERT_TRUE(WaitFor([&] { return j->calls.load() >= 1; }));
        }
        // With no live reads left, the counts are final: 0 for removed reads and 1 for the others.
        ASSERT_TRUE(WaitFor([&] { return queue.LiveReads() == 0; }));
        for (auto& j : jobs) {
            if (j->removed) {
                EXPECT_EQ(0, j->calls.load());
                continue;
            }
            EXPECT_EQ(1, j->calls.load());
            ASSERT_EQ(int(veskSuccess), j->result.load()) << j->s->f->name;
            EXPECT_EQ(0, std::memcmp(j->out.data(), j->s->f->source.data() + j->decoded.offset, j->decoded.size))
                << j->s->f->name << " " << j->decoded.offset << "+" << j->decoded.size;
        }
        // Makes sure that the random choices really covered removal; otherwise the zero-call check
        // would prove nothing.
        EXPECT_GT(removed, 0);
        EXPECT_EQ(0u, store.scratchPool->ReservePage()->bufferCount);
        // Reads use these headers while they run, so they are released only after the queue has
        // drained.
        for (Source& s : sources) veskEncodingHeaderDestroy(s.header);
        store.aio = nullptr;
        store.CloseContainer();
    }
    aioInstanceDestroy(aio);
}

}  // namespace
