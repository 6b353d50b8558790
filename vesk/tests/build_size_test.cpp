// The build size estimate over a small tagged build of tools/size_estimate: every mode, with and
// without install folder and residency callback, against the writer's python model; and the
// refusals, path limits and read failures.
#include "async_state/build_size.h"
#include <gtest/gtest.h>
#include <oc/tochars.h>
#include <support/sample_build.h>
#include <vesk/config.h>
#include <vesk/instance_params.h>
#include "container/memory_container.h"
#include "encoding_table/encoding_table.h"
#include "file_streamer/read_queue.h"
#include "instance/instance.h"

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testlog.h"

namespace fs = std::filesystem;

// A python script writes one build per process, which is parsed into manifests, file names and
// expected sizes. An Engine puts that data into a new instance by hand, setting the initialized
// flag after the container, the configuration and the encoding table are in place. The tests go
// through Engine::Estimate, which starts the asynchronous operation and waits for its result, then
// compare sizes, results and log lines. The captured log is shared by the whole process, so a test
// clears it before counting lines in it.
void PrintTo(veskResult r, std::ostream* os) { *os << unsigned(r) << " (" << veskResultToString(r) << ")"; }

namespace {

using samplebuild::ReadAll;
using samplebuild::KeyOf;

// Counts lines rather than occurrences, by substring: "get size request" matches the starting line
// of both the optimized and the detailed mode.
size_t LinesWith(const std::string& part) {
    auto lines = testlog::Lines();
    return size_t(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& l) { return l.find(part) != std::string::npos; }));
}

struct Expect {
    uint32_t mode;
    bool install, callback;
    uint64_t present, total;
    std::string query;
};

struct Manifest {
    veskKey contentKey, eKey;
    uint32_t decoded, encoded;
    std::string espec;
};

// The writer's build, once per process.
struct Build {
    std::string dir;
    std::map<std::string, Manifest> manifests;
    std::vector<std::string> resident, loose;
    std::vector<Expect> expects;

    Build() {
        char tmpl[] = "/tmp/build-sizeXXXXXX";
        // mkdtemp overwrites the X's in place, so tmpl has to be a writable array. dir is set
        // before the script runs, so the destructor removes the folder even when the script fails.
        // An early return leaves manifests and expects empty.
        if (!mkdtemp(tmpl)) return;
        dir = tmpl;
        std::string cmd = "/usr/bin/python3 " PARLON_SOURCE_DIR "/tools/size_estimate/size_estimate.py " + dir;
        if (std::system(cmd.c_str()) != 0) return;
        std::ifstream in(dir + "/build.txt");
        for (std::string line; std::getline(in, line);) {
            std::istringstream s(line);
            std::string what;
            s >> what;
            if (what == "manifest") {
                std::string kind, ck, ek;
                Manifest m;
                s >> kind >> ck >> ek >> m.decoded >> m.encoded >> m.espec;
                m.contentKey = KeyOf(ck);
                m.eKey = KeyOf(ek);
                manifests[kind] = m;
            } else if (what == "resident" || what == "loose") {
                std::string v;
                s >> v;
                (what == "resident" ? resident : loose).push_back(v);
            } else if (what == "expect") {
                Expect e;
                int install, callback;
                s >> e.mode >> install >> callback >> e.present >> e.total;
                e.install = install != 0;
                e.callback = callback != 0;
                // The query comes last because it is taken as the rest of the line, spaces
                // included. The numeric read stops before the separating space: "expect 1 1 0 10
                // 20 Linux" leaves " Linux", and dropping one character gives "Linux". A line that
                // ends after the total gives an empty query.
                std::getline(s, e.query);
                if (!e.query.empty() && e.query[0] == ' ') e.query.erase(0, 1);
                expects.push_back(e);
            }
        }
    }
    ~Build() {
        // Also removes the install folder and outside.dat, which the engines create below dir.
        if (!dir.empty()) fs::remove_all(dir);
    }
};

// The first call runs the script and later calls reuse its result; the folder lives until the
// static object is destroyed at process exit.
const Build& TheBuild() {
    static Build build;
    return build;
}

void SetManifest(veskBuildConfig::ManifestInfo& info, const Manifest& m) {
    info.contentKey = m.contentKey;
    info.contentSize = m.decoded;
    info.encodingKey = m.eKey;
    info.encodedSize = m.encoded;
    info.espec.Assign(m.espec.c_str(), uint32_t(m.espec.size()));
}

// Depends on the key alone, so the answer for a file is the same in every run: first byte 26
// counts as resident, 27 does not.
bool EvenFirstByte(void*, const veskKey& key) { return key.bytes[0] % 2 == 0; }

// An initialised instance over a memory container holding the writer's resident files, the
// build's manifests in its configuration and the encoding table loaded.
struct Engine {
    const Build& build = TheBuild();
    std::unique_ptr<veskInstance> instance = std::make_unique<veskInstance>();
    veskMemoryContainer* container = nullptr;
    veskEncodingTableReader table{g_veskTemporaryMemoryAllocator};
    std::string install;

    Engine() {
        // EXPECT is used here because the ASSERT macros return from the function, which a
        // constructor does not allow. LoadTable is a separate void method and can use them.
        EXPECT_EQ(veskSuccess, veskInstanceInitializeTaskScheduler(instance.get(), 2, ~0ull, ocThreadPriorityNormal));
        // The raw pointer is kept so that tests can remove stored files later; Engine itself does
        // not free the container.
        container = g_veskPersistentMemoryAllocator.New<veskMemoryContainer>();
        instance->container = container;
        instance->readQueue->Initialize(16);
        for (const std::string& ek : build.resident) {
            std::string bytes = ReadAll(build.dir + "/files/" + ek);
            EXPECT_EQ(veskSuccess, container->ReserveAndWriteFile(KeyOf(ek), bytes.data(), uint32_t(bytes.size())));
        }
        veskBuildConfig& config = *instance->buildConfig;
        SetManifest(config.installManifestInEffect, build.manifests.at("install"));
        SetManifest(config.downloadManifest, build.manifests.at("download"));
        SetManifest(config.sizeManifest, build.manifests.at("size"));
        SetManifest(config.encodingTable, build.manifests.at("encoding"));
        LoadTable();
        instance->encodingTable = &table;
        instance->initialized = true;
        install = build.dir + "/install";
        for (const std::string& p : build.loose) {
            fs::create_directories(fs::path(install + "/" + p).parent_path());
            // The temporary stream closes at the end of the statement, so the file is on disk
            // before an estimate looks for it. It holds one byte whatever size the build lists for
            // it.
            std::ofstream(install + "/" + p) << "x";
        }
        // Present outside the folder: a name that escapes must not count it.
        std::ofstream(build.dir + "/outside.dat") << "x";
    }
    // Members are destroyed in reverse order, so table would go before instance while the instance
    // still pointed to it. Detaching the table and resetting the instance first avoids that.
    ~Engine() {
        instance->encodingTable = nullptr;
        instance.reset();
    }

    void LoadTable() {
        std::string plain = ReadAll(build.dir + "/encoding.bin");
        ASSERT_EQ(veskSuccess, table.ParseHeader(plain.data(), plain.size()));
        // The sections lie back to back after the header, in the order of their enum values. With
        // sizes 100 and 40, the first is read at kHeaderSize and the second at kHeaderSize + 100.
        uint64_t at = veskEncodingTableReader::kHeaderSize;
        for (unsigned s = 0; s < veskEncodingTableReader::kSectionCount; ++s) {
            auto section = veskEncodingTableReader::Section(s);
            const uint64_t n = table.GetSectionSize(section);
            ASSERT_LE(at + n, plain.size());
            // An empty section still gets a one-byte buffer, so no zero-size allocation is
            // requested.
            auto* buffer = static_cast<unsigned char*>(table.GetAllocator().Alloc(n ? n : 1, 16));
            std::memcpy(buffer, plain.data() + at, n);
            table.SetSection(section, buffer);
            at += n;
        }
        // Runs once all the sections have their buffers; the table is marked ready last.
        ASSERT_EQ(veskSuccess, table.SetupESpecs());
        table.SetReady(true);
    }

    // params is a copy, so setting sizeInfo does not touch the caller's struct. Waiting for the
    // result before returning keeps info and the strings behind params alive while the operation
    // uses them.
    veskResult Estimate(veskBuildSizeParams params, veskBuildSizeInfo& info) {
        params.sizeInfo = &info;
        veskAsyncOp op = veskBuildGetSizeAsync(instance.get(), params, nullptr, nullptr);
        EXPECT_NE(0u, op.id);
        return veskAsyncOpGetResult(instance.get(), op, nullptr);
    }
};

}  // namespace

TEST(BuildSize, EveryModeAgreesWithTheModel) {
    Engine e;
    // Without this check an empty list would let the loop pass having compared nothing.
    ASSERT_FALSE(e.build.expects.empty());
    for (const Expect& x : e.build.expects) {
        SCOPED_TRACE("mode " + std::to_string(x.mode) + " install " + std::to_string(x.install) + " callback " +
                     std::to_string(x.callback) + " query '" + x.query + "'");
        veskBuildSizeParams p{};
        p.tagQuery = x.query.c_str();
        p.estimateMode = x.mode;
        // Left null by the zero-initialisation when the case has no install folder, as is the
        // callback below.
        if (x.install) p.installDirectory = e.install.c_str();
        if (x.callback) p.isResidentCallback = EvenFirstByte;
        veskBuildSizeInfo info{};
        ASSERT_EQ(veskSuccess, e.Estimate(p, info));
        EXPECT_EQ(x.present, info.presentSize);
        EXPECT_EQ(x.total, info.totalSize);
    }
}

TEST(BuildSize, LogLinesOfTheModes) {
    Engine e;
    const struct {
        uint32_t mode;
        bool install;
        const char* starting;  // null: no starting line
    } cases[] = {
        {0, true, "Starting a optimized get size request. Tag query: 'Linux'"},
        {1, true, "Starting a detailed get size request. Tag query: 'Linux'"},
        {2, true, nullptr},
        {1, false, "Starting a detailed get size request. Tag query: 'Linux'"},
    };
    veskBuildSizeInfo detailed{};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        testlog::Clear();
        veskBuildSizeParams p{};
        p.tagQuery = "Linux";
        p.estimateMode = c.mode;
        if (c.install) p.installDirectory = e.install.c_str();
        veskBuildSizeInfo info{};
        ASSERT_EQ(veskSuccess, e.Estimate(p, info));
        EXPECT_EQ(c.starting ? 1u : 0u, LinesWith("get size request"));
        if (c.starting) {
            EXPECT_EQ(1u, LinesWith(c.starting));
        }
        EXPECT_EQ(c.install ? 0u : 1u, LinesWith("Loose files will estimate using eSize instead of cSize."));
        // Any mode but 0 reads the download manifest.
        if (c.mode == 1 && c.install) detailed = info;
        // Relies on the order of the cases: the detailed run with the install folder comes earlier
        // and has filled detailed by now. Mode 2 must reach the same total without logging a
        // starting line.
        if (c.mode == 2) {
            EXPECT_EQ(detailed.totalSize, info.totalSize);
        }
    }
}

TEST(BuildSize, RefusalsAndFailuresLeaveTheRecordAlone) {
    Engine e;
    testlog::Clear();
    veskBuildSizeParams p{};
    // 7 and 9 are arbitrary marks that show whether a failed request wrote to the record.
    veskBuildSizeInfo info{7, 9};
    p.sizeInfo = nullptr;
    // A refused request returns id 0 at once, so there is no operation to wait for. The instance
    // is valid here, leaving sizeInfo as the one bad argument.
    EXPECT_EQ(0u, veskBuildGetSizeAsync(e.instance.get(), p, nullptr, nullptr).id);
    EXPECT_EQ(1u, LinesWith("Unable to create async build size request. Invalid sizeInfo parameter."));
    p.sizeInfo = &info;
    EXPECT_EQ(0u, veskBuildGetSizeAsync(nullptr, p, nullptr, nullptr).id);
    e.instance->initialized = false;
    EXPECT_EQ(0u, veskBuildGetSizeAsync(e.instance.get(), p, nullptr, nullptr).id);
    // Two lines, because the null instance and the uninitialised one log the same text and the log
    // is not cleared between them.
    EXPECT_EQ(2u, LinesWith("Unable to create async build size request. Invalid vesk instance."));
    e.instance->initialized = true;

    // Path limits count the terminator: 1,022 characters leave room 0, 1,023 are too long.
    const std::string room0 = "/tmp/" + std::string(1022 - 5, 'r');
    // "/tmp/" has 5 characters, so 5 + 1018 makes 1023, one more than room0. Both cases return
    // veskPathTooLong, and the log line tells which check refused.
    const std::string tooLong = "/tmp/" + std::string(1023 - 5, 'l');
    const struct {
        const char* name;
        std::string install;
        const char* installManifest;
        bool dropDownloadManifest;
        veskResult result;
        const char* line;
    } cases[] = {
        {"name leaving the folder", e.install, "install-escape", false, veskInvalidParameter,
         "Refusing loose file path '../outside.dat' outside the installation folder."},
        {"install folder of room 0", room0, "install", false, veskPathTooLong,
         "path is too long for install directory"},
        {"install folder too long", tooLong, "install", false, veskPathTooLong, "Installation directory '"},
        {"download manifest not stored", e.install, "install", true, veskNotAvailable,
         "Failed to read artifact for size estimation."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new engine for each case, since a case may replace the install manifest or remove a
        // stored file, which would otherwise carry over into the next.
        Engine f;
        SetManifest(f.instance->buildConfig->installManifestInEffect, f.build.manifests.at(c.installManifest));
        if (c.dropDownloadManifest) {
            ASSERT_EQ(veskSuccess, f.container->RemoveFile(f.build.manifests.at("download").eKey));
        }
        testlog::Clear();
        veskBuildSizeParams q{};
        q.tagQuery = "";
        // Mode 0 would not read the download manifest, and the last case needs that read to fail.
        q.estimateMode = 1;
        q.installDirectory = c.install.c_str();
        veskBuildSizeInfo out{7, 9};
        EXPECT_EQ(c.result, f.Estimate(q, out));
        EXPECT_EQ(1u, LinesWith(c.line));
        EXPECT_EQ(7u, out.presentSize);
        EXPECT_EQ(9u, out.totalSize);
    }
}
