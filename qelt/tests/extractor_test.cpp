// Extraction from a real dynamic container of several archives: the test acts as the caller,
// copying each handed-out file to a loose file and reporting keep 0, whole or a prefix; then every
// kept file reads back unchanged, extracted archives are gone or end at their last file, and the
// index stays sound. Start's refusals and the leftover-work record are covered beside.
#include <qelt/extractor.h>
#include <qelt/reconstruction_header.h>

#include "support/qelt_fixtures.h"
#include "testlog.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <vector>

namespace {

qelKey128 Key(uint32_t n) {
    qelKey128 k{};
    std::mt19937 g(n * 104729u + 3);
    for (auto& b : k.bytes) b = uint8_t(g());
    return k;
}

std::vector<uint8_t> Bytes(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    std::mt19937 g(seed);
    for (auto& b : v) b = uint8_t(g());
    return v;
}

struct Container {
    aioInstance* aio = nullptr;
    qelDynamicContainer* c = nullptr;
    std::string dir;
    explicit Container(const std::string& d) : dir(d) { Reopen(); }
    void Reopen() {
        Close();
        aioResult r;
        aio = aioInstanceCreate(aioInstanceDesc{}, &r);
        qelDynamicOpenConfig config;
        config.aio = aio;
        config.freeSpaceReclamation = true;
        ASSERT_EQ(qelDynamicOpen(c, dir.c_str(), qelDynamicOpenReadWriteExclusive, config), qelResult::Success);
    }
    void Close() {
        if (c) qelDynamicClose(c);
        if (aio) aioInstanceDestroy(aio);
        c = nullptr;
        aio = nullptr;
    }
    ~Container() { Close(); }
};

struct Stored {
    qelKey128 key;
    std::vector<uint8_t> data;
    uint32_t archive;
};

// Files in archives 0..archives-1; each archive's rest is reserved by an unwritten filler so that
// the next files open the next archive.
std::vector<Stored> Seed(qelDynamicContainer* c, uint32_t archives, uint32_t perArchive, std::mt19937& g) {
    std::vector<Stored> files;
    uint32_t n = 0;
    for (uint32_t a = 0; a < archives; ++a) {
        uint64_t end = 0;
        for (uint32_t i = 0; i < perArchive; ++i, ++n) {
            Stored s{Key(n), Bytes(1 + g() % 20000, n), a};
            EXPECT_EQ(qelDynamicReserveAndWriteFile(c, s.key, s.data.data(), uint32_t(s.data.size())),
                      qelResult::Success);
            uint64_t archive, offset;
            EXPECT_EQ(qelDynamicGetKeyAddress(c, s.key, archive, offset), qelResult::Success);
            EXPECT_EQ(archive, a);
            end = offset + s.data.size();
            files.push_back(std::move(s));
        }
        const uint32_t filler = uint32_t((uint64_t(1) << 30) - end - 30);
        EXPECT_EQ(qelDynamicReserveSpaceForFile(c, Key(100000 + a), filler), qelResult::Success);
        uint64_t archive, offset;
        EXPECT_EQ(qelDynamicGetKeyAddress(c, Key(100000 + a), archive, offset), qelResult::Success);
        EXPECT_EQ(archive, a) << "filler";
    }
    return files;
}

// Drives an extraction to its end as the build update does.
struct Caller {
    qelDynamicExtractor* e = nullptr;
    std::mutex m;
    std::condition_variable cv;
    bool ready = false;
    static void OnReady(void* self) {
        Caller& c = *static_cast<Caller*>(self);
        std::lock_guard<std::mutex> hold(c.m);
        c.ready = true;
        c.cv.notify_all();
    }
    template <class Handle>
    void Run(Handle handle) {
        for (;;) {
            {
                std::lock_guard<std::mutex> hold(m);
                ready = false;
            }
            qelKey128 key;
            const uint8_t answer = qelDynamicExtractorGetNextKey(e, key);
            if (answer == 2) return;
            if (answer == 0) {
                qelDynamicExtractorOnKeyExtracted(e, key, handle(key));
                continue;
            }
            std::unique_lock<std::mutex> hold(m);
            cv.wait_for(hold, std::chrono::milliseconds(50), [&] { return ready; });
        }
    }
};

uint64_t FileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : ~0ull;
}

TEST(DynamicExtractor, StartRefusals) {
    qeltest::TempDir dir;
    Container k(dir.Path());
    qelDynamicExtractor* e = nullptr;
    EXPECT_EQ(qelDynamicExtractorCreate(nullptr, e), qelResult::InvalidParam);
    ASSERT_EQ(qelDynamicExtractorCreate(k.c, e), qelResult::Success);
    const qelKey128 key = Key(1);
    auto ready = [](void*) {};
    struct Case {
        uint32_t count, duplicates, memory;
        bool callback;
        const char* message;
    };
    for (Case c : {Case{1, 0, 268435456u, true, "Maximum duplicate size is too small for extraction."},
                   Case{1, 1, 268435455u, true, "Memory limit is too small for extraction."},
                   Case{1, 1, 268435456u, false, "OnKeysReady callback is required for extraction."},
                   Case{0, 1, 268435456u, true, "Extraction operation requires at least one key."}}) {
        testlog::Clear();
        EXPECT_EQ(
            qelDynamicExtractorStart(e, &key, c.count, c.duplicates, c.memory, c.callback ? +ready : nullptr, nullptr),
            qelResult::InvalidParam);
        EXPECT_TRUE(testlog::Contains(c.message)) << c.message;
    }
    // Keys none of which are stored: nothing to hand out.
    ASSERT_EQ(qelDynamicExtractorStart(e, &key, 1, 1, 268435456u, ready, nullptr), qelResult::Success);
    EXPECT_EQ(qelDynamicExtractorStart(e, &key, 1, 1, 268435456u, ready, nullptr), qelResult::Unsupported);
    qelKey128 out;
    EXPECT_EQ(qelDynamicExtractorGetNextKey(e, out), 2);
    EXPECT_EQ(qelDynamicExtractorStop(e, false), qelResult::Success);
    EXPECT_EQ(qelDynamicExtractorStop(e, false), qelResult::InvalidParam);
    qelDynamicExtractorDestroy(e);
    EXPECT_EQ(e, nullptr);
    EXPECT_FALSE(qelDynamicExtractorHasLeftoverWork(k.c));

    // Only exclusive containers.
    qeltest::TempDir other;
    qelDynamicContainer* shared = nullptr;
    ASSERT_EQ(qelDynamicOpen(shared, other.Path().c_str(), qelDynamicOpenCreate, qelDynamicOpenConfig{}),
              qelResult::Success);
    testlog::Clear();
    EXPECT_EQ(qelDynamicExtractorCreate(shared, e), qelResult::Unsupported);
    EXPECT_TRUE(testlog::Contains("Cannot create extractor for non-exclusive container."));
    qelDynamicClose(shared);
}

TEST(DynamicExtractor, ExtractsArchiveByArchive) {
    std::mt19937 g(424242);
    const int rounds = 3;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        qeltest::TempDir dir;
        Container k(dir.Path());
        const uint32_t archives = 3;
        std::vector<Stored> files = Seed(k.c, archives, 12, g);

        // Archive 1 is extracted whole; the others partly, with every kind of keep.
        std::map<std::string, uint32_t> keep;  // hex key -> keep value
        std::vector<qelKey128> asked;
        auto hex = [](const qelKey128& key) {
            char b[33];
            ocToString(b, sizeof b, key);
            return std::string(b);
        };
        for (const Stored& s : files) {
            const uint32_t pick = g() % 4;
            if (s.archive != 1 && pick == 0) continue;
            uint32_t value = 0;
            if (s.archive != 1 && pick == 2) value = 0xFFFFFFFFu;
            if (s.archive != 1 && pick == 3) value = 1 + g() % uint32_t(s.data.size());
            keep[hex(s.key)] = value;
            asked.push_back(s.key);
        }
        asked.push_back(Key(999999));  // not stored

        Caller caller;
        ASSERT_EQ(qelDynamicExtractorCreate(k.c, caller.e), qelResult::Success);
        ASSERT_EQ(qelDynamicExtractorStart(caller.e, asked.data(), uint32_t(asked.size()), 1 + round % 2, 268435456u,
                                           &Caller::OnReady, &caller),
                  qelResult::Success);
        std::map<std::string, std::vector<uint8_t>> loose;
        std::vector<uint32_t> order;
        std::vector<std::pair<uint64_t, uint64_t>> offsets;  // archive, offset of each key handed out
        caller.Run([&](const qelKey128& key) {
            const auto it = std::find_if(files.begin(), files.end(), [&](const Stored& s) { return s.key == key; });
            EXPECT_NE(it, files.end());
            if (it == files.end()) return 0u;
            order.push_back(it->archive);
            uint64_t archive = 0, offset = 0;
            EXPECT_EQ(qelDynamicGetKeyAddress(k.c, key, archive, offset), qelResult::Success);
            offsets.emplace_back(archive, offset);
            std::vector<uint8_t> copy(it->data.size());
            uint32_t got = 0;
            EXPECT_EQ(qelDynamicReadFile(k.c, key, {0, uint32_t(copy.size())}, copy.data(), got), qelResult::Success);
            loose[hex(key)] = copy;
            return keep[hex(key)];
        });
        EXPECT_EQ(qelDynamicExtractorStop(caller.e, false), qelResult::Success);
        qelDynamicExtractorDestroy(caller.e);

        // Highest archive first, one archive at a time; within an archive front to back.
        EXPECT_TRUE(std::is_sorted(order.rbegin(), order.rend()));
        for (size_t i = 1; i < offsets.size(); ++i) {
            if (offsets[i].first != offsets[i - 1].first) continue;
            EXPECT_LT(offsets[i - 1].second, offsets[i].second) << i;
        }
        EXPECT_EQ(loose.size(), keep.size());
        for (const Stored& s : files) {
            const auto kv = keep.find(hex(s.key));
            if (kv != keep.end()) {
                EXPECT_EQ(loose[hex(s.key)], s.data);
            }
            const uint32_t value = kv == keep.end() ? 0xFFFFFFFFu : kv->second;
            uint32_t size = 0;
            if (value == 0) {
                EXPECT_EQ(qelDynamicIsFileReserved(k.c, s.key), qelResult::NotReserved);
                continue;
            }
            ASSERT_EQ(qelDynamicGetFileSize(k.c, s.key, size), qelResult::Success);
            const uint32_t expected = value == 0xFFFFFFFFu ? uint32_t(s.data.size()) : value;
            ASSERT_EQ(size, expected);
            std::vector<uint8_t> read(size);
            uint32_t got = 0;
            ASSERT_EQ(qelDynamicReadFile(k.c, s.key, {0, size}, read.data(), got), qelResult::Success);
            EXPECT_TRUE(std::equal(read.begin(), read.end(), s.data.begin())) << hex(s.key);
        }
        EXPECT_EQ(k.c->index.ValidateSpans(false), qelResult::Success);
        EXPECT_FALSE(qelDynamicExtractorHasLeftoverWork(k.c));

        // Archive 1 is gone with its header keys; the others end at their last file, every file's
        // header naming it at its place.
        EXPECT_EQ(FileSize(dir.Join("data.001")), ~0ull);
        qelKey72 k72[16];
        qelKey128 k128[16];
        ASSERT_EQ(k.c->index.GenerateSegmentHeaderKeys(1, k72, k128), qelResult::Success);
        qelFileSpanT<unsigned int> span;
        for (const qelKey72& h : k72)
            EXPECT_EQ(k.c->index.GetKeyMapping(h, qelIndexChannelSegmentHeader, span), qelResult::NotReserved);
        for (uint32_t a : {0u, 2u}) {
            char name[16];
            std::snprintf(name, sizeof name, "data.%03u", a);
            std::ifstream f(dir.Join(name), std::ios::binary);
            std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
            uint64_t end = 480;
            std::string addresses;
            std::map<uint64_t, std::pair<std::string, uint32_t>> expected;  // address -> key hex, span size
            for (const Stored& s : files) {
                if (s.archive != a) continue;
                qelFileSpanT<unsigned int> alloc;
                if (k.c->index.GetKeyMappingForRead(s.key, qelIndexChannelFileData, alloc) != qelResult::Success)
                    continue;
                const uint64_t offset = alloc.offset & 0x3FFFFFFF;
                end = std::max(end, offset + alloc.size);
                qelReconstructionHeader h;
                ASSERT_GE(bytes.size(), offset + 30);
                ASSERT_TRUE(qelReconstructionHeaderDeserialize(bytes.data() + offset, 30, alloc.offset, h));
                EXPECT_TRUE(h.key == qelKey128FromKey72(qelKey72FromKey128(s.key)) || h.key == s.key);
                EXPECT_EQ(h.spanSize, alloc.size);
                addresses += std::to_string(alloc.offset) + "\n";
                expected[alloc.offset] = {hex(h.key), alloc.size};
            }
            EXPECT_EQ(bytes.size(), end) << name;
            // An independent reader of the header layout agrees on every header.
            std::string out;
            ASSERT_TRUE(qeltest::RunPython("recon_header.py", "check " + dir.Join(name), out, addresses));
            std::vector<std::string> lines = qeltest::SplitLines(out);
            ASSERT_EQ(lines.size(), expected.size()) << out;
            for (const std::string& line : lines) {
                std::istringstream fields(line);
                uint64_t address = 0;
                std::string key;
                uint32_t size = 0;
                unsigned channel = 99;
                fields >> address >> key >> size >> channel;
                ASSERT_TRUE(expected.count(address)) << line;
                EXPECT_EQ(key, expected[address].first) << line;
                EXPECT_EQ(size, expected[address].second) << line;
                EXPECT_EQ(channel, unsigned(qelIndexChannelFileData)) << line;
            }
        }
    }
}

TEST(DynamicExtractor, LeftoverRecordIsCompactedFirstAndRemoved) {
    qeltest::TempDir dir;
    Container k(dir.Path());
    std::mt19937 g(9);
    std::vector<Stored> files = Seed(k.c, 2, 6, g);
    // An interrupted run removed two files of archive 0 and listed it in the record.
    ASSERT_EQ(qelDynamicRemoveFile(k.c, files[1].key), qelResult::Success);
    ASSERT_EQ(qelDynamicRemoveFile(k.c, files[3].key), qelResult::Success);
    {
        qelExtractorCompactorFileBackup backup;
        ASSERT_EQ(backup.Open(dir.Path().c_str()), qelResult::Success);
        backup.ArchiveQueued(0);
        backup.ArchiveQueued(7);  // an archive without files
    }
    EXPECT_TRUE(qelDynamicExtractorHasLeftoverWork(k.c));
    const uint64_t before = FileSize(dir.Join("data.000"));

    Caller caller;
    ASSERT_EQ(qelDynamicExtractorCreate(k.c, caller.e), qelResult::Success);
    const qelKey128 key = files[8].key;  // in archive 1
    ASSERT_EQ(qelDynamicExtractorStart(caller.e, &key, 1, 1, 268435456u, &Caller::OnReady, &caller),
              qelResult::Success);
    caller.Run([](const qelKey128&) { return 0u; });
    EXPECT_EQ(qelDynamicExtractorStop(caller.e, false), qelResult::Success);
    qelDynamicExtractorDestroy(caller.e);
    EXPECT_FALSE(qelDynamicExtractorHasLeftoverWork(k.c));
    EXPECT_LT(FileSize(dir.Join("data.000")), before);
    for (size_t i = 0; i < files.size(); ++i) {
        if (i == 1 || i == 3 || i == 8) continue;
        std::vector<uint8_t> read(files[i].data.size());
        uint32_t got = 0;
        ASSERT_EQ(qelDynamicReadFile(k.c, files[i].key, {0, uint32_t(read.size())}, read.data(), got),
                  qelResult::Success);
        EXPECT_EQ(read, files[i].data) << i;
    }
    EXPECT_EQ(k.c->index.ValidateSpans(false), qelResult::Success);
}

// A crash between deleting an emptied archive's file and its header keys: the next run removes
// the keys and makes no file.
TEST(DynamicExtractor, ArchiveDeletedBeforeItsHeaderKeysIsNotMadeAgain) {
    qeltest::TempDir dir;
    Container k(dir.Path());
    std::mt19937 g(5);
    std::vector<Stored> files = Seed(k.c, 2, 4, g);
    for (const Stored& s : files) {
        if (s.archive == 1) {
            ASSERT_EQ(qelDynamicRemoveFile(k.c, s.key), qelResult::Success);
        }
    }
    k.Close();
    ASSERT_EQ(unlink(dir.Join("data.001").c_str()), 0);
    {
        qelExtractorCompactorFileBackup backup;
        ASSERT_EQ(backup.Open(dir.Path().c_str()), qelResult::Success);
        backup.ArchiveQueued(1);
    }
    k.Reopen();
    Caller caller;
    ASSERT_EQ(qelDynamicExtractorCreate(k.c, caller.e), qelResult::Success);
    const qelKey128 key = files[0].key;
    ASSERT_EQ(qelDynamicExtractorStart(caller.e, &key, 1, 1, 268435456u, &Caller::OnReady, &caller),
              qelResult::Success);
    caller.Run([](const qelKey128&) { return 0u; });
    EXPECT_EQ(qelDynamicExtractorStop(caller.e, false), qelResult::Success);
    qelDynamicExtractorDestroy(caller.e);
    EXPECT_EQ(FileSize(dir.Join("data.001")), ~0ull);
    EXPECT_FALSE(qelDynamicExtractorHasLeftoverWork(k.c));
    qelKey72 k72[16];
    qelKey128 k128[16];
    ASSERT_EQ(k.c->index.GenerateSegmentHeaderKeys(1, k72, k128), qelResult::Success);
    qelFileSpanT<unsigned int> span;
    for (const qelKey72& h : k72)
        EXPECT_EQ(k.c->index.GetKeyMapping(h, qelIndexChannelSegmentHeader, span), qelResult::NotReserved);
}

// Keeping a prefix: the lowest kept file that stays in place gets a header with its new size;
// a prefix longer than the file, or one whose size would wrap, keeps nothing.
TEST(DynamicExtractor, KeptPrefixes) {
    qeltest::TempDir dir;
    Container k(dir.Path());
    std::mt19937 g(6);
    std::vector<Stored> files = Seed(k.c, 1, 5, g);
    const uint32_t sizes[] = {100, uint32_t(files[1].data.size()) + 1, 0xFFFFFFF0u, 0xFFFFFFFFu, 0};
    std::vector<qelKey128> asked;
    for (const Stored& s : files) asked.push_back(s.key);
    Caller caller;
    ASSERT_EQ(qelDynamicExtractorCreate(k.c, caller.e), qelResult::Success);
    ASSERT_EQ(qelDynamicExtractorStart(caller.e, asked.data(), uint32_t(asked.size()), 1, 268435456u, &Caller::OnReady,
                                       &caller),
              qelResult::Success);
    caller.Run([&](const qelKey128& key) {
        for (size_t i = 0; i < files.size(); ++i)
            if (files[i].key == key) return sizes[i];
        return 0u;
    });
    EXPECT_EQ(qelDynamicExtractorStop(caller.e, false), qelResult::Success);
    qelDynamicExtractorDestroy(caller.e);
    uint32_t size = 0;
    ASSERT_EQ(qelDynamicGetFileSize(k.c, files[0].key, size), qelResult::Success);
    EXPECT_EQ(size, 100u);
    EXPECT_EQ(qelDynamicIsFileReserved(k.c, files[1].key), qelResult::NotReserved);
    EXPECT_EQ(qelDynamicIsFileReserved(k.c, files[2].key), qelResult::NotReserved);
    ASSERT_EQ(qelDynamicGetFileSize(k.c, files[3].key, size), qelResult::Success);
    EXPECT_EQ(size, files[3].data.size());
    qelFileSpanT<unsigned int> alloc;
    ASSERT_EQ(k.c->index.GetKeyMappingForRead(files[0].key, qelIndexChannelFileData, alloc), qelResult::Success);
    std::ifstream f(dir.Join("data.000"), std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_GE(bytes.size(), alloc.offset + 30);
    qelReconstructionHeader h;
    ASSERT_TRUE(qelReconstructionHeaderDeserialize(bytes.data() + alloc.offset, 30, alloc.offset, h));
    EXPECT_EQ(h.spanSize, 130u);
    std::vector<uint8_t> read(100);
    uint32_t got = 0;
    ASSERT_EQ(qelDynamicReadFile(k.c, files[0].key, {0, 100}, read.data(), got), qelResult::Success);
    EXPECT_TRUE(std::equal(read.begin(), read.end(), files[0].data.begin()));
    EXPECT_EQ(k.c->index.ValidateSpans(false), qelResult::Success);
}

#if PARLON_SANITIZE
constexpr int kKillRounds = 4;
#else
constexpr int kKillRounds = 12;
#endif

// An extracting child killed at a random point: the container reopens without repair, every key
// still mapped reads back unchanged, the record says whether work is left, and a second run
// finishes it and removes the record.
TEST(DynamicExtractor, KilledExtractionResumes) {
    std::mt19937 g(31337);
    for (int round = 0; round < kKillRounds; ++round) {
        SCOPED_TRACE(round);
        qeltest::TempDir dir;
        std::vector<Stored> files;
        std::vector<qelKey128> asked;
        {
            Container k(dir.Path());
            files = Seed(k.c, 3, 10, g);
        }
        for (const Stored& s : files)
            if (s.archive == 1 || g() % 2 == 0) asked.push_back(s.key);
        const std::string path = dir.Path();
        qeltest::Child child = qeltest::Fork([&](int, int out) {
            Container k(path);
            Caller caller;
            if (qelDynamicExtractorCreate(k.c, caller.e) != qelResult::Success) return 1;
            if (qelDynamicExtractorStart(caller.e, asked.data(), uint32_t(asked.size()), 1, 268435456u,
                                         &Caller::OnReady, &caller) != qelResult::Success)
                return 2;
            qeltest::WriteLine(out, "started");
            caller.Run([](const qelKey128&) {
                usleep(500);
                return 0u;
            });
            qelDynamicExtractorStop(caller.e, false);
            qelDynamicExtractorDestroy(caller.e);
            return 0;
        });
        ASSERT_GT(child.pid, 0);
        ASSERT_EQ(child.Receive(), "started");
        usleep(useconds_t(g() % 40000));
        child.Kill(SIGKILL);
        child.Wait();

        // The kernel may drop the killed child's file locks a moment after it has been reaped.
        for (int wait = 0; wait < 200; ++wait) {
            const int fd = open((path + "/shmem").c_str(), O_RDONLY);
            const bool free = fd < 0 || flock(fd, LOCK_EX | LOCK_NB) == 0;
            if (fd >= 0) close(fd);
            if (free) break;
            usleep(10000);
        }
        Container k(path);
        ASSERT_NE(k.c, nullptr);
        EXPECT_EQ(qelDynamicExtractorHasLeftoverWork(k.c), FileSize(dir.Join(".extract_bu")) != ~0ull);
        for (const Stored& s : files) {
            uint32_t size = 0;
            if (qelDynamicGetFileSize(k.c, s.key, size) != qelResult::Success) continue;
            std::vector<uint8_t> read(size);
            uint32_t got = 0;
            ASSERT_EQ(qelDynamicReadFile(k.c, s.key, {0, size}, read.data(), got), qelResult::Success);
            EXPECT_EQ(read, s.data);
        }
        Caller caller;
        ASSERT_EQ(qelDynamicExtractorCreate(k.c, caller.e), qelResult::Success);
        ASSERT_EQ(qelDynamicExtractorStart(caller.e, asked.data(), uint32_t(asked.size()), 1, 268435456u,
                                           &Caller::OnReady, &caller),
                  qelResult::Success);
        caller.Run([](const qelKey128&) { return 0u; });
        EXPECT_EQ(qelDynamicExtractorStop(caller.e, false), qelResult::Success);
        qelDynamicExtractorDestroy(caller.e);
        EXPECT_FALSE(qelDynamicExtractorHasLeftoverWork(k.c));
        EXPECT_EQ(k.c->index.ValidateSpans(false), qelResult::Success);
        EXPECT_EQ(FileSize(dir.Join("data.001")), ~0ull);
        for (const qelKey128& key : asked) EXPECT_EQ(qelDynamicIsFileReserved(k.c, key), qelResult::NotReserved);
    }
}

}  // namespace
