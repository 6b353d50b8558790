// The preservation set on a real storage folder ("data", "ecache", "hardlink" filled with files):
// random preserve, release, finalise and collect sequences against the python model of the mark
// rules (tools/preservation_model), then the stores as collection left them.
#include "maintenance/preservation_set.h"
#include <gtest/gtest.h>
#include <support/sample_build.h>
#include <testlog.h>
#include "container/container.h"
#include "container/dynamic_container.h"
#include "container/residency_container.h"
#include "instance/instance.h"
#include "instance/instance_services.h"

#include <aio/aio.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

void PrintTo(veskResult r, std::ostream* os) { *os << unsigned(r) << " (" << veskResultToString(r) << ")"; }

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr int kRounds = 3;
#else
constexpr int kRounds = 10;
#endif

std::string Hex(const unsigned char* b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 16; ++i) {
        s += d[b[i] >> 4];
        s += d[b[i] & 15];
    }
    return s;
}
std::string Hex(const veskKey& k) { return Hex(k.bytes); }
std::string Hex(const veskLooseFileStorageKey& k) { return Hex(k.bytes); }

using samplebuild::KeyOf;

// An instance with asynchronous I/O over a storage folder, for opening stores beside the set.
struct Helper {
    aioInstance* aio = nullptr;
    std::unique_ptr<veskInstance> instance;
    explicit Helper(const std::string& storage) {
        aioInstanceDesc desc;
        desc.useOsCache = true;
        aioResult r;
        aio = aioInstanceCreate(desc, &r);
        instance = std::make_unique<veskInstance>();
        instance->aio = aio;
        instance->storagePath.Assign(storage.c_str(), uint32_t(storage.size()));
    }
    ~Helper() {
        instance.reset();
        aioInstanceDestroy(aio);
    }
    std::unique_ptr<veskDynamicContainer> Store(const std::string& path) {
        auto c =
            std::make_unique<veskDynamicContainer>(veskInstanceContainerServices(instance.get()), *instance->metrics);
        veskDynamicContainerParams p{};
        p.lruTarget = ~0ull;
        p.storageDirectory = path.c_str();
        p.aio = aio;
        p.maxOpenArchives = 8;
        fs::create_directories(path);
        if (c->Initialize(p) != veskSuccess) return nullptr;
        return c;
    }
    std::unique_ptr<veskHardLinkContainer> HardLinks(const std::string& path) {
        auto c = std::make_unique<veskHardLinkContainer>(*instance->metrics);
        fs::create_directories(path);
        if (c->Initialize(veskHardLinkContainerParams{0, path.c_str(), aio}) != veskSuccess) return nullptr;
        return c;
    }
};

struct PreservationSet : ::testing::Test {
    void SetUp() override {
        char tmpl[] = "/tmp/preservation-setXXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        storage = dir + "/storage";
        fs::create_directories(storage);
        testlog::Clear();
    }
    void TearDown() override { fs::remove_all(dir); }

    veskBuildPreservationSet* Create(veskInstance* borrowed = nullptr, veskResult* result = nullptr) {
        veskBuildPreservationSetCreateParams p{};
        p.storageDirectory = storage.c_str();
        p.instance = borrowed;
        return veskBuildPreservationSetCreate(p, result);
    }
    std::string dir, storage;
};

std::vector<std::string> Lines(const std::string& path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) out.push_back(l);
    return out;
}

TEST_F(PreservationSet, RandomSequencesAgreeWithTheModel) {
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string roundStorage = dir + "/r" + std::to_string(round);
        std::mt19937 rng(5600 + round);
        auto key = [&]() {
            veskKey k;
            for (auto& b : k.bytes) b = uint8_t(rng());
            return k;
        };
        std::vector<std::string> ops;
        std::vector<veskKey> data, headers, loose;
        {
            Helper h(roundStorage);
            auto store = h.Store(roundStorage + "/data");
            auto ecache = h.Store(roundStorage + "/ecache");
            auto links = h.HardLinks(roundStorage + "/hardlink");
            ASSERT_TRUE(store && ecache && links);
            auto fill = [&](const char* name, std::vector<veskKey>& keys, int n, auto write) {
                for (int i = 0; i < n; ++i) {
                    keys.push_back(key());
                    const uint32_t size = 1 + rng() % 3000;
                    std::string bytes(size, char(i));
                    ASSERT_EQ(veskSuccess, write(keys.back(), bytes));
                    ops.push_back(std::string("file ") + name + " " + Hex(keys.back()) + " " + std::to_string(size));
                }
            };
            fill("data", data, 24, [&](const veskKey& k, const std::string& b) {
                return store->ReserveAndWriteFile(k, b.data(), uint32_t(b.size()));
            });
            fill("ecache", headers, 16, [&](const veskKey& k, const std::string& b) {
                return ecache->ReserveAndWriteFile(k, b.data(), uint32_t(b.size()));
            });
            fill("hardlink", loose, 12, [&](const veskKey& k, const std::string& b) {
                veskResult r = links->ReserveFile(k, b.size());
                return r != veskSuccess ? r : links->WriteFile(k, b.data(), 0, uint32_t(b.size()));
            });
            store->Terminate();
            ecache->Terminate();
            links->Terminate();
        }
        const veskKey builds[3] = {key(), key(), key()};
        // Keys of a table, keys that differ from one only after its ninth byte, and unknown keys.
        auto pick = [&](const std::vector<veskKey>& from) {
            const unsigned c = rng() % 10;
            if (c < 7) return from[rng() % from.size()];
            veskKey k = from[rng() % from.size()];
            if (c < 9)
                k.bytes[9 + rng() % 7] ^= 0x5a;
            else
                k = key();
            return k;
        };
        auto keys = [&](const std::vector<veskKey>& from, int most) {
            std::string s;
            const int n = 1 + int(rng() % most);
            for (int i = 0; i < n; ++i) s += " " + Hex(pick(from));
            return s;
        };
        std::vector<std::string> script;
        for (const std::string& f : ops) script.push_back(f);
        script.push_back("scanhardlink");
        bool finalized = false;
        for (int i = 0; i < 80; ++i) {
            const std::string b = Hex(builds[rng() % 3]);
            const unsigned t = rng() % 6;
            switch (rng() % 10) {
                case 0:
                case 1:
                case 2:
                    script.push_back("preserve " + b + " " + std::to_string(1 + t % 5) + keys(data, 4));
                    break;
                case 3:
                    script.push_back("eheaders " + b + " " + std::to_string(1 + t % 5) + keys(headers, 4));
                    break;
                case 4: {
                    std::string content;
                    for (int j = 0; j < int(rng() % 4); ++j) content += " " + Hex(loose[rng() % loose.size()]);
                    script.push_back("loose " + b + " " + std::to_string(rng() % 2) + content);
                    break;
                }
                case 5:
                    script.push_back("release " + b + " " + std::to_string(t));
                    break;
                case 6:
                    script.push_back("releasekeys " + b + " " + std::to_string(t) + keys(data, 3));
                    break;
                case 7:
                    script.push_back("addkeys" + keys(data, 2));
                    break;
                default:
                    script.push_back("query " + Hex(pick(data)));
                    break;
            }
            if (i == 60 && rng() % 2 == 0) {
                script.push_back("finalize");
                finalized = true;
            }
        }
        script.push_back("gc");
        const std::string opsPath = dir + "/ops" + std::to_string(round) + ".txt";
        const std::string modelPath = dir + "/model" + std::to_string(round) + ".txt";
        {
            std::ofstream o(opsPath);
            for (const std::string& l : script) o << l << "\n";
        }
        ASSERT_EQ(0, std::system(("/usr/bin/python3 " PARLON_SOURCE_DIR
                                  "/tools/preservation_model/preservation_model.py " +
                                  opsPath + " " + modelPath)
                                     .c_str()));

        // The same script on the set.
        veskBuildPreservationSetCreateParams p{};
        p.storageDirectory = roundStorage.c_str();
        veskResult created = veskUnknownFailure;
        veskBuildPreservationSet* set = veskBuildPreservationSetCreate(p, &created);
        ASSERT_EQ(veskSuccess, created);
        ASSERT_NE(nullptr, set);
        Helper gcInstance(roundStorage);
        std::vector<std::string> got;
        for (const std::string& line : script) {
            std::istringstream in(line);
            std::string what;
            in >> what;
            std::vector<std::string> a;
            for (std::string w; in >> w;) a.push_back(w);
            std::vector<veskKey> listed;
            auto listFrom = [&](size_t first) {
                listed.clear();
                for (size_t i = first; i < a.size(); ++i) listed.push_back(KeyOf(a[i]));
                return ocSpan<const veskKey>(listed.data(), listed.size());
            };
            auto type = [&](const std::string& s) { return veskBuildPreservationEntryType(std::stoi(s)); };
            if (what == "scanhardlink") {
                ASSERT_EQ(veskSuccess, set->InitializeAndScanHardLinkContainer());
            } else if (what == "preserve") {
                set->PreserveKeys(KeyOf(a[0]), type(a[1]), listFrom(2));
            } else if (what == "eheaders") {
                set->PreserveEHeaders(KeyOf(a[0]), type(a[1]), listFrom(2));
            } else if (what == "loose") {
                veskPreservationKeySet content(g_veskTemporaryMemoryAllocator);
                for (size_t i = 2; i < a.size(); ++i) content.Insert(KeyOf(a[i]));
                set->PreserveLooseKeys(KeyOf(a[0]), content, a[1] == "1");
            } else if (what == "release") {
                set->ReleaseKeys(KeyOf(a[0]), type(a[1]));
            } else if (what == "releasekeys") {
                set->ReleaseKeys(KeyOf(a[0]), listFrom(2), type(a[1]));
            } else if (what == "addkeys") {
                set->AddKeys(listFrom(0));
            } else if (what == "query") {
                const veskKey k = KeyOf(a[0]);
                std::ostringstream q;
                q << "q " << a[0] << " " << set->IsKeyResident(k) << " " << set->IsKeyPreserved(k) << " "
                  << set->IsKeyShared(k) << " " << set->IsKeyPatchBase(k) << " " << set->IsKeyExtractable(k);
                got.push_back(q.str());
            } else if (what == "finalize") {
                set->Finalize();
                EXPECT_EQ(nullptr, set->GetVeskInstance());
            } else if (what == "gc") {
                uint64_t headerBytes = 1, looseBytes = 1;
                const veskPreservationStores stores = veskInstancePreservationStores(gcInstance.instance.get());
                ASSERT_EQ(veskSuccess, set->GarbageCollectEHeaders(&stores, headerBytes));
                ASSERT_EQ(veskSuccess, set->GarbageCollectHardLinkFiles(&stores, looseBytes));
                got.push_back("gc " + std::to_string(headerBytes) + " " + std::to_string(looseBytes));
            }
        }
        // The dynamic stores keep 9 bytes of a key: their tables and files show those.
        auto table = [&](const char* name, auto entries, size_t digits) {
            std::vector<std::string> rows;
            for (const auto& e : entries)
                rows.push_back(std::string("table ") + name + " " + Hex(e.key).substr(0, digits) + " " +
                               std::to_string(e.value.flags) + " " + std::to_string(e.value.builds.Size()));
            std::sort(rows.begin(), rows.end());
            got.insert(got.end(), rows.begin(), rows.end());
        };
        table("data", set->GetEntries(), 18);
        table("ecache", set->GetEHeaderEntries(), 18);
        table("hardlink", set->GetHardLinkEntries(), 32);
        const uint32_t buildCount = set->GetPreservedBuildCount();
        veskBuildPreservationSetDestroy(set);

        // What the stores hold after collection.
        {
            Helper h(roundStorage);
            auto ecache = h.Store(roundStorage + "/ecache");
            auto links = h.HardLinks(roundStorage + "/hardlink");
            ASSERT_TRUE(ecache && links);
            std::vector<std::string> left;
            ecache->ScanContainerFiles(
                [](void* c, const veskKey& k, uint32_t) {
                    static_cast<std::vector<std::string>*>(c)->push_back("left ecache " + Hex(k).substr(0, 18));
                },
                &left);
            std::sort(left.begin(), left.end());
            got.insert(got.end(), left.begin(), left.end());
            left.clear();
            links->ScanContainerFiles(
                [](void* c, const veskLooseFileStorageKey& k, uint64_t) {
                    static_cast<std::vector<std::string>*>(c)->push_back("left hardlink " + Hex(k));
                },
                &left);
            std::sort(left.begin(), left.end());
            got.insert(got.end(), left.begin(), left.end());
            ecache->Terminate();
            links->Terminate();
        }
        got.push_back("builds " + std::to_string(buildCount));
        const std::vector<std::string> want = Lines(modelPath);
        EXPECT_EQ(want, got) << (finalized ? "finalised" : "not finalised");
        if (HasFailure()) break;
    }
}

TEST_F(PreservationSet, CreationFinalisationAndABorrowedContainer) {
    // No storage folder: null, 3, one line.
    veskBuildPreservationSetCreateParams p{};
    veskResult r = veskSuccess;
    EXPECT_EQ(nullptr, veskBuildPreservationSetCreate(p, &r));
    EXPECT_EQ(veskInvalidParameter, r);
    EXPECT_TRUE(testlog::Contains("Failed to initialize preservation set. Error (3)"));
    veskBuildPreservationSetFinalize(nullptr);
    EXPECT_TRUE(testlog::Contains("Unable to finalize null preservation set."));
    veskBuildPreservationSetDestroy(nullptr);

    Helper h(storage);
    ASSERT_EQ(veskSuccess, veskInstanceInitializeContainerDynamic(*h.instance, storage.c_str(), 0, 8, 0, 0, false,
                                                                  ~0ull, false));
    const veskKey stored = KeyOf("0123456789abcdef0123456789abcdef");
    const veskKey config = KeyOf("fedcba9876543210fedcba9876543210");
    const veskKey build = KeyOf("11111111111111111111111111111111");
    ASSERT_EQ(veskSuccess, h.instance->container->ReserveAndWriteFile(stored, "abc", 3));

    veskBuildPreservationSet* set = Create(h.instance.get(), &r);
    ASSERT_EQ(veskSuccess, r);
    ASSERT_NE(nullptr, set);
    EXPECT_TRUE(fs::is_directory(storage + "/ecache"));
    EXPECT_TRUE(set->IsKeyResident(stored));
    EXPECT_FALSE(set->IsKeyPreserved(stored));
    // Data and patch-base kinds add nothing for an unknown key; configurations and CDN data do.
    set->PreserveKey(build, veskBuildPreservationEntryTypeData, config);
    EXPECT_FALSE(set->IsKeyResident(config));
    set->PreserveKey(build, veskBuildPreservationEntryTypeConfig, config);
    ASSERT_NE(nullptr, set->GetEntry(config));
    EXPECT_EQ(veskBuildPreservationEntry::Preserved | veskBuildPreservationEntry::Config, set->GetEntry(config)->flags);
    EXPECT_EQ(0u, set->GetEntry(config)->size);

    // Empty tables: nothing opened, nothing removed.
    uint64_t bytes = 7;
    const veskPreservationStores stores = veskInstancePreservationStores(h.instance.get());
    EXPECT_EQ(veskSuccess, set->GarbageCollectHardLinkFiles(&stores, bytes));
    EXPECT_EQ(0u, bytes);
    EXPECT_FALSE(fs::exists(storage + "/hardlink"));
    EXPECT_EQ(veskInvalidParameter, set->GarbageCollectEHeaders(nullptr, bytes));

    veskBuildPreservationSetFinalize(set);
    EXPECT_EQ(nullptr, set->GetVeskInstance());
    EXPECT_TRUE(set->IsKeyResident(stored));  // the public finalisation keeps every entry
    veskBuildPreservationSetDestroy(set);
    // The borrowed container is still the caller's and open.
    EXPECT_TRUE(h.instance->container->IsFileResident(stored));
    char back[3] = {};
    EXPECT_EQ(veskSuccess, h.instance->container->ReadFile(stored, back, 0, 3));
    EXPECT_EQ(std::string("abc"), std::string(back, 3));
}

}  // namespace
