// The file-manifest cache over a build of the fixture writer (tools/file_manifest_fixtures): a root
// and 20 further manifests, paths crossing at ':' up to three deep. The test hands the cache its own
// blocking and operation reads; both serve the writer's files by e-key.
#include "file_manifest/file_manifest_cache.h"
#include <gtest/gtest.h>
#include <testlog.h>
#include <vesk/memory.h>
#include "encoding_table/encoding_table.h"
#include "file_streamer/scratch_buffer_pool.h"

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/file_manifest_build.h"
#include "support/fixtures.h"
#include "support/manifest_fixtures.h"

namespace {

using fmbuild::Build;
using fmbuild::Entry;
using fmbuild::Fixture;
using fmbuild::g_asyncFails;
using fmbuild::g_asyncReads;
using fmbuild::g_blockingFails;
using fmbuild::g_blockingReads;
using fmbuild::GetBuild;
using fmbuild::PathFact;
using mfix::FromHex;
using mfix::Hex;
using mfix::Split;

// A fact without an e-spec makes no statement about info.espec. The fatal check on null leaves
// only this helper, before a std::string is built from the pointer; the caller's loop goes on with
// the next path.
void ExpectFact(const PathFact& f, const veskFileInfo& info) {
    EXPECT_EQ(Hex(info.encodingKey), f.eKey) << f.path;
    EXPECT_EQ(info.encodedSize, f.encodedSize) << f.path;
    EXPECT_EQ(info.decodedSize, f.decodedSize) << f.path;
    if (f.hasESpec) {
        ASSERT_NE(info.espec, nullptr) << f.path;
        EXPECT_EQ(std::string(info.espec), f.espec) << f.path;
    }
}

TEST(FileManifestCache, PathsResolveAcrossManifestsLoadedOnce) {
    Fixture fx;
    const Build& b = GetBuild();
    ASSERT_GT(b.paths.size(), 100u);
    // With load off, a path with ':' may miss because the manifest behind it is not loaded yet,
    // while a path without ':' lies in the root and must resolve.
    unsigned crossing = 0;
    for (const PathFact& f : b.paths) {
        veskFileInfo info{};
        const bool crosses = f.path.find(':') != std::string::npos;
        veskResult r = fx.cache->GetFileInfo(f.path.c_str(), info, false);
        if (crosses && r == veskNotFound) {
            ++crossing;
            continue;
        }
        ASSERT_EQ(r, veskSuccess) << f.path;
        ExpectFact(f, info);
    }
    EXPECT_GT(crossing, 0u);
    const unsigned before = g_blockingReads;
    for (const PathFact& f : b.paths) {
        veskFileInfo info{};
        ASSERT_EQ(fx.cache->GetFileInfo(f.path.c_str(), info, true), veskSuccess) << f.path;
        ExpectFact(f, info);
    }
    // The root was read before the count was saved, but GetLoadedCount includes it: 20 reads go
    // with a count of 21.
    const unsigned loads = g_blockingReads - before;
    EXPECT_EQ(loads, fx.cache->GetLoadedCount() - 1);
    for (const PathFact& f : b.paths) {
        veskFileInfo info{};
        ASSERT_EQ(fx.cache->GetFileInfo(f.path.c_str(), info, false), veskSuccess) << f.path;
    }
    EXPECT_EQ(g_blockingReads - before, loads);  // nothing read again
}

TEST(FileManifestCache, PseudoPathsAndNonManifests) {
    Fixture fx;
    veskFileInfo info{};
    ASSERT_EQ(fx.cache->GetFileInfo(".vesk:encoding_table", info, true), veskSuccess);
    EXPECT_EQ(Hex(info.encodingKey), std::string(31, '1') + "e");
    EXPECT_STREQ(info.espec, "b:256K*=z");
    EXPECT_EQ(fx.cache->GetFileInfo(".vesk:download_manifest", info, true), veskSuccess);
    EXPECT_EQ(fx.cache->GetFileInfo(".vesk:install_manifest", info, true), veskSuccess);
    // Near misses: the bare prefix, a name cut short and a name with one character too many all
    // miss, so the part after ':' is matched whole.
    for (const char* p : {".vesk:size_manifest", ".vesk:", ".vesk:encoding", ".vesk:encoding_table2"})
        EXPECT_EQ(fx.cache->GetFileInfo(p, info, true), veskNotFound) << p;
    ASSERT_EQ(fx.cache->GetFileInfo("", info, false), veskSuccess);
    EXPECT_EQ(Hex(info.encodingKey), GetBuild().rootKey);
    // The load flag decides the answer for the same path: without it the cache reports a plain
    // miss, with it veskInvalidParameter. A path the root does not hold stays veskNotFound even
    // with load on.
    EXPECT_EQ(fx.cache->GetFileInfo("not_a_manifest:x", info, false), veskNotFound);
    EXPECT_EQ(fx.cache->GetFileInfo("not_a_manifest:x", info, true), veskInvalidParameter);
    EXPECT_EQ(fx.cache->GetFileInfo("no/such/file", info, true), veskNotFound);
}

TEST(FileManifestCache, LoadAndUnload) {
    Fixture fx;
    testlog::Clear();
    EXPECT_EQ(fx.cache->UnloadManifest(""), veskInvalidParameter);
    EXPECT_TRUE(testlog::Contains("Ignoring attempt to unload root manifest. It must always be available."));
    // Unloading a manifest that is not loaded answers veskNotFound, whether it was not loaded yet
    // or has just been dropped. The count of 2 is the root and m/top3.
    EXPECT_EQ(fx.cache->UnloadManifest("m/top3"), veskNotFound);
    EXPECT_EQ(fx.cache->LoadManifest("m/top3"), veskSuccess);
    EXPECT_EQ(fx.cache->GetLoadedCount(), 2u);
    EXPECT_EQ(fx.cache->UnloadManifest("m/top3"), veskSuccess);
    EXPECT_EQ(fx.cache->UnloadManifest("m/top3"), veskNotFound);
    veskFileInfo info{};
    ASSERT_EQ(fx.cache->GetFileInfo("", info, false), veskSuccess);
    fx.cache->LoadManifest("m/top4");
    // The count falls to 0, root included, although UnloadManifest refuses the root. A path in the
    // root must still resolve afterwards with load off; one that crosses ':' misses.
    fx.cache->UnloadAllManifests();
    EXPECT_EQ(fx.cache->GetLoadedCount(), 0u);
    EXPECT_EQ(fx.cache->GetFileInfo(GetBuild().paths[0].path.c_str(), info, false),
              GetBuild().paths[0].path.find(':') == std::string::npos ? veskSuccess : veskNotFound);
}

TEST(FileManifestCache, TheAsynchronousReadStandsInForAFailedBlockingRead) {
    Fixture fx;
    // With only the blocking read failing, the load succeeds at the price of one operation read.
    // The counter is global and may not start at 0, hence the saved value.
    g_blockingFails = true;
    const unsigned before = g_asyncReads;
    EXPECT_EQ(fx.cache->LoadManifest("m/top5"), veskSuccess);
    EXPECT_EQ(g_asyncReads - before, 1u);
    g_asyncFails = true;
    testlog::Clear();
    EXPECT_EQ(fx.cache->LoadManifest("m/top6"), veskDataError);
    EXPECT_TRUE(testlog::Contains("Failed to read file manifest: "));
    EXPECT_TRUE(testlog::Contains(". Error (8): "));
    // m/top6 loads once reads work again, so the failed attempt leaves nothing behind that blocks
    // a retry. The checks made while the switches are on are non-fatal; a fatal one could return
    // with reads still failing.
    g_blockingFails = false;
    g_asyncFails = false;
    EXPECT_EQ(fx.cache->LoadManifest("m/top6"), veskSuccess);
}

// If StartScan gives null, the list is empty and result holds the reason. Marks are appended, one
// for each path, so marks[i] belongs to path i only if the vector starts empty.
std::vector<std::string> ScanAll(veskFileManifestCache& cache, const char* path, uint32_t flags, veskResult& result,
                                 std::vector<uint8_t>* manifests = nullptr) {
    std::vector<std::string> out;
    veskFileManifestScanner* s = cache.StartScan(path, flags, result);
    if (s == nullptr) return out;
    veskFileManifestScanEntry e;
    while (cache.ScanNext(s, e)) {
        out.push_back(e.path);
        if (manifests) manifests->push_back(e.isManifest);
    }
    cache.EndScan(s);
    return out;
}

TEST(FileManifestCache, ScansNameEntriesThatResolveAgain) {
    Fixture fx;
    const uint32_t files = veskFileManifestScanDescend | veskFileManifestScanFiles;
    veskResult r;
    testlog::Clear();
    EXPECT_TRUE(ScanAll(*fx.cache, "m/top1:", files, r).empty());
    EXPECT_EQ(r, veskInvalidParameter);
    EXPECT_TRUE(testlog::Contains("Invalid path parameter to scan: m/top1:"));

    for (const char* path : {"m/top1", "m/top0:next/", "m/top0:next/level2:", "m/"}) {
        SCOPED_TRACE(path);
        std::string p = path;
        if (p.back() == ':') {
            ScanAll(*fx.cache, path, files, r);
            EXPECT_EQ(r, veskInvalidParameter);
            continue;
        }
        auto entries = ScanAll(*fx.cache, path, files, r);
        ASSERT_EQ(r, veskSuccess);
        ASSERT_FALSE(entries.empty());
        std::set<std::string> expected;
        // The content of a manifest starts after ':', that of a folder after '/': "m/top1" becomes
        // "m/top1:" and "m/" stays. Looking for ':' from the end of the prefix then drops paths
        // into a further manifest: for "m/", "m/top0" is kept and "m/top0:next/level2" is not,
        // because a scan lists a manifest but does not enter it.
        const std::string prefix = p.back() == '/' ? p : p + ":";
        for (const PathFact& f : GetBuild().paths)
            if (f.path.compare(0, prefix.size(), prefix) == 0 && f.path.find(':', prefix.size()) == std::string::npos)
                expected.insert(f.path);
        EXPECT_EQ(std::set<std::string>(entries.begin(), entries.end()), expected);
        for (const std::string& e : entries) {
            veskFileInfo info{};
            EXPECT_EQ(fx.cache->GetFileInfo(e.c_str(), info, true), veskSuccess) << e;
        }
    }
    ScanAll(*fx.cache, "m/nothing/", files, r);
    EXPECT_EQ(r, veskNotFound);

    // Manifests are marked as such.
    std::vector<uint8_t> marks;
    auto entries = ScanAll(*fx.cache, "m/", files | veskFileManifestScanMarkManifests, r, &marks);
    ASSERT_EQ(entries.size(), 12u);
    for (uint8_t m : marks) EXPECT_EQ(m, 1);
    // ScanAll appends, so without the clear marks[0] to marks[11] would still hold the 12 marks of
    // the scan before.
    marks.clear();
    entries = ScanAll(*fx.cache, "", files | veskFileManifestScanMarkManifests, r, &marks);
    for (size_t i = 0; i < entries.size(); ++i)
        EXPECT_EQ(marks[i] != 0, GetBuild().manifestPaths.count(entries[i]) != 0) << entries[i];

    // A scan outlives the unload of its manifest.
    veskFileManifestScanner* s = fx.cache->StartScan("m/top2", files, r);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(fx.cache->UnloadManifest("m/top2"), veskSuccess);
    veskFileManifestScanEntry e;
    unsigned n = 0;
    while (fx.cache->ScanNext(s, e)) ++n;
    EXPECT_GT(n, 0u);
    fx.cache->EndScan(s);
}

TEST(FileManifestCache, PatchRecordsByPathAndId) {
    Fixture fx;
    veskResult r;
    veskFileBsDiffPatchRecord records[32];
    EXPECT_EQ(fx.cache->GetFilePatchRecords(records, 32, "", r), 0u);
    EXPECT_EQ(r, veskInvalidParameter);
    unsigned withRecords = 0;
    for (const PathFact& f : GetBuild().paths) {
        veskFileInfo info{};
        // Load is on so that the manifest with the records is in the cache for both record lookups
        // below. A file without records is a success with a count of 0.
        ASSERT_EQ(fx.cache->GetFileInfo(f.path.c_str(), info, true), veskSuccess);
        uint32_t n = fx.cache->GetFilePatchRecords(records, 32, f.path.c_str(), r);
        EXPECT_EQ(r, veskSuccess);
        EXPECT_EQ(n, info.patchRecordCount);
        EXPECT_EQ(fx.cache->GetFilePatchRecords(records, 32, info.patchId), n);
        withRecords += n != 0;
    }
    EXPECT_GT(withRecords, 0u);
    EXPECT_EQ(fx.cache->GetFilePatchRecords(records, 32, nullptr), 0u);
}

// Resolving from several threads while another loads and unloads: every answer is right, or 6 for a
// path whose manifest is not loaded at that moment.
TEST(FileManifestCache, ThreadsResolveWhileManifestsComeAndGo) {
    Fixture fx;
    const Build& b = GetBuild();
#ifdef PARLON_SANITIZE
    const int rounds = 3;
#else
    const int rounds = 20;
#endif
    std::atomic<bool> stop{false};
    std::atomic<unsigned> wrong{0}, found{0};
    std::thread churn([&] {
        // On every third turn the manifest just loaded is dropped at once. i % 12 is then 0, 3, 6
        // or 9, so those four come and go quickly, while the other eight stay until
        // UnloadAllManifests on turns 49, 99 and so on.
        for (int i = 0; !stop; ++i) {
            std::string m = "m/top" + std::to_string(i % 12);
            fx.cache->LoadManifest(m.c_str());
            if (i % 3 == 0) fx.cache->UnloadManifest(m.c_str());
            if (i % 50 == 49) fx.cache->UnloadAllManifests();
        }
    });
    std::vector<std::thread> readers;
    // Reader t starts at path t and steps by 3, so threads 0, 3 and 6 resolve the same paths at
    // the same time. t is captured by value because the loop changes it while the threads start.
    for (int t = 0; t < 8; ++t)
        readers.emplace_back([&, t] {
            for (int round = 0; round < rounds; ++round)
                for (size_t i = t; i < b.paths.size(); i += 3) {
                    const PathFact& f = b.paths[i];
                    veskFileInfo info{};
                    // Load is off, so only the churn thread decides what is loaded. A miss is
                    // allowed for paths with ':' alone; the root must resolve even right after
                    // UnloadAllManifests.
                    veskResult r = fx.cache->GetFileInfo(f.path.c_str(), info, false);
                    if (r == veskSuccess) {
                        ++found;
                        if (Hex(info.encodingKey) != f.eKey || info.decodedSize != f.decodedSize) ++wrong;
                    } else if (r != veskNotFound || f.path.find(':') == std::string::npos) {
                        ++wrong;
                    }
                }
        });
    // The readers end first, so manifests change for as long as lookups run. stop must be set
    // before churn is joined, since that loop has no other end.
    for (auto& t : readers) t.join();
    stop = true;
    churn.join();
    EXPECT_EQ(wrong.load(), 0u);
    EXPECT_GT(found.load(), 0u);
}

// A small encoding table over the given e-keys, each with the e-spec "b:{*=z}".
std::vector<unsigned char> TableOver(std::vector<veskKey> keys) {
    std::sort(keys.begin(), keys.end(),
              [](const veskKey& a, const veskKey& b) { return std::memcmp(a.bytes, b.bytes, 16) < 0; });
    // Appends the low n bytes of x, highest first: put(v, 8, 2) appends 00 08. x has 64 bits
    // because n = 5 shifts by 32, which is undefined for a 32-bit value.
    auto put = [](std::vector<unsigned char>& v, uint64_t x, unsigned n) {
        for (unsigned i = n; i-- > 0;) v.push_back(uint8_t(x >> (8 * i)));
    };
    const uint32_t pageKiB = 8;
    std::vector<unsigned char> ce, es;
    for (const veskKey& k : keys) {
        ce.push_back(1);
        put(ce, 5, 5);
        ce.insert(ce.end(), k.bytes, k.bytes + 16);
        ce.insert(ce.end(), k.bytes, k.bytes + 16);
        es.insert(es.end(), k.bytes, k.bytes + 16);
        put(es, 0, 4);
        put(es, 7, 5);
    }
    ce.resize(pageKiB * 1024, 0);
    es.resize(pageKiB * 1024, 0);
    const char especs[] = "b:{*=z}";
    std::vector<unsigned char> f = {'E', 'N', 1, 16, 16};
    put(f, pageKiB, 2);
    put(f, pageKiB, 2);
    put(f, 1, 4);
    put(f, 1, 4);
    f.push_back(0);
    put(f, sizeof especs, 4);
    f.insert(f.end(), especs, especs + sizeof especs);
    f.insert(f.end(), keys[0].bytes, keys[0].bytes + 16);
    f.resize(f.size() + 16, 0);
    f.insert(f.end(), ce.begin(), ce.end());
    f.insert(f.end(), keys[0].bytes, keys[0].bytes + 16);
    f.resize(f.size() + 16, 0);
    f.insert(f.end(), es.begin(), es.end());
    return f;
}

TEST(FileManifestCache, MissingESpecsComeFromTheEncodingTable) {
    std::vector<veskKey> keys;
    std::vector<const PathFact*> bare;
    // keys[i] belongs to bare[i]. The cap of 200 keeps the entries within one page of the table:
    // 200 * 38 = 7600 bytes of 8192.
    for (const PathFact& f : GetBuild().paths)
        if (!f.hasESpec && keys.size() < 200) {
            keys.push_back(fixtures::KeyFromHex(f.eKey));
            bare.push_back(&f);
        }
    ASSERT_FALSE(bare.empty());
    std::vector<unsigned char> file = TableOver(keys);
    veskEncodingTableReader table(g_veskPersistentMemoryAllocator);
    ASSERT_EQ(table.ParseHeader(file.data(), file.size()), veskSuccess);
    // The sections follow the header without gaps, and their sizes are asked for only after
    // ParseHeader has succeeded. Each buffer comes from the table's own allocator and is not freed
    // here once SetSection has it.
    uint64_t pos = veskEncodingTableReader::kHeaderSize;
    for (unsigned s = 0; s < veskEncodingTableReader::kSectionCount; ++s) {
        auto section = veskEncodingTableReader::Section(s);
        uint64_t size = table.GetSectionSize(section);
        auto* buffer = static_cast<unsigned char*>(table.GetAllocator().Alloc(size, 16));
        std::memcpy(buffer, file.data() + pos, size);
        table.SetSection(section, buffer);
        pos += size;
    }
    // SetupESpecs runs when all sections are in place, and the table is marked ready last, before
    // the cache is given it.
    ASSERT_EQ(table.SetupESpecs(), veskSuccess);
    table.SetReady(true);
    Fixture fx(&table);
    for (const PathFact* f : bare) {
        veskFileInfo info{};
        ASSERT_EQ(fx.cache->GetFileInfo(f->path.c_str(), info, true), veskSuccess);
        ASSERT_NE(info.espec, nullptr) << f->path;
        EXPECT_STREQ(info.espec, "b:{*=z}") << f->path;
    }
}

TEST(FileManifestCache, MetaDataOfKeysFromTheFurtherManifests) {
    Fixture fx;
    const Build& b = GetBuild();
    std::vector<veskKey> keys;
    std::vector<const PathFact*> facts;
    // A manifest linked from two manifests is listed twice with different sizes; the last listing
    // wins, so only keys listed once are compared.
    std::map<std::string, unsigned> listed;
    for (const PathFact& f : b.paths)
        if (f.path.find(':') != std::string::npos) ++listed[f.eKey];
    std::set<std::string> seen;
    for (const PathFact& f : b.paths)
        if (f.path.find(':') != std::string::npos && listed[f.eKey] == 1 && seen.insert(f.eKey).second) {
            keys.push_back(fixtures::KeyFromHex(f.eKey));
            facts.push_back(&f);
        }
    const size_t present = keys.size();
    // These 20 keys are hashes of the numbers 0 to 19 and must not be found. They follow the real
    // ones, so facts[i] exists only below present.
    for (unsigned i = 0; i < 20; ++i) keys.push_back(fixtures::Md5(&i, sizeof i));
    std::vector<veskFileMetaData> meta(keys.size());
    for (auto& m : meta) m.flags = veskFileMetaData::kFoundESpec;  // cleared for what is not found
    ASSERT_EQ(fx.cache->GetFileMetaDataInfo(keys.data(), uint32_t(keys.size()), 16, meta.data(), true), veskSuccess);
    for (size_t i = 0; i < present; ++i) {
        ASSERT_EQ(meta[i].flags & 1, 1u) << facts[i]->path;
        ExpectFact(*facts[i], meta[i].info);
    }
    for (size_t i = present; i < keys.size(); ++i) EXPECT_EQ(meta[i].flags & 1, 0u);

    std::vector<veskFileMetaData> none(2);
    veskKey k[2] = {keys[0], keys[1]};
    EXPECT_EQ(veskFileManifestGetMetaDataInfo(nullptr, 0, nullptr, k, 2, 17, none.data(), true), veskInvalidParameter);
}

}  // namespace
