// The build update's initialisation on a sample build of tools/cdn_tree served by nginx on
// loopback: artifacts downloaded into a dynamic container and read, the download manifest's files
// filed into the per-priority work lists (what is stored, partly stored or missing), the loose-file
// and background modes, and the needs-update answer.
#include "update/build_update_init.h"
#include <gtest/gtest.h>
#include <oc/tochars.h>
#include <vesk/config.h>
#include <vesk/instance_params.h>
#include "async_state/async_cdn_index.h"
#include "async_state/async_read.h"
#include "async_state/async_state.h"
#include "container/container.h"
#include "encoding_table/encoding_table.h"
#include "instance/instance.h"
#include "loose_file/loose_file.h"
#include "update/build_update.h"

#include <support/cdn_peers.h>
#include <support/sample_build.h>
#include <testlog.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

void PrintTo(veskResult r, std::ostream* os) { *os << unsigned(r) << " (" << veskResultToString(r) << ")"; }

namespace {

using samplebuild::ReadAll;
using samplebuild::KeyOf;
using samplebuild::Hex;
using samplebuild::TriePath;
samplebuild::Hosts g_hosts;
std::vector<std::string>& g_addresses = g_hosts.addresses["cdn.test"];

// The writer's build: the files its download manifest lists, in manifest order.
struct Build : samplebuild::Build {
    std::string buildConfig;
    std::map<std::string, File> byEKey;  // every file
    std::vector<std::string> listed;     // e-keys, download manifest order

    bool Write() {
        if (!samplebuild::Build::Write("--archives 4 --patch-archives 1 --files 5 --loose 2 --file-size 20000"))
            return false;
        buildConfig = configs["build"];
        for (const File& f : allFiles) byEKey[f.eKey] = f;
        const size_t entries = manifests["download"].entries;
        listed.assign(contentEKeys.begin(), contentEKeys.begin() + std::min(entries, contentEKeys.size()));
        return !listed.empty();
    }
    std::string Encoded(const std::string& eKey) const {
        const File& f = byEKey.at(eKey);
        const std::string data = cdn + "/data/" + TriePath(f.object);
        return ReadAll(fs::exists(data) ? data : cdn + "/patch/" + TriePath(f.object)).substr(f.offset, f.size);
    }
};

// An instance on a dynamic container downloading from nginx, its build configuration read and its
// encoding table loaded the way the instance's initialisation leaves them.
struct InitEngine : samplebuild::Engine {
    const Build& build;
    std::string storage;
    veskEncodingTableReader table{g_veskTemporaryMemoryAllocator};

    InitEngine(const Build& b, uint16_t port)
        : samplebuild::Engine(b.dir + "/storage", port, b.cdnConfig, g_hosts), build(b), storage(b.dir + "/storage") {
        instance->buildConfigKey = KeyOf(b.buildConfig);
        std::string text = ReadAll(b.cdn + "/config/" + TriePath(b.buildConfig));
        veskBuildConfigReader reader(instance->buildConfig);
        EXPECT_TRUE(reader.Read(text.data(), unsigned(text.size())));
    }
    ~InitEngine() {
        instance->encodingTable = nullptr;
        instance.reset();
    }
    void Store(const std::string& eKey, uint32_t count = ~0u) {
        std::string bytes = build.Encoded(eKey);
        ASSERT_EQ(veskSuccess, instance->container->ReserveFile(KeyOf(eKey), uint32_t(bytes.size())));
        ASSERT_EQ(veskSuccess, instance->container->WriteFile(KeyOf(eKey), bytes.data(), 0,
                                                            std::min<uint32_t>(count, uint32_t(bytes.size()))));
    }
    // The table is stored and decoded through the file read, then handed to the reader by section.
    void LoadTable() {
        Store(build.encoding.eKey);
        veskFileInfo info{};
        veskFileInfoFromManifestInfo(instance->buildConfig->encodingTable, info);
        std::vector<unsigned char> plain(info.decodedSize);
        veskAsyncOp op;
        {
            auto state = instance->async->Start<veskAsyncFileReadState>(nullptr, nullptr);
            op = state->m_op;
            state->StartRead(info, plain.data(), uint32_t(plain.size()), veskReadPriorityNormal, 0);
        }
        ASSERT_EQ(veskSuccess, veskAsyncOpGetResult(instance.get(), op, nullptr));
        ASSERT_EQ(veskSuccess, table.ParseHeader(plain.data(), plain.size()));
        uint64_t at = veskEncodingTableReader::kHeaderSize;
        for (unsigned s = 0; s < veskEncodingTableReader::kSectionCount; ++s) {
            auto section = veskEncodingTableReader::Section(s);
            const uint64_t n = table.GetSectionSize(section);
            auto* buffer = static_cast<unsigned char*>(table.GetAllocator().Alloc(n ? n : 1, 16));
            std::memcpy(buffer, plain.data() + at, n);
            table.SetSection(section, buffer);
            at += n;
        }
        ASSERT_EQ(veskSuccess, table.SetupESpecs());
        table.SetReady(true);
        instance->encodingTable = &table;
    }
};

struct InitRun {
    veskBuildUpdateInstance workingSet;
    veskBuildUpdateProgress progress;
    veskResult result = veskUnknownFailure;

    InitRun(InitEngine& e, veskBuildUpdateParams params, bool checkOnly) {
        EXPECT_EQ(veskSuccess, workingSet.SetParams(e.instance.get(), params));
        // As the update does before it starts the initialisation; no patch is applied here.
        workingSet.InitializePatchQueues(
            64ull << 20, [](void*, const veskFileInfo&, const veskUpdateProgress&) {},
            [](void*, const veskFileInfo&, veskResult) {}, [](void*, veskLooseFile*, veskResult) {}, nullptr);
        veskAsyncOp op;
        {
            auto state = e.instance->async->Start<veskAsyncBuildUpdateInitState>(nullptr, nullptr);
            op = state->m_op;
            state->Start(&workingSet, &progress, checkOnly);
        }
        result = veskAsyncOpGetResult(e.instance.get(), op, nullptr);
    }
    std::set<std::string> ContainerFiles(uint32_t p) const {
        std::set<std::string> out;
        for (const veskFileInfo& f : workingSet.lists[p].containerFiles) out.insert(Hex(f.encodingKey));
        return out;
    }
};

veskBuildUpdateParams Params(const char* install = nullptr, uint32_t flags = 0) {
    veskBuildUpdateParams p{};
    p.memoryLimit = 1ull << 30;
    p.patchThreadCount = 1;
    p.patchThreadAffinity = ~0ull;
    p.product = "tpr";
    p.installDirectory = install;
    p.targetTagQuery = "OSX enUS";
    p.flags = flags;
    p.maxDuplicateExtractionSize = 5;
    return p;
}

class BuildUpdateInit : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(build.Write());
        ASSERT_TRUE(nginx.Start(build.dir));
        g_addresses = {"127.0.0.2"};
        testlog::Clear();
    }
    Build build;
    cdnpeers::Nginx nginx;
};

}  // namespace

TEST_F(BuildUpdateInit, FilesTheDownloadManifestByPriorityAndResidency) {
    InitEngine e(build, nginx.port);
    ASSERT_EQ(veskSuccess, e.Indexes());
    // The encoding table is not loaded yet: the initialisation fetches and loads it.
    // One listed file stored whole, one stored in part (its first half), the rest missing.
    const std::string whole = build.listed[0], part = build.listed[1];
    e.Store(whole);
    e.Store(part, build.byEKey.at(part).size / 2);

    InitRun run(e, Params(), false);
    ASSERT_EQ(veskSuccess, run.result);
    for (uint32_t p = 0; p < 3; ++p) {
        SCOPED_TRACE(p);
        std::set<std::string> want;
        uint64_t total = 0, written = 0;
        for (size_t i = 0; i < build.listed.size(); ++i) {
            if (i % 3 != p) continue;
            const std::string& k = build.listed[i];
            total += build.byEKey.at(k).size;
            if (k == whole) written += build.byEKey.at(k).size;
            if (k == part) written += build.byEKey.at(k).size / 2;
            if (k != whole && k != part) want.insert(k);
        }
        EXPECT_EQ(want, run.ContainerFiles(p));
        const auto& partial = run.workingSet.lists[p].partiallyResidentFiles;
        if (p == 1 % 3) {
            ASSERT_EQ(1u, partial.Size());
            EXPECT_EQ(part, Hex(partial[0].fileInfo.encodingKey));
            EXPECT_EQ(0u, partial[0].span.offset);
            EXPECT_EQ(build.byEKey.at(part).size, partial[0].span.size);
        } else {
            EXPECT_EQ(0u, partial.Size());
        }
        const veskUpdateProgress sum = run.progress.Tracker(p).GetTotalProgress();
        EXPECT_EQ(total, sum.total);
        EXPECT_EQ(written, sum.written);
        EXPECT_TRUE(run.workingSet.lists[p].patchFiles.Empty());
    }
    ASSERT_NE(nullptr, e.instance->encodingTable);
    EXPECT_TRUE(e.instance->encodingTable->IsReady());
    // The manifests came from nginx and are stored now.
    EXPECT_TRUE(e.instance->container->IsFileResident(e.instance->buildConfig->downloadManifest.encodingKey));
    EXPECT_EQ(1u, testlog::Contains("Priority[0] | C-Files: ") ? 1u : 0u);
}

TEST_F(BuildUpdateInit, NeedsUpdateAnswers) {
    InitEngine e(build, nginx.port);
    ASSERT_EQ(veskSuccess, e.Indexes());
    e.LoadTable();
    const size_t before = nginx.Log(0).size();
    // Artifacts missing: 18 at once, nothing downloaded.
    {
        InitRun run(e, Params(), true);
        EXPECT_EQ(veskNeedsUpdate, run.result);
        EXPECT_EQ(before, nginx.Log(0).size());
    }
    // Everything of priority 0 and the artifacts stored: nothing to do.
    const veskBuildConfig& c = *e.instance->buildConfig;
    for (const auto* m : {&c.downloadManifest, &c.installManifestInEffect}) {
        const std::string k = Hex(m->encodingKey);
        if (build.byEKey.count(k)) e.Store(k);
    }
    for (size_t i = 0; i < build.listed.size(); i += 3) e.Store(build.listed[i]);
    {
        InitRun run(e, Params(), true);
        EXPECT_EQ(veskSuccess, run.result);
    }
    // One required file short: 18 again, and no error logged for it.
    ASSERT_EQ(veskSuccess, e.instance->container->RemoveFile(KeyOf(build.listed[3])));
    testlog::Clear();
    {
        InitRun run(e, Params(), true);
        EXPECT_EQ(veskNeedsUpdate, run.result);
        EXPECT_FALSE(testlog::Contains("|4|"));
    }
}

TEST_F(BuildUpdateInit, LooseFilesAndBackgroundMode) {
    InitEngine e(build, nginx.port);
    ASSERT_EQ(veskSuccess, e.Indexes());
    e.LoadTable();
    const std::string install = build.dir + "/install-init";  // the writer keeps its own tree in "install"
    fs::create_directories(install);
    // "OSX enUS" installs all but the first and the last listed file: an empty folder misses them,
    // and only the two left out are planned as container files (by their priority).
    const std::string first = build.listed.front(), last = build.listed.back();
    std::set<std::string> loose(build.listed.begin() + 1, build.listed.end() - 1);
    {
        InitRun run(e, Params(install.c_str()), false);
        ASSERT_EQ(veskSuccess, run.result);
        EXPECT_EQ(loose.size(), run.workingSet.missingLooseFiles.Size());
        EXPECT_EQ(loose.size(), run.workingSet.missingFiles);
        std::set<std::string> planned;
        for (uint32_t p = 0; p < 3; ++p)
            for (const std::string& k : run.ContainerFiles(p)) planned.insert(k);
        EXPECT_EQ((std::set<std::string>{first, last}), planned);
        EXPECT_EQ(1u, run.ContainerFiles(0).count(first));
    }
    // Background mode stages the loose ones in the container instead, all in priority 0.
    {
        InitRun run(e, Params(install.c_str(), veskBuildUpdateFlagBackground), false);
        ASSERT_EQ(veskSuccess, run.result);
        EXPECT_TRUE(run.workingSet.missingLooseFiles.Empty());
        std::set<std::string> zero = run.ContainerFiles(0);
        for (const std::string& k : loose) EXPECT_EQ(1u, zero.count(k)) << k;
        EXPECT_TRUE(fs::is_empty(install));
    }
}
