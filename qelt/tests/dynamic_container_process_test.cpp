// Dynamic containers shared by forked processes: writers side by side, exclusivity, a writer
// killed at random points whose reported files must all survive, a writer killed between renaming
// a flushed table and publishing it, two writers killed over and over, and process-table slots of
// killed processes.
#include <qelt/container_index.h>
#include <qelt/dynamic_container.h>
#include <qelt/dynamic_maintenance.h>
#include <qelt/index_tables.h>
#include <qelt/reconstruction_header.h>
#include <qelt/shmem_control.h>

#include <oc/md5.h>

#include "support/qelt_fixtures.h"
#include "testlog.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace {

#ifdef PARLON_SANITIZE
constexpr int kKillRounds = 5;
#else
constexpr int kKillRounds = 20;
#endif

qelKey128 Key(uint32_t i) {
    qelKey128 k{};
    const uint32_t h = i * 2246822519u;
    std::memcpy(k.bytes, &h, 4);
    std::memcpy(k.bytes + 4, &i, 4);
    k.bytes[12] = 0x77;
    return k;
}

std::vector<uint8_t> Content(uint32_t i) {
    std::mt19937 rng(i);
    std::vector<uint8_t> v(rng() % 20000);
    for (auto& b : v) b = uint8_t(rng());
    return v;
}

qelDynamicOpenConfig Config(bool reclamation = false) {
    qelDynamicOpenConfig c;
    c.freeSpaceReclamation = reclamation;
    c.archiveCount = 8;
    c.cachedBufferCount = 4;
    c.cachedBufferSize = 4096;
    return c;
}

// The file's MD5 as the container gives it back, or the failure's name.
std::string ReadMd5(qelDynamicContainer* c, uint32_t i) {
    uint32_t size = 0;
    qelResult r = qelDynamicGetFileSize(c, Key(i), size);
    if (r != qelResult::Success) return qelResultToString(r);
    if ((r = qelDynamicIsFileFullyResident(c, Key(i))) != qelResult::Success) return qelResultToString(r);
    std::vector<uint8_t> out(size);
    uint32_t bytes = 0;
    r = qelDynamicReadFile(c, Key(i), qelFileSpan{0, 0xFFFFFFFFu}, out.data(), bytes);
    if (r != qelResult::Success) return qelResultToString(r);
    if (bytes != size) return "short";
    return qeltest::Md5Hex(out.data(), out.size());
}

TEST(DynamicContainerProcesses, TwoWritersSideBySide) {
    for (qelDynamicOpenMode mode : {qelDynamicOpenReadWrite, qelDynamicOpenOrCreate}) {
        qeltest::TempDir dir;
        {
            qelDynamicContainer* c = nullptr;
            ASSERT_EQ(qelDynamicOpen(c, dir.Path().c_str(), qelDynamicOpenCreate, Config()), qelResult::Success);
            qelDynamicClose(c);
        }
        auto body = [&](uint32_t mine, uint32_t theirs) {
            return [&, mine, theirs](int in, int out) {
                qelDynamicContainer* c = nullptr;
                if (qelDynamicOpen(c, dir.Path().c_str(), mode, Config()) != qelResult::Success) return 1;
                for (uint32_t i = mine; i < mine + 150; ++i) {
                    const auto data = Content(i);
                    if (qelDynamicReserveAndWriteFile(c, Key(i), data.data(), uint32_t(data.size())) !=
                        qelResult::Success)
                        return 2;
                }
                qeltest::WriteLine(out, "written");
                if (qeltest::ReadLine(in) != "read") return 3;
                for (uint32_t i = theirs; i < theirs + 150; ++i) {
                    const auto data = Content(i);
                    if (ReadMd5(c, i) != qeltest::Md5Hex(data.data(), data.size())) return 4;
                }
                qelDynamicClose(c);
                return 0;
            };
        };
        qeltest::Child a = qeltest::Fork(body(0, 1000));
        qeltest::Child b = qeltest::Fork(body(1000, 0));
        EXPECT_EQ(a.Receive(), "written");
        EXPECT_EQ(b.Receive(), "written");
        a.Send("read");
        b.Send("read");
        const int sa = a.Wait(), sb = b.Wait();
        EXPECT_TRUE(WIFEXITED(sa) && WEXITSTATUS(sa) == 0) << sa;
        EXPECT_TRUE(WIFEXITED(sb) && WEXITSTATUS(sb) == 0) << sb;
        qelDynamicContainer* c = nullptr;
        ASSERT_EQ(qelDynamicOpen(c, dir.Path().c_str(), qelDynamicOpenReadOnly, Config()), qelResult::Success);
        EXPECT_EQ(c->index.ValidateSpans(false), qelResult::Success);
        qelDynamicClose(c);
    }
}

TEST(DynamicContainerProcesses, ExclusiveOpenWhileAnotherHasItShared) {
    qeltest::TempDir dir;
    qeltest::Child holder = qeltest::Fork([&](int in, int out) {
        qelDynamicContainer* c = nullptr;
        if (qelDynamicOpen(c, dir.Path().c_str(), qelDynamicOpenOrCreate, Config()) != qelResult::Success) return 1;
        qeltest::WriteLine(out, "open");
        qeltest::ReadLine(in);
        qelDynamicClose(c);
        return 0;
    });
    ASSERT_EQ(holder.Receive(), "open");
    qelDynamicContainer* c = nullptr;
    EXPECT_EQ(qelDynamicOpen(c, dir.Path().c_str(), qelDynamicOpenReadWriteExclusive, Config()), qelResult::QeltLocked);
    EXPECT_EQ(c, nullptr);
    // A shared open beside it works.
    ASSERT_EQ(qelDynamicOpen(c, dir.Path().c_str(), qelDynamicOpenReadWrite, Config()), qelResult::Success);
    qelDynamicClose(c);
    holder.Send("close");
    EXPECT_EQ(holder.Wait(), 0);
    ASSERT_EQ(qelDynamicOpen(c, dir.Path().c_str(), qelDynamicOpenReadWriteExclusive, Config()), qelResult::Success);
    qelDynamicClose(c);
}

struct BatchOne {
    qelKey128 key;
    uint32_t size;
    bool given = false;
    qelDynamicWriteHandle handle;
    static bool Next(void* c, qelKey128& key, uint32_t& size) {
        auto* b = static_cast<BatchOne*>(c);
        if (b->given) return false;
        b->given = true;
        key = b->key;
        size = b->size;
        return true;
    }
    static void Reserved(void* c, const qelKey128&, qelDynamicWriteHandle&& h) {
        static_cast<BatchOne*>(c)->handle = h;
    }
};

// Writes a whole file by one of the four write paths (0 to 3).
qelResult WriteByPath(qelDynamicContainer* c, uint32_t path, const qelKey128& key, const uint8_t* data, uint32_t n) {
    qelResult r = qelResult::Success;
    switch (path) {
        case 0: r = qelDynamicReserveAndWriteFile(c, key, data, n); break;
        case 1: {
            r = qelDynamicReserveSpaceForFile(c, key, n);
            const uint32_t half = n / 2;
            if (r == qelResult::Success) r = qelDynamicWriteFile(c, key, qelFileSpan{0, half}, data, 0);
            if (r == qelResult::Success)
                r = qelDynamicWriteFile(c, key, qelFileSpan{half, n - half}, data + half, qelWriteFlagSkipResidency);
            if (r == qelResult::Success) r = qelDynamicMarkSpanResident(c, key, qelFileSpan{half, n - half});
            break;
        }
        case 2: {
            r = qelDynamicReserveSpaceForFile(c, key, n);
            qelAsyncOp token = 0;
            if (r == qelResult::Success)
                r = qelDynamicWriteFileAsync(c, key, qelFileSpan{0, n}, data, token, nullptr, nullptr, 0);
            uint32_t bytes;
            if (r == qelResult::Success && token) r = qelDynamicAsyncOpGetResult(c, token, bytes);
            break;
        }
        default: {
            BatchOne b{key, n, false, {}};
            r = qelDynamicReserveBatch(c, 1, &BatchOne::Next, &BatchOne::Reserved, &b, false);
            if (r == qelResult::Success) r = qelDynamicHandleWrite(c, b.handle, qelFileSpan{0, n}, data);
            if (r == qelResult::Success) r = qelDynamicHandleComplete(c, b.handle, qelFileSpan{0, n});
            break;
        }
    }
    return r;
}

// Writes files by every path, reporting each once it is complete.
int KilledWriter(const std::string& dir, uint32_t first, int out) {
    qelDynamicContainer* c = nullptr;
    if (qelDynamicOpen(c, dir.c_str(), qelDynamicOpenReadWrite, Config()) != qelResult::Success) return 1;
    std::mt19937 rng(first);
    for (uint32_t i = first;; ++i) {
        const auto data = Content(i);
        const uint32_t n = uint32_t(data.size());
        const qelKey128 key = Key(i);
        qelResult r = qelResult::Success;
        switch (const uint32_t path = rng() % 5) {
            case 0:
            case 1:
            case 2:
            case 3: r = WriteByPath(c, path, key, data.data(), n); break;
            default: {
                // A large reservation: a fresh archive, of which only a little is written.
                const uint32_t big = 300u << 20;
                static const std::vector<uint8_t> tail(4096, 0x5A);
                r = qelDynamicReserveSpaceForFile(c, Key(i | 0x80000000u), big);
                if (r == qelResult::Success)
                    r = qelDynamicWriteFile(c, Key(i | 0x80000000u), qelFileSpan{big - 4096, 4096}, tail.data(), 0);
                if (r == qelResult::QeltFull) r = qelResult::Success;
                continue;
            }
        }
        if (r != qelResult::Success) return 10 + int(r);
        if (!qeltest::WriteLine(out, std::to_string(i) + " " + qeltest::Md5Hex(data.data(), n))) return 3;
    }
}

TEST(DynamicContainerProcesses, KilledWriterLosesNothingReported) {
    qeltest::TempDir dir;
    {
        qelDynamicContainer* c = nullptr;
        ASSERT_EQ(qelDynamicOpen(c, dir.Path().c_str(), qelDynamicOpenCreate, Config()), qelResult::Success);
        qelDynamicClose(c);
    }
    std::mt19937 rng(99);
    std::vector<std::pair<uint32_t, std::string>> reported;
    for (int round = 0; round < kKillRounds; ++round) {
        const uint32_t first = uint32_t(round) * 100000;
        qeltest::Child child = qeltest::Fork([&](int, int out) { return KilledWriter(dir.Path(), first, out); });
        const int lines = 1 + int(rng() % 40);
        for (int l = 0; l < lines; ++l) {
            const std::string line = child.Receive();
            ASSERT_FALSE(line.empty()) << "writer ended early";
            const size_t space = line.find(' ');
            reported.push_back({uint32_t(std::stoul(line.substr(0, space))), line.substr(space + 1)});
        }
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
        child.Kill(SIGKILL);
        // Lines already in the pipe were reported too.
        for (std::string line; !(line = child.Receive()).empty();) {
            const size_t space = line.find(' ');
            if (space == std::string::npos) break;
            reported.push_back({uint32_t(std::stoul(line.substr(0, space))), line.substr(space + 1)});
        }
        child.Wait();
        qelDynamicContainer* c = nullptr;
        ASSERT_EQ(qelDynamicOpen(c, dir.Path().c_str(), qelDynamicOpenReadWrite, Config()), qelResult::Success)
            << "round " << round;
        for (const auto& [i, md5] : reported) ASSERT_EQ(ReadMd5(c, i), md5) << "file " << i << " round " << round;
        EXPECT_EQ(c->index.ValidateSpans(false), qelResult::Success);
        qelDynamicClose(c);
    }
    // The archives stay sparse although large files were reserved.
    uint64_t blocks = 0;
    for (int a = 0; a < 8; ++a) {
        struct stat st;
        if (stat((dir.Path() + "/data.00" + std::to_string(a)).c_str(), &st) == 0) blocks += uint64_t(st.st_blocks);
    }
    EXPECT_LT(blocks * 512, uint64_t(200) << 20);
}

// Ends a forked child on every way out of a test.
struct OwnedChild {
    qeltest::Child child;
    explicit OwnedChild(qeltest::Child c) : child(std::move(c)) {}
    OwnedChild(const OwnedChild&) = delete;
    OwnedChild& operator=(const OwnedChild&) = delete;
    ~OwnedChild() {
        if (child.pid > 0) {
            child.Kill(SIGKILL);
            child.Wait();
        }
    }
    qeltest::Child* operator->() { return &child; }
};

// What writers reported: "w <n> <md5>" written, "x <n>" removal begun, "r <n>" removed.
struct Ledger {
    std::map<uint32_t, std::string> written;
    std::set<uint32_t> removing;
    std::set<uint32_t> removed;

    bool Take(const std::string& line) {
        if (line.size() < 3 || line[1] != ' ') return false;
        const size_t space = line.find(' ', 2);
        const uint32_t n = uint32_t(std::stoul(line.substr(2, space - 2)));
        switch (line[0]) {
            case 'w':
                written[n] = line.substr(space + 1);
                removing.erase(n);
                removed.erase(n);
                return true;
            case 'x': removing.insert(n); return true;
            case 'r':
                removing.erase(n);
                removed.insert(n);
                written.erase(n);
                return true;
        }
        return false;
    }
    // Lines up to "until" (or the end of the pipe); false when the pipe ended first.
    bool TakeUntil(qeltest::Child& child, const std::string& until) {
        for (std::string line; !(line = child.Receive()).empty();) {
            if (line == until) return true;
            Take(line);
        }
        return false;
    }

    void Check(qelDynamicContainer* c) const {
        for (const auto& [n, md5] : written) {
            const std::string got = ReadMd5(c, n);
            if (removing.count(n))
                EXPECT_TRUE(got == md5 || got == qelResultToString(qelResult::NotReserved))
                    << "file " << n << ": " << got;
            else
                EXPECT_EQ(got, md5) << "file " << n;
        }
        for (uint32_t n : removed)
            EXPECT_EQ(qelDynamicIsFileReserved(c, Key(n)), qelResult::NotReserved) << "file " << n;
        EXPECT_EQ(c->index.ValidateSpans(false), qelResult::Success);
    }
};

bool Report(int out, char what, uint32_t n, const std::string& md5 = "") {
    return qeltest::WriteLine(out, std::string(1, what) + " " + std::to_string(n) + (md5.empty() ? "" : " " + md5));
}

std::vector<uint8_t> SmallContent(uint32_t i);

int WriteOne(qelDynamicContainer* c, uint32_t n, int out, bool small = false) {
    const auto data = small ? SmallContent(n) : Content(n);
    if (qelDynamicReserveAndWriteFile(c, Key(n), data.data(), uint32_t(data.size())) != qelResult::Success) return 2;
    return Report(out, 'w', n, qeltest::Md5Hex(data.data(), data.size())) ? 0 : 3;
}

int RemoveOne(qelDynamicContainer* c, uint32_t n, int out) {
    if (!Report(out, 'x', n)) return 3;
    if (qelDynamicRemoveFile(c, Key(n)) != qelResult::Success) return 4;
    return Report(out, 'r', n) ? 0 : 3;
}

void CreateContainer(const std::string& dir) {
    qelDynamicContainer* c = nullptr;
    ASSERT_EQ(qelDynamicOpen(c, dir.c_str(), qelDynamicOpenCreate, Config()), qelResult::Success);
    qelDynamicClose(c);
}

// The pipe the rename hook reports on before the writer dies in the window.
int g_renamedOut = -1;

void DieAfterRename(uint32_t bucket, uint32_t sequence) {
    qeltest::WriteLine(g_renamedOut, "renamed " + std::to_string(bucket) + " " + std::to_string(sequence));
    raise(SIGKILL);
}

// Writer A flushes and dies between its table's rename and the published sequence; writer B goes on
// writing and removing, its own files and A's, and then closes or is killed. Reopened, the
// container holds everything either reported and nothing removed, with and without reuse of
// freed space.
TEST(DynamicContainerProcesses, WriterKilledBetweenTableRenameAndPublishLosesNothing) {
    struct Case {
        bool reclamation;
        bool killSecond;
    } cases[] = {{false, true}, {true, true}, {false, false}, {true, false}};
    for (const Case& t : cases) {
        SCOPED_TRACE(std::string(t.reclamation ? "reclamation" : "no reclamation") +
                     (t.killSecond ? ", second writer killed" : ", second writer closes"));
        qeltest::TempDir dir;
        CreateContainer(dir.Path());
        const std::string path = dir.Path();
        const qelDynamicOpenConfig config = Config(t.reclamation);
        OwnedChild b(qeltest::Fork([&](int in, int out) {
            qelDynamicContainer* c = nullptr;
            if (qelDynamicOpen(c, path.c_str(), qelDynamicOpenReadWrite, config) != qelResult::Success) return 1;
            for (uint32_t n = 1000; n < 1040; ++n)
                if (int e = WriteOne(c, n, out)) return e;
            qeltest::WriteLine(out, "ready");
            if (qeltest::ReadLine(in) != "go") return 5;
            for (uint32_t n = 1040; n < 1100; ++n) {
                if (int e = WriteOne(c, n, out)) return e;
                if (n % 5 == 0)
                    if (int e = RemoveOne(c, n - 30, out)) return e;
                // A's files that A kept.
                const uint32_t theirs = n - 1040;
                if (theirs % 4 == 1)
                    if (int e = RemoveOne(c, theirs, out)) return e;
            }
            qeltest::WriteLine(out, "done");
            if (qeltest::ReadLine(in) != "end") return 6;
            qelDynamicClose(c);
            return 0;
        }));
        OwnedChild a(qeltest::Fork([&](int in, int out) {
            qelDynamicContainer* c = nullptr;
            if (qelDynamicOpen(c, path.c_str(), qelDynamicOpenReadWrite, config) != qelResult::Success) return 1;
            for (uint32_t n = 0; n < 60; ++n) {
                if (int e = WriteOne(c, n, out)) return e;
                if (n % 4 == 0)
                    if (int e = RemoveOne(c, n, out)) return e;
            }
            qeltest::WriteLine(out, "ready");
            if (qeltest::ReadLine(in) != "flush") return 5;
            g_renamedOut = out;
            qelIndexTableRenamedHook = &DieAfterRename;
            qelDynamicOptimizeKeyMaps(c);
            return 7;  // the hook ends the process first
        }));
        Ledger ledger;
        ASSERT_TRUE(ledger.TakeUntil(b.child, "ready"));
        ASSERT_TRUE(ledger.TakeUntil(a.child, "ready"));
        a->Send("flush");
        EXPECT_EQ(a->Receive().rfind("renamed ", 0), 0u);
        const int sa = a->Wait();
        ASSERT_TRUE(WIFSIGNALED(sa) && WTERMSIG(sa) == SIGKILL) << sa;
        b->Send("go");
        ASSERT_TRUE(ledger.TakeUntil(b.child, "done"));
        if (t.killSecond) {
            b->Kill(SIGKILL);
            b->Wait();
        } else {
            b->Send("end");
            EXPECT_EQ(b->Wait(), 0);
        }
        qelDynamicContainer* c = nullptr;
        ASSERT_EQ(qelDynamicOpen(c, path.c_str(), qelDynamicOpenReadWrite, config), qelResult::Success);
        ledger.Check(c);
        qelDynamicClose(c);
    }
}

// Writes by every path, removals of its own earlier files and flushes, reporting each step.
// dieInWindow: the first flush that renames a table ends the process before it is published.
int RoundWriter(const std::string& dir, uint32_t first, bool reclamation, bool dieInWindow, int out) {
    qelDynamicContainer* c = nullptr;
    if (qelDynamicOpen(c, dir.c_str(), qelDynamicOpenReadWrite, Config(reclamation)) != qelResult::Success) return 1;
    if (dieInWindow) {
        g_renamedOut = -1;
        qelIndexTableRenamedHook = &DieAfterRename;
    }
    std::mt19937 rng(first);
    std::vector<uint32_t> mine;
    for (uint32_t i = first;; ++i) {
        const auto data = Content(i);
        const uint32_t n = uint32_t(data.size());
        const qelKey128 key = Key(i);
        qelResult r = qelResult::Success;
        switch (const uint32_t path = rng() % 7) {
            case 0:
            case 1:
            case 2:
            case 3: r = WriteByPath(c, path, key, data.data(), n); break;
            case 4:
            case 5: {
                if (mine.empty()) continue;
                const size_t at = rng() % mine.size();
                const uint32_t victim = mine[at];
                mine.erase(mine.begin() + long(at));
                if (int e = RemoveOne(c, victim, out)) return e;
                continue;
            }
            default:
                if (qelDynamicOptimizeKeyMaps(c) != qelResult::Success) return 8;
                continue;
        }
        if (r != qelResult::Success) return 10 + int(r);
        mine.push_back(i);
        if (!Report(out, 'w', i, qeltest::Md5Hex(data.data(), n))) return 3;
    }
}

// Two writers over the whole write surface, killed at random moments round after round (in some
// rounds one of them dies in a flush's window by itself): nothing either reported is lost or
// corrupt, nothing removed comes back, nothing overlaps.
TEST(DynamicContainerProcesses, TwoWritersKilledRoundAfterRound) {
    qeltest::TempDir dir;
    CreateContainer(dir.Path());
    const std::string path = dir.Path();
    std::mt19937 rng(4242);
    Ledger ledger;
    for (int round = 0; round < kKillRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const bool reclamation = round % 2 == 1;
        const int inWindow = round % 3 == 2 ? int(rng() % 2) : -1;
        std::vector<std::unique_ptr<OwnedChild>> writers;
        for (int w = 0; w < 2; ++w) {
            const uint32_t first = uint32_t(round) * 100000 + uint32_t(w) * 50000;
            const bool die = inWindow == w;
            writers.push_back(std::make_unique<OwnedChild>(qeltest::Fork(
                [&, first, die](int, int out) { return RoundWriter(path, first, reclamation, die, out); })));
        }
        // Some reports from each, then both are killed, one a little after the other.
        for (auto& w : writers) {
            const int lines = 1 + int(rng() % 60);
            for (int l = 0; l < lines; ++l) {
                const std::string line = w->child.Receive();
                if (line.empty()) break;  // a writer that died in a flush's window
                ledger.Take(line);
            }
        }
        for (auto& w : writers) {
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
            w->child.Kill(SIGKILL);
        }
        for (auto& w : writers) {
            // Lines already in the pipe were reported too.
            for (std::string line; !(line = w->child.Receive()).empty();) ledger.Take(line);
            const int status = w->child.Wait();
            EXPECT_TRUE(WIFSIGNALED(status)) << status;
        }
        qelDynamicContainer* c = nullptr;
        ASSERT_EQ(qelDynamicOpen(c, path.c_str(), qelDynamicOpenReadWrite, Config(reclamation)), qelResult::Success);
        ledger.Check(c);
        qelDynamicClose(c);
        if (HasFatalFailure() || HasNonfatalFailure()) break;
    }
}

// Files of a fixed small size, so that a nearly full first archive keeps room for exactly them.
constexpr uint32_t kSmall = 200;

std::vector<uint8_t> SmallContent(uint32_t i) {
    std::vector<uint8_t> v(kSmall);
    std::mt19937 rng(i);
    for (auto& b : v) b = uint8_t(rng());
    return v;
}

// The first n keys from "from" on whose data lands in each bucket in turn: one file a bucket.
std::vector<uint32_t> OneFilePerBucket(uint32_t from) {
    std::vector<uint32_t> found(kQelIndexBucketCount, 0);
    uint32_t missing = kQelIndexBucketCount;
    for (uint32_t i = from; missing > 0; ++i) {
        uint32_t& slot = found[qelContainerIndex::BucketOf(Key(i), qelIndexChannelFileData)];
        if (slot == 0) {
            slot = i;
            --missing;
        }
    }
    return found;
}

// Reserves the rest of the first archive but for the room of the 16 small files of the other writer
// and of "more" small files.
void FillFirstArchive(qelDynamicContainer* c, uint32_t used, uint32_t more = 0) {
    const uint32_t room = (kQelIndexBucketCount + more) * (kSmall + 30) + 64;
    const uint32_t rest = (1u << 30) - kQelSegmentHeaderBytes - used - room - 30;
    ASSERT_EQ(qelDynamicReserveSpaceForFile(c, Key(0x7FFFFFF0u), rest), qelResult::Success);
}

struct BatchFiles {
    std::vector<std::pair<qelKey128, uint32_t>> files;
    size_t given = 0;
    std::vector<qelDynamicWriteHandle> handles;
    static bool Next(void* c, qelKey128& key, uint32_t& size) {
        auto* b = static_cast<BatchFiles*>(c);
        if (b->given == b->files.size()) return false;
        key = b->files[b->given].first;
        size = b->files[b->given++].second;
        return true;
    }
    static void Reserved(void* c, const qelKey128&, qelDynamicWriteHandle&& h) {
        static_cast<BatchFiles*>(c)->handles.push_back(h);
    }
};

// A batch of whole files, each written and completed through its handle.
qelResult WriteBatch(qelDynamicContainer* c, const std::vector<uint32_t>& files, bool replace, bool small) {
    BatchFiles b;
    std::vector<std::vector<uint8_t>> data;
    for (uint32_t n : files) {
        data.push_back(small ? SmallContent(n) : Content(n));
        b.files.push_back({Key(n), uint32_t(data.back().size())});
    }
    qelResult r =
        qelDynamicReserveBatch(c, uint32_t(files.size()), &BatchFiles::Next, &BatchFiles::Reserved, &b, replace);
    for (size_t i = 0; i < b.handles.size() && r == qelResult::Success; ++i) {
        const qelSpan whole{0, uint32_t(data[i].size())};
        r = qelDynamicHandleWrite(c, b.handles[i], whole, data[i].data());
        if (r == qelResult::Success) r = qelDynamicHandleComplete(c, b.handles[i], whole);
    }
    return r;
}

// One process opens the container, a second writes a file into every bucket and flushes them all,
// so that every table the first opened has been replaced; then the first takes a road that logs
// into those tables. The container opens again, read-write and read-only, with every file either
// reported stored, and nothing either removed.
TEST(DynamicContainerProcesses, UpdatesLoggedAfterAnotherProcessReplacedTheTablesAreKept) {
    enum Road { Batch, BatchReplacing, Single, Residency, Removal, Removals, SpanRemoval, Eviction };
    const struct Case {
        Road road;
        const char* name;
    } cases[] = {
        {Batch, "a batch opening a new archive"},
        {BatchReplacing, "a batch replacing a file of another size in a new archive"},
        {Single, "a single reservation opening a new archive"},
        {Residency, "residency marks of a reserved file"},
        {Removal, "a removal"},
        {Removals, "removals of several files"},
        {SpanRemoval, "a span marked not resident"},
        {Eviction, "an eviction of the first process's files and the compaction after it"},
    };
    // Files that exist before either process opens: a reserved one and written ones.
    constexpr uint32_t kReserved = 500, kWritten = 501, kWrittenCount = 4, kNew = 600;
    // Files the first process writes after its open, which its eviction takes.
    constexpr uint32_t kTracked = 700, kTrackedCount = 4;
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        qeltest::TempDir dir;
        const std::string path = dir.Path();
        Ledger ledger;
        {
            qelDynamicContainer* c = nullptr;
            ASSERT_EQ(qelDynamicOpen(c, path.c_str(), qelDynamicOpenCreate, Config()), qelResult::Success);
            ASSERT_EQ(qelDynamicReserveSpaceForFile(c, Key(kReserved), kSmall), qelResult::Success);
            uint32_t used = kSmall + 30;
            for (uint32_t n = kWritten; n < kWritten + kWrittenCount; ++n) {
                const auto data = SmallContent(n);
                ASSERT_EQ(qelDynamicReserveAndWriteFile(c, Key(n), data.data(), kSmall), qelResult::Success);
                ledger.Take("w " + std::to_string(n) + " " + qeltest::Md5Hex(data.data(), kSmall));
                used += kSmall + 30;
            }
            FillFirstArchive(c, used, kTrackedCount);
            qelDynamicClose(c);
            if (HasFatalFailure()) return;
        }
        OwnedChild a(qeltest::Fork([&](int in, int out) {
            qelDynamicContainer* c = nullptr;
            qelDynamicOpenConfig config = Config();
            config.lru = t.road == Eviction;
            if (qelDynamicOpen(c, path.c_str(), qelDynamicOpenReadWrite, config) != qelResult::Success) return 1;
            for (uint32_t n = kTracked; n < kTracked + kTrackedCount && config.lru; ++n)
                if (int e = WriteOne(c, n, out, true)) return e;
            qeltest::WriteLine(out, "open");
            if (qeltest::ReadLine(in) != "go") return 2;
            qelResult r = qelResult::Success;
            switch (t.road) {
                case Batch:
                    r = WriteBatch(c, {kNew}, false, false);
                    break;
                case BatchReplacing:
                    r = WriteBatch(c, {kWritten}, true, false);
                    break;
                case Single: {
                    const auto data = Content(kNew);
                    r = qelDynamicReserveAndWriteFile(c, Key(kNew), data.data(), uint32_t(data.size()));
                    break;
                }
                case Residency: {
                    const auto data = SmallContent(kReserved);
                    r = qelDynamicWriteFile(c, Key(kReserved), qelSpan{0, kSmall}, data.data(), 0);
                    break;
                }
                case Removal:
                    r = qelDynamicRemoveFile(c, Key(kWritten));
                    break;
                case Removals: {
                    std::vector<qelKey128> keys;
                    for (uint32_t n = kWritten; n < kWritten + kWrittenCount; ++n) keys.push_back(Key(n));
                    r = qelDynamicRemoveFiles(c, keys.data(), uint32_t(keys.size()));
                    break;
                }
                case SpanRemoval:
                    r = qelDynamicRemoveSpan(c, Key(kWritten), qelSpan{0, kSmall / 2});
                    break;
                case Eviction: {
                    // The first calls only arm the eviction; the last takes files down to about half of
                    // the small ones, and the compaction moves the rest.
                    qelLRUEvictAndCompactConfig evict;
                    evict.targetSize = ~0ull;
                    for (int i = 0; i < 6 && r == qelResult::Success; ++i) {
                        if (i == 5) evict.targetSize = 12 * (kSmall + 30);
                        qelLRUResults results;
                        r = qelDynamicLRUEvictAndCompact(c, ocSeconds(60), evict, &results);
                    }
                    std::vector<uint32_t> all = OneFilePerBucket(1000);
                    for (uint32_t n = kReserved; n < kWritten + kWrittenCount; ++n) all.push_back(n);
                    for (uint32_t n = kTracked; n < kTracked + kTrackedCount; ++n) all.push_back(n);
                    for (uint32_t n : all)
                        if (qelDynamicIsFileReserved(c, Key(n)) == qelResult::NotReserved) Report(out, 'r', n);
                    break;
                }
            }
            if (r != qelResult::Success) return 10 + int(r);
            qeltest::WriteLine(out, "done");
            qelDynamicClose(c);
            return 0;
        }));
        ASSERT_TRUE(ledger.TakeUntil(a.child, "open"));
        OwnedChild b(qeltest::Fork([&](int, int out) {
            qelDynamicContainer* c = nullptr;
            if (qelDynamicOpen(c, path.c_str(), qelDynamicOpenReadWrite, Config()) != qelResult::Success) return 1;
            for (uint32_t n : OneFilePerBucket(1000)) {
                const auto data = SmallContent(n);
                if (qelDynamicReserveAndWriteFile(c, Key(n), data.data(), kSmall) != qelResult::Success) return 2;
                Report(out, 'w', n, qeltest::Md5Hex(data.data(), kSmall));
            }
            if (qelDynamicOptimizeKeyMaps(c) != qelResult::Success) return 3;
            qelDynamicClose(c);
            return 0;
        }));
        for (std::string line; !(line = b->Receive()).empty();) ledger.Take(line);
        ASSERT_EQ(b->Wait(), 0);
        a->Send("go");
        ASSERT_TRUE(ledger.TakeUntil(a.child, "done"));
        ASSERT_EQ(a->Wait(), 0);
        switch (t.road) {
            case Batch:
            case Single: {
                const auto data = Content(kNew);
                ledger.Take("w " + std::to_string(kNew) + " " + qeltest::Md5Hex(data.data(), data.size()));
                break;
            }
            case BatchReplacing: {
                const auto data = Content(kWritten);
                ledger.Take("w " + std::to_string(kWritten) + " " + qeltest::Md5Hex(data.data(), data.size()));
                break;
            }
            case Residency: {
                const auto data = SmallContent(kReserved);
                ledger.Take("w " + std::to_string(kReserved) + " " + qeltest::Md5Hex(data.data(), kSmall));
                break;
            }
            case Removal:
                ledger.Take("r " + std::to_string(kWritten));
                break;
            case Removals:
                for (uint32_t n = kWritten; n < kWritten + kWrittenCount; ++n) ledger.Take("r " + std::to_string(n));
                break;
            case SpanRemoval:
                ledger.written.erase(kWritten);
                break;
            case Eviction:
                break;
        }
        for (qelDynamicOpenMode mode : {qelDynamicOpenReadOnly, qelDynamicOpenReadWrite}) {
            qelDynamicContainer* c = nullptr;
            ASSERT_EQ(qelDynamicOpen(c, path.c_str(), mode, Config()), qelResult::Success) << "mode " << int(mode);
            ledger.Check(c);
            if (t.road == SpanRemoval) {
                EXPECT_EQ(qelDynamicIsFileSpanResident(c, Key(kWritten), qelSpan{0, kSmall / 2}),
                          qelResult::NotResident);
            }
            qelDynamicClose(c);
        }
    }
}

// The newest table file of a bucket, by its name's sequence.
std::string NewestTable(const std::string& dir, uint32_t bucket) {
    std::string newest;
    uint32_t best = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        uint32_t b = 0, sequence = 0;
        bool superseded = false;
        if (qelIndexTableParseName(name.c_str(), b, sequence, superseded) && !superseded && b == bucket &&
            sequence >= best) {
            best = sequence;
            newest = entry.path().string();
        }
    }
    return newest;
}

// A table that another process replaced and that cannot be refreshed (its newer file cannot be
// opened) takes no logged update: the batch that would log a new archive's header key into it
// fails, and once the file is back the container opens with every file.
TEST(DynamicContainerProcesses, AnUpdateIntoATableThatCannotBeRefreshedIsRefused) {
    qeltest::TempDir dir;
    const std::string path = dir.Path();
    Ledger ledger;
    qelDynamicContainer* c = nullptr;
    ASSERT_EQ(qelDynamicOpen(c, path.c_str(), qelDynamicOpenCreate, Config()), qelResult::Success);
    FillFirstArchive(c, 0);
    OwnedChild b(qeltest::Fork([&](int, int out) {
        qelDynamicContainer* other = nullptr;
        if (qelDynamicOpen(other, path.c_str(), qelDynamicOpenReadWrite, Config()) != qelResult::Success) return 1;
        for (uint32_t n : OneFilePerBucket(1000))
            if (int e = WriteOne(other, n, out, true)) return e;
        if (qelDynamicOptimizeKeyMaps(other) != qelResult::Success) return 3;
        qelDynamicClose(other);
        return 0;
    }));
    for (std::string line; !(line = b->Receive()).empty();) ledger.Take(line);
    ASSERT_EQ(b->Wait(), 0);
    // A bucket other than the new file's own, which the batch refreshes itself.
    const uint32_t data = qelContainerIndex::BucketOf(Key(2), qelIndexChannelFileData);
    const uint32_t bucket = (data + 1) % kQelIndexBucketCount;
    const std::string table = NewestTable(path, bucket);
    ASSERT_FALSE(table.empty());
    ASSERT_EQ(std::rename(table.c_str(), (table + ".away").c_str()), 0);
    testlog::Clear();
    EXPECT_NE(WriteBatch(c, {2}, false, false), qelResult::Success);
    EXPECT_TRUE(testlog::Contains("Refused to write into table '" + std::to_string(bucket) + "'"));
    ASSERT_EQ(std::rename((table + ".away").c_str(), table.c_str()), 0);
    qelDynamicClose(c);
    for (qelDynamicOpenMode mode : {qelDynamicOpenReadWrite, qelDynamicOpenReadOnly}) {
        ASSERT_EQ(qelDynamicOpen(c, path.c_str(), mode, Config()), qelResult::Success) << "mode " << int(mode);
        ledger.Check(c);
        qelDynamicClose(c);
    }
}

int g_renamesLeft = 0;

void DieAtRename(uint32_t, uint32_t) {
    if (--g_renamesLeft == 0) raise(SIGKILL);
}

// A writer killed inside the flush that publishes a new archive's segment header keys, before the
// header is written: the next open writes the header from the keys, so that the archive is checked
// against the index again, and every file stored before reads back.
TEST(DynamicContainerProcesses, SegmentHeaderKeysPublishedWithoutTheHeaderGetItAtTheNextOpen) {
    for (int renames : {2, 3, 15, 16}) {
        SCOPED_TRACE("killed at rename " + std::to_string(renames));
        qeltest::TempDir dir;
        const std::string path = dir.Path();
        Ledger ledger;
        {
            qelDynamicContainer* c = nullptr;
            ASSERT_EQ(qelDynamicOpen(c, path.c_str(), qelDynamicOpenCreate, Config()), qelResult::Success);
            const auto data = SmallContent(1);
            ASSERT_EQ(qelDynamicReserveAndWriteFile(c, Key(1), data.data(), kSmall), qelResult::Success);
            ledger.Take("w 1 " + qeltest::Md5Hex(data.data(), kSmall));
            FillFirstArchive(c, kSmall + 30);
            qelDynamicClose(c);
            if (HasFatalFailure()) return;
        }
        OwnedChild a(qeltest::Fork([&](int, int) {
            qelDynamicContainer* c = nullptr;
            if (qelDynamicOpen(c, path.c_str(), qelDynamicOpenReadWrite, Config()) != qelResult::Success) return 1;
            g_renamesLeft = renames;
            qelIndexTableRenamedHook = &DieAtRename;
            // Larger than the room left: the batch opens archive 1.
            WriteBatch(c, {2}, false, false);
            return 7;
        }));
        const int status = a->Wait();
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        // The next writer's file is the first in archive 1, after the header's place.
        {
            qelDynamicContainer* c = nullptr;
            ASSERT_EQ(qelDynamicOpen(c, path.c_str(), qelDynamicOpenReadWrite, Config()), qelResult::Success);
            const auto data = Content(3);
            ASSERT_EQ(qelDynamicReserveAndWriteFile(c, Key(3), data.data(), uint32_t(data.size())), qelResult::Success);
            ledger.Take("w 3 " + qeltest::Md5Hex(data.data(), data.size()));
            uint64_t archive = 0, offset = 0;
            EXPECT_EQ(qelDynamicGetKeyAddress(c, Key(3), archive, offset), qelResult::Success);
            EXPECT_EQ(archive, 1u);
            qelDynamicClose(c);
        }
        testlog::Clear();
        for (qelDynamicOpenMode mode : {qelDynamicOpenReadWrite, qelDynamicOpenReadOnly}) {
            qelDynamicContainer* c = nullptr;
            ASSERT_EQ(qelDynamicOpen(c, path.c_str(), mode, Config()), qelResult::Success) << "mode " << int(mode);
            ledger.Check(c);
            qelDynamicClose(c);
        }
        EXPECT_TRUE(testlog::Contains("Wrote 16 missing segment header slots of archive '1'"));
        uint8_t header[kQelSegmentHeaderBytes] = {};
        {
            std::ifstream f(dir.Join("data.001"), std::ios::binary);
            f.read(reinterpret_cast<char*>(header), sizeof header);
            ASSERT_EQ(f.gcount(), std::streamsize(sizeof header));
        }
        for (uint32_t i = 0; i < 16; ++i) {
            qelReconstructionHeader h;
            ASSERT_TRUE(qelReconstructionHeaderDeserialize(header + 30 * i, 30, (1ull << 30) + 30 * i, h)) << i;
            EXPECT_EQ(h.channel, qelIndexChannelSegmentHeader);
        }
    }
}

// Batches that each give small files, written whole, and one large file of which only the end is
// written: about every second batch opens a new archive. renamesToDie: the flush that makes that
// many table renames ends the process, possibly between a new archive's keys and its header.
int ArchiveOpener(const std::string& dir, uint32_t first, bool reclamation, int renamesToDie, int out) {
    qelDynamicContainer* c = nullptr;
    if (qelDynamicOpen(c, dir.c_str(), qelDynamicOpenReadWrite, Config(reclamation)) != qelResult::Success) return 1;
    if (renamesToDie > 0) {
        g_renamesLeft = renamesToDie;
        qelIndexTableRenamedHook = &DieAtRename;
    }
    constexpr uint32_t kLarge = 450u << 20, kTail = 4096;
    static const std::vector<uint8_t> tail(kTail, 0xA5);
    for (uint32_t i = first;; i += 4) {
        BatchFiles b;
        std::vector<std::vector<uint8_t>> data;
        for (uint32_t n = i; n < i + 3; ++n) {
            data.push_back(Content(n));
            b.files.push_back({Key(n), uint32_t(data.back().size())});
        }
        b.files.push_back({Key(i + 3), kLarge});
        const qelResult r = qelDynamicReserveBatch(c, 4, &BatchFiles::Next, &BatchFiles::Reserved, &b, false);
        // A full container still hands out the small files.
        if (r != qelResult::Success && r != qelResult::QeltFull) return 10 + int(r);
        for (size_t h = 0; h < b.handles.size(); ++h) {
            const bool large = h == 3;
            const qelSpan span = large ? qelSpan{kLarge - kTail, kTail} : qelSpan{0, uint32_t(data[h].size())};
            const uint8_t* source = large ? tail.data() : data[h].data();
            if (qelDynamicHandleWrite(c, b.handles[h], span, source) != qelResult::Success) return 4;
            if (qelDynamicHandleComplete(c, b.handles[h], span) != qelResult::Success) return 5;
            if (!large && !Report(out, 'w', i + uint32_t(h), qeltest::Md5Hex(data[h].data(), data[h].size()))) return 3;
        }
    }
}

// Small files by every path into every bucket, removals of its own files, and a flush of every
// table after every other step.
int Flusher(const std::string& dir, uint32_t first, bool reclamation, bool dieInWindow, int out) {
    qelDynamicContainer* c = nullptr;
    if (qelDynamicOpen(c, dir.c_str(), qelDynamicOpenReadWrite, Config(reclamation)) != qelResult::Success) return 1;
    if (dieInWindow) {
        g_renamedOut = -1;
        qelIndexTableRenamedHook = &DieAfterRename;
    }
    std::mt19937 rng(first);
    std::vector<uint32_t> mine;
    for (uint32_t i = first;; ++i) {
        if (i % 2 == 1 && qelDynamicOptimizeKeyMaps(c) != qelResult::Success) return 8;
        if (i % 5 == 4 && !mine.empty()) {
            const size_t at = rng() % mine.size();
            const uint32_t victim = mine[at];
            mine.erase(mine.begin() + long(at));
            if (int e = RemoveOne(c, victim, out)) return e;
            continue;
        }
        const auto data = SmallContent(i);
        const qelResult r = WriteByPath(c, rng() % 4, Key(i), data.data(), kSmall);
        if (r != qelResult::Success) return 10 + int(r);
        mine.push_back(i);
        if (!Report(out, 'w', i, qeltest::Md5Hex(data.data(), kSmall))) return 3;
    }
}

uint32_t ArchiveFiles(const std::string& dir) {
    uint32_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        n += name.size() == 8 && name.rfind("data.", 0) == 0;
    }
    return n;
}

// Rounds of the case above; QELT_ARCHIVE_KILL_ROUNDS sets how many (a long run takes about 1000).
int ArchiveKillRounds() {
    const char* given = std::getenv("QELT_ARCHIVE_KILL_ROUNDS");
    return given && std::atoi(given) > 0 ? std::atoi(given) : kKillRounds;
}

// Two writers killed at random moments round after round, one flushing every table again and again
// while the other's batches open new archives (in some rounds one of them dies inside a flush): each
// next open succeeds without repair, and finds every file reported stored and none removed. A
// container near its last archive is replaced by a new one.
TEST(DynamicContainerProcesses, BatchesOpeningArchivesBesideAFlushingWriterKilledRoundAfterRound) {
    const int rounds = ArchiveKillRounds();
    std::mt19937 rng(777);
    std::unique_ptr<qeltest::TempDir> dir;
    Ledger ledger;
    uint32_t containers = 0, newArchives = 0, repairs = 0, lost = 0, overlaps = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (!dir || ArchiveFiles(dir->Path()) >= 6) {
            dir = std::make_unique<qeltest::TempDir>();
            CreateContainer(dir->Path());
            ledger = Ledger{};
            ++containers;
        }
        const std::string path = dir->Path();
        const uint32_t before = ArchiveFiles(path);
        const bool reclamation = round % 2 == 1;
        const int inFlush = round % 3 == 2 ? int(rng() % 2) : -1;
        const int renames = 1 + int(rng() % 20);
        const uint32_t first = uint32_t(round) * 100000;
        std::vector<std::unique_ptr<OwnedChild>> writers;
        writers.push_back(std::make_unique<OwnedChild>(qeltest::Fork(
            [&](int, int out) { return ArchiveOpener(path, first, reclamation, inFlush == 0 ? renames : 0, out); })));
        writers.push_back(std::make_unique<OwnedChild>(
            qeltest::Fork([&](int, int out) { return Flusher(path, first + 50000, reclamation, inFlush == 1, out); })));
        for (auto& w : writers) {
            const int lines = 1 + int(rng() % 40);
            for (int l = 0; l < lines; ++l) {
                const std::string line = w->child.Receive();
                if (line.empty()) break;  // a writer that died in a flush
                ledger.Take(line);
            }
        }
        for (auto& w : writers) {
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
            w->child.Kill(SIGKILL);
        }
        for (auto& w : writers) {
            for (std::string line; !(line = w->child.Receive()).empty();) ledger.Take(line);
            const int status = w->child.Wait();
            EXPECT_TRUE(WIFSIGNALED(status)) << status;
        }
        newArchives += ArchiveFiles(path) - before;
        qelDynamicContainer* c = nullptr;
        const qelResult opened = qelDynamicOpen(c, path.c_str(), qelDynamicOpenReadWrite, Config(reclamation));
        if (opened == qelResult::NeedsRepair) {
            ++repairs;
            dir.reset();
            continue;
        }
        ASSERT_EQ(opened, qelResult::Success);
        for (const auto& [n, md5] : ledger.written) {
            const std::string got = ReadMd5(c, n);
            if (got == md5 || (ledger.removing.count(n) && got == qelResultToString(qelResult::NotReserved))) continue;
            if (++lost <= 5) ADD_FAILURE() << "file " << n << ": " << got;
        }
        for (uint32_t n : ledger.removed) {
            if (qelDynamicIsFileReserved(c, Key(n)) == qelResult::NotReserved) continue;
            if (++lost <= 5) ADD_FAILURE() << "removed file " << n << " came back";
        }
        overlaps += c->index.ValidateSpans(false) != qelResult::Success;
        qelDynamicClose(c);
    }
    std::printf(
        "%d rounds, %u containers, %u new archives, %u opens needing repair, %u files lost, %u opens "
        "with overlaps\n",
        rounds, containers, newArchives, repairs, lost, overlaps);
    EXPECT_EQ(repairs, 0u);
    EXPECT_EQ(lost, 0u);
    EXPECT_EQ(overlaps, 0u);
    // The rounds met new archives, which is what they are for.
    EXPECT_GE(newArchives, uint32_t(rounds) / 2);
}

// Seventy holders killed one after another while this process keeps the container open: each
// next open takes the slot of one that ended, and at the end only the live holders are counted.
TEST(DynamicContainerProcesses, SlotsOfKilledHoldersAreReclaimed) {
    qeltest::TempDir dir;
    CreateContainer(dir.Path());
    const std::string path = dir.Path();
    qelDynamicContainer* stays = nullptr;
    ASSERT_EQ(qelDynamicOpen(stays, path.c_str(), qelDynamicOpenReadWrite, Config()), qelResult::Success);
    for (int i = 0; i < 70; ++i) {
        OwnedChild holder(qeltest::Fork([&](int in, int out) {
            qelDynamicContainer* c = nullptr;
            const qelResult r = qelDynamicOpen(c, path.c_str(), qelDynamicOpenReadWrite, Config());
            qeltest::WriteLine(out, qelResultToString(r));
            qeltest::ReadLine(in);  // killed while waiting here
            return 0;
        }));
        ASSERT_EQ(holder->Receive(), qelResultToString(qelResult::Success)) << "holder " << i;
        holder->Kill(SIGKILL);
        const int status = holder->Wait();
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
    }
    qelDynamicContainer* next = nullptr;
    ASSERT_EQ(qelDynamicOpen(next, path.c_str(), qelDynamicOpenReadWrite, Config()), qelResult::Success);
    EXPECT_EQ(next->index.GetPidTable().ProcessCount(), 2u);
    EXPECT_EQ(next->index.GetPidTable().WriterCount(), 2u);
    qelDynamicClose(next);
    qelDynamicClose(stays);
}

}  // namespace
