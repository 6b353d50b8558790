// Dynamic containers shared by forked processes: writers side by side, exclusivity, and a writer
// killed at random points whose reported files must all survive.
#include <qelt/dynamic_container.h>

#include <oc/md5.h>

#include "support/qelt_fixtures.h"

#include <gtest/gtest.h>

#include <csignal>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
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

std::string Md5(const uint8_t* p, size_t n) {
    ocMD5 md5;
    md5.Data(p, n);
    ocHash128 h;
    md5.Done(h);
    char text[33];
    for (int i = 0; i < 16; ++i) std::snprintf(text + 2 * i, 3, "%02x", h.bytes[i]);
    return text;
}

qelDynamicOpenConfig Config() {
    qelDynamicOpenConfig c;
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
    return Md5(out.data(), out.size());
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
                    if (ReadMd5(c, i) != Md5(data.data(), data.size())) return 4;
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
    static void Reserved(void* c, const qelKey128&, qelDynamicWriteHandle&& h) { static_cast<BatchOne*>(c)->handle = h; }
};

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
        switch (rng() % 5) {
            case 0: r = qelDynamicReserveAndWriteFile(c, key, data.data(), n); break;
            case 1: {
                r = qelDynamicReserveSpaceForFile(c, key, n);
                const uint32_t half = n / 2;
                if (r == qelResult::Success) r = qelDynamicWriteFile(c, key, qelFileSpan{0, half}, data.data(), 0);
                if (r == qelResult::Success)
                    r = qelDynamicWriteFile(c, key, qelFileSpan{half, n - half}, data.data() + half,
                                            qelWriteFlagSkipResidency);
                if (r == qelResult::Success) r = qelDynamicMarkSpanResident(c, key, qelFileSpan{half, n - half});
                break;
            }
            case 2: {
                r = qelDynamicReserveSpaceForFile(c, key, n);
                qelAsyncOp token = 0;
                if (r == qelResult::Success)
                    r = qelDynamicWriteFileAsync(c, key, qelFileSpan{0, n}, data.data(), token, nullptr, nullptr, 0);
                uint32_t bytes;
                if (r == qelResult::Success && token) r = qelDynamicAsyncOpGetResult(c, token, bytes);
                break;
            }
            case 3: {
                BatchOne b{key, n, false, {}};
                r = qelDynamicReserveBatch(c, 1, &BatchOne::Next, &BatchOne::Reserved, &b, false);
                if (r == qelResult::Success) r = qelDynamicHandleWrite(c, b.handle, qelFileSpan{0, n}, data.data());
                if (r == qelResult::Success) r = qelDynamicHandleComplete(c, b.handle, qelFileSpan{0, n});
                break;
            }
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
        if (!qeltest::WriteLine(out, std::to_string(i) + " " + Md5(data.data(), n))) return 3;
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

}  // namespace
