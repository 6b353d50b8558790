// One random sequence of container calls run on the dynamic and the memory container against a
// byte-level model: every answer, span list and container state must agree with it, and the
// storage library's own view of a dynamic container must agree too.
#include <gtest/gtest.h>
#include <qelt/dynamic_container.h>
#include "container/dynamic_container.h"
#include "container/memory_container.h"

#include <oc/md5.h>
#include <vesk/file_metadata.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/part_services.h"
#include "support/qelt_fixtures.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_UNDEFINED__)
constexpr int kRounds = 400;
#else
constexpr int kRounds = 3000;
#endif

veskKey KeyOf(unsigned i) {
    ocMD5 md5;
    md5.Reset();
    md5.Data(&i, sizeof i);
    ocHash128 h;
    md5.Done(h);
    veskKey k;
    std::memcpy(k.bytes, h.bytes, 16);
    return k;
}

struct ModelFile {
    std::vector<unsigned char> bytes;
    std::vector<bool> resident;
};

// Runs of one kind within [from, from + size), the part past the file non-resident.
std::vector<veskSpan> ModelRuns(const ModelFile* f, veskSpan range, bool resident) {
    std::vector<veskSpan> runs;
    if (f == nullptr) {
        if (!resident) runs.push_back(range);
        return runs;
    }
    const uint64_t end = uint64_t(range.offset) + range.size;
    uint64_t i = range.offset;
    while (i < end) {
        const bool r = i < f->resident.size() && f->resident[i];
        if (r != resident) {
            ++i;
            continue;
        }
        const uint64_t start = i;
        while (i < end && (i < f->resident.size() && f->resident[i]) == resident) ++i;
        runs.push_back({uint32_t(start), uint32_t(i - start)});
    }
    return runs;
}

struct Harness {
    std::string name;
    qeltest::TempDir dir;
    aioInstance* aio = nullptr;
    parts::TaskThreads threads;  // never started: these reads defer nothing
    veskMetrics forwarder{nullptr};
    std::unique_ptr<veskContainer> container;
    veskDynamicContainer* dynamic = nullptr;

    explicit Harness(bool useDynamic) {
        if (!useDynamic) {
            name = "memory";
            container = std::make_unique<veskMemoryContainer>();
            return;
        }
        name = "dynamic";
        aioResult r;
        aio = aioInstanceCreate(aioInstanceDesc{}, &r);
        Open(veskDynamicContainerCreate);
    }
    void Open(uint8_t mode) {
        auto d = std::make_unique<veskDynamicContainer>(threads.ContainerServices(), forwarder);
        veskDynamicContainerParams p{};
        p.openMode = mode;
        p.storageDirectory = dir.Path().c_str();
        p.aio = aio;
        p.maxOpenArchives = 16;
        EXPECT_EQ(veskSuccess, d->Initialize(p));
        dynamic = d.get();
        container = std::move(d);
    }
    void Reopen() {
        if (dynamic == nullptr) return;
        container.reset();
        Open(veskDynamicContainerOpenOrCreate);
    }
    veskContainer& C() { return *container; }
    ~Harness() {
        container.reset();
        if (aio) aioInstanceDestroy(aio);
    }
};

class ContainerContract : public ::testing::TestWithParam<bool> {};

TEST_P(ContainerContract, RandomOperationsAgreeWithTheModel) {
    Harness h(GetParam());
    std::map<unsigned, ModelFile> model;
    std::mt19937 rng(46);
    auto pick = [&](uint32_t n) { return uint32_t(rng() % n); };
    constexpr unsigned kKeys = 12;

    auto checkKey = [&](unsigned k, const std::string& where) {
        SCOPED_TRACE(h.name + " after " + where + " key " + std::to_string(k));
        const veskKey key = KeyOf(k);
        auto it = model.find(k);
        const ModelFile* f = it == model.end() ? nullptr : &it->second;
        uint32_t size = 0;
        EXPECT_EQ(f ? veskSuccess : veskNotFound, h.C().GetFileSize(key, size));
        if (f) {
            EXPECT_EQ(f->bytes.size(), size);
        }
        bool all = f != nullptr;
        if (f)
            for (bool b : f->resident) all = all && b;
        EXPECT_EQ(all, h.C().IsFileResident(key));
        if (h.dynamic) {
            const qelKey128& q = reinterpret_cast<const qelKey128&>(key);
            EXPECT_EQ(all, qelDynamicIsFileFullyResident(h.dynamic->Storage(), q) == qelResult::Success);
            uint32_t qsize = 0;
            EXPECT_EQ(f != nullptr, qelDynamicGetFileSize(h.dynamic->Storage(), q, qsize) == qelResult::Success);
            if (f) {
                EXPECT_EQ(f->bytes.size(), qsize);
            }
        }
        if (f == nullptr) return;
        const uint32_t fileSize = uint32_t(f->bytes.size());
        const uint32_t off = pick(fileSize);
        const uint32_t len = 1 + pick(fileSize - off);
        const veskSpan range{off, len};
        for (bool resident : {true, false}) {
            const auto expected = ModelRuns(f, range, resident);
            const uint32_t capacity = pick(6);
            std::vector<veskSpan> got(capacity + 1, veskSpan{0xAAAA, 0xBBBB});
            const uint32_t n = resident ? h.C().GetResidentFileSpans(key, got.data(), capacity, range)
                                        : h.C().GetNonResidentFileSpans(key, got.data(), capacity, range);
            ASSERT_EQ(expected.size(), n) << (resident ? "resident" : "non-resident") << " runs";
            for (uint32_t i = 0; i < n && i < capacity; ++i) EXPECT_EQ(expected[i], got[i]) << i;
            EXPECT_EQ((veskSpan{0xAAAA, 0xBBBB}), got[n < capacity ? n : capacity]) << "written past the count";
            if (h.dynamic) {
                std::vector<qelSpan> q(capacity + 1);
                uint32_t qn = 0;
                const qelKey128& qk = reinterpret_cast<const qelKey128&>(key);
                const qelSpan qr{off, len};
                const qelResult r =
                    resident ? qelDynamicGetResidentFileSpans(h.dynamic->Storage(), qk, q.data(), capacity, qn, qr)
                             : qelDynamicGetNonResidentFileSpans(h.dynamic->Storage(), qk, q.data(), capacity, qn, qr);
                EXPECT_EQ(qelResult::Success, r);
                EXPECT_EQ(expected.size(), qn);
            }
        }
        bool spanResident = true;
        for (uint32_t i = off; i < off + len; ++i) spanResident = spanResident && f->resident[i];
        EXPECT_EQ(spanResident, h.C().IsFileSpanResident(key, range));
        std::vector<unsigned char> out(len, 0xEE);
        const veskResult r = h.C().ReadFile(key, out.data(), off, len);
        EXPECT_EQ(spanResident ? veskSuccess : veskNotAvailable, r);
        if (r == veskSuccess) {
            EXPECT_EQ(0, std::memcmp(out.data(), f->bytes.data() + off, len));
        }
    };

    auto checkStates = [&] {
        std::vector<veskKey> keys;
        for (unsigned k = 0; k < kKeys; ++k) keys.push_back(KeyOf(k));
        keys.push_back(veskKey{});
        std::vector<veskFileMetaData> states(keys.size());
        for (auto& s : states) {
            s.flags = 0;
            s.containerState = 77;
            s.address = {9, 9, 9, 9, 9};
        }
        ASSERT_EQ(veskSuccess, h.C().GetFilesContainerState(keys.data(), uint32_t(keys.size()), states.data()));
        for (unsigned k = 0; k < kKeys; ++k) {
            auto it = model.find(k);
            uint32_t expected = veskFileContainerStateAbsent;
            if (it != model.end()) {
                size_t n = 0;
                for (bool b : it->second.resident) n += b;
                expected = n == 0 ? 0 : n == it->second.resident.size() ? 2 : 1;
            }
            EXPECT_EQ(expected, states[k].containerState) << h.name << " key " << k;
            EXPECT_EQ(veskFileMetaData::kContainerStateFilled, states[k].flags);
            if (expected == 0) {
                EXPECT_EQ(0u, states[k].address.archive);
                EXPECT_EQ(0u, states[k].address.offset);
            }
        }
        EXPECT_EQ(0u, states.back().containerState);
        EXPECT_EQ(0u, states.back().flags);
    };

    for (int round = 0; round < kRounds; ++round) {
        const unsigned k = pick(kKeys);
        const veskKey key = KeyOf(k);
        auto it = model.find(k);
        ModelFile* f = it == model.end() ? nullptr : &it->second;
        const uint32_t op = pick(100);
        std::string what;
        if (op < 15 || f == nullptr) {
            // Reserve, with the old size now and then (kept) or a new one (reallocated).
            const uint32_t size = (f && pick(3) == 0) ? uint32_t(f->bytes.size()) : 1 + pick(70000);
            what = "reserve " + std::to_string(size);
            ASSERT_EQ(veskSuccess, h.C().ReserveFile(key, size)) << what;
            if (f == nullptr || f->bytes.size() != size)
                model[k] = ModelFile{std::vector<unsigned char>(size), std::vector<bool>(size)};
        } else if (op < 45) {
            const uint32_t size = uint32_t(f->bytes.size());
            const uint32_t off = pick(size), len = 1 + pick(size - off);
            std::vector<unsigned char> data(len);
            for (auto& b : data) b = static_cast<unsigned char>(rng());
            const bool contingent = pick(3) == 0;
            what = std::string(contingent ? "contingent " : "write ") + std::to_string(off) + "+" + std::to_string(len);
            if (contingent) {
                ASSERT_EQ(veskSuccess, h.C().WriteContingentSpan(key, data.data(), off, len)) << what;
                // Staged bytes stay out of reach until marked ready (the memory container has no stage).
                bool wasResident = true;
                for (uint32_t i = off; i < off + len; ++i) wasResident = wasResident && f->resident[i];
                if (h.dynamic && !wasResident) {
                    EXPECT_FALSE(h.C().IsFileSpanResident(key, veskSpan{off, len})) << what;
                }
                ASSERT_EQ(veskSuccess, h.C().MarkContingentSpanReady(key, off, len)) << what;
            } else {
                ASSERT_EQ(veskSuccess, h.C().WriteFile(key, data.data(), off, len)) << what;
            }
            std::memcpy(f->bytes.data() + off, data.data(), len);
            for (uint32_t i = off; i < off + len; ++i) f->resident[i] = true;
        } else if (op < 55) {
            const uint32_t size = 1 + pick(70000);
            std::vector<unsigned char> data(size);
            for (auto& b : data) b = static_cast<unsigned char>(rng());
            what = "reserve and write " + std::to_string(size);
            ASSERT_EQ(veskSuccess, h.C().ReserveAndWriteFile(key, data.data(), size)) << what;
            model[k] = ModelFile{data, std::vector<bool>(size, true)};
        } else if (op < 75) {
            const uint32_t size = uint32_t(f->bytes.size());
            const uint32_t off = pick(size), len = 1 + pick(size - off);
            what = "remove span " + std::to_string(off) + "+" + std::to_string(len);
            ASSERT_EQ(veskSuccess, h.C().RemoveFileSpan(key, off, len)) << what;
            for (uint32_t i = off; i < off + len; ++i) f->resident[i] = false;
        } else if (op < 82) {
            what = "remove";
            ASSERT_EQ(veskSuccess, h.C().RemoveFile(key));
            model.erase(k);
        } else if (op < 85) {
            what = "remove two";
            const veskKey two[2] = {key, KeyOf((k + 1) % kKeys)};
            ASSERT_EQ(veskSuccess, h.C().RemoveFiles(two, 2));
            model.erase(k);
            model.erase((k + 1) % kKeys);
        } else if (op < 87) {
            what = "reopen";
            h.Reopen();
        } else {
            const uint32_t size = uint32_t(f->bytes.size());
            // Past the end: refused, never a wrapped offset.
            what = "write past the end";
            unsigned char b[8] = {};
            EXPECT_EQ(veskInvalidParameter, h.C().WriteFile(key, b, size - 1, 2));
            EXPECT_EQ(veskInvalidParameter, h.C().ReadFile(key, b, 0xFFFFFFFFFFFFFFFFull, 2));
        }
        checkKey(k, what);
        if (round % 50 == 0) {
            for (unsigned j = 0; j < kKeys; ++j) checkKey(j, what);
            checkStates();
        }
        if (::testing::Test::HasFatalFailure()) return;
    }
    checkStates();
}

INSTANTIATE_TEST_SUITE_P(Kinds, ContainerContract, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Dynamic" : "Memory"; });

}  // namespace
