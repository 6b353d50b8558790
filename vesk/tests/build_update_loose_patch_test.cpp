// A second build installed over a first into loose files through vesk_driver: the changed files are
// made from their base by binary-diff and block-diff patches, wherever the base lies (the installed
// file, the install source folder, the container), and the CDN serves little more than the patches
// and the files that have none. Both builds come from tools/cdn_tree/write_update.py, served by nginx.
#include <gtest/gtest.h>

#include <support/cdn_peers.h>
#include <support/sample_build.h>
#include <test_support/process.h>

#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace samplebuild;
namespace fs = std::filesystem;

#ifdef VESK_DRIVER_PATH
namespace {

// The two builds and what the writer says of the second.
struct Updates {
    std::string dir;
    std::string v1Build, v1Cdn, v2Build, v2Cdn;
    struct Patch {
        std::string kind, key;
        uint64_t size = 0, cdnBytes = 0;
    };
    std::map<std::string, Patch> patches;               // by path
    std::map<std::string, std::string> eKeyOf;          // path -> e-key (second build)
    std::map<std::string, std::string> contentKeyOf;    // path -> content key (second build)
    std::map<std::string, uint64_t> encodedSize;        // e-key -> encoded size
    std::map<std::string, std::pair<std::string, uint64_t>> where;  // e-key -> archive, offset
    std::set<std::string> artifacts;                    // the second build's manifests and tables

    bool Write(const std::string& options = "") {
        char tmpl[] = "/tmp/loose-patchXXXXXX";
        if (!mkdtemp(tmpl)) return false;
        dir = tmpl;
        const std::string cmd = "/usr/bin/python3 " PARLON_SOURCE_DIR "/tools/cdn_tree/write_update.py " + dir + "/u " +
                                options + " > /dev/null";
        if (std::system(cmd.c_str()) != 0) return false;
        std::ifstream keys(dir + "/u/keys.txt");
        std::string name;
        keys >> name >> v1Build >> v1Cdn >> name >> v2Build >> v2Cdn;
        for (const std::vector<std::string>& w : samplebuild::ReadModel(dir + "/u/model.txt")) {
            const auto at = [&](size_t i) { return i < w.size() ? w[i] : std::string(); };
            const auto number = [&](size_t i) { return i < w.size() ? uint64_t(std::stoull(w[i])) : uint64_t(0); };
            const std::string what = at(0);
            if (what == "basepatch") {
                patches[at(2)] = Patch{at(1), at(3), number(4), number(5)};
            } else if (what == "install") {
                eKeyOf[at(1)] = at(3);
                contentKeyOf[at(1)] = at(2);
            } else if (what == "file") {
                encodedSize[at(1)] = number(2);
                where[at(1)] = {at(3), number(4)};
            } else if (what == "manifest") {
                artifacts.insert(at(3));
            } else if (what == "patchindex" || what == "encoding") {
                artifacts.insert(at(2));
            }
        }
        return !v2Build.empty() && patches.size() == 3;
    }
    ~Updates() {
        if (!dir.empty()) fs::remove_all(dir);
    }
};

class LoosePatchUpdate : public ::testing::Test {
protected:
    virtual std::string Options() const { return ""; }
    void SetUp() override {
        ASSERT_TRUE(updates.Write(Options()));
        // nginx serves <folder>/root.
        ASSERT_TRUE(nginx.Start(updates.dir + "/u"));
        target = TreeDigests(updates.dir + "/u/v2");
        ASSERT_EQ(6u, target.size());
    }
    // The driver on build v1 or v2 with this storage; exit status, standard output in out.
    int Run(const std::string& storage, bool second, const std::vector<std::string>& command,
            std::string* out = nullptr, bool readOnly = false, bool peakMemory = false) {
        std::vector<std::string> argv = {VESK_DRIVER_PATH, "--storage", storage,
                                         "--build-config", second ? updates.v2Build : updates.v1Build,
                                         "--cdn-config", second ? updates.v2Cdn : updates.v1Cdn,
                                         "--cdn-path", "tpr/product",
                                         "--host", "http://cdn.test:" + std::to_string(nginx.port) + "/",
                                         "--resolve", "cdn.test=127.0.0.2",
                                         "--verbose"};
        if (readOnly) argv.push_back("--read-only");
        if (peakMemory) argv.push_back("--peak-memory");
        argv.insert(argv.end(), command.begin(), command.end());
        test_support::Process p;
        test_support::SpawnOptions o;
        o.stdoutPath = updates.dir + "/driver.out";
        o.stderrPath = updates.dir + "/driver.err";
        // glibc raises its mmap threshold to the largest buffer freed so far, after which freed
        // buffers of many megabytes stay in per-thread arenas: the peak resident size would count
        // them again and again. Fixed at its default, it follows what the engine holds.
        if (peakMemory) o.env = {"MALLOC_MMAP_THRESHOLD_=131072"};
        if (!p.Spawn(argv, o)) return -1;
        const int status = p.Wait();
        if (out != nullptr) *out = ReadAll(o.stdoutPath) + ReadAll(o.stderrPath);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Content bytes nginx sent from the n-th logged request on: archive ranges and loose data and
    // patch objects, not indexes, configurations or the second build's manifests and tables.
    struct Served {
        uint64_t bytes = 0;
        std::vector<std::string> lines;
    };
    Served ContentSince(size_t n) {
        Served s;
        const std::vector<std::string> log = nginx.Log(0);
        for (size_t i = n; i < log.size(); ++i) {
            const std::string& l = log[i];
            if (l.find("/config/") != std::string::npos || l.find(".index") != std::string::npos) continue;
            bool artifact = false;
            for (const std::string& k : updates.artifacts) artifact |= l.find(k) != std::string::npos;
            if (artifact) continue;
            std::istringstream fields(l);
            std::vector<std::string> f;
            for (std::string w; fields >> w;) f.push_back(w);
            if (f.size() < 3) continue;
            s.bytes += std::stoull(f[f.size() - 2]);
            s.lines.push_back(l);
        }
        return s;
    }
    // True when one logged range of the file's archive covers its whole encoded bytes.
    bool FetchedWhole(const Served& s, const std::string& path) {
        const std::string& ek = updates.eKeyOf.at(path);
        const auto& [object, offset] = updates.where.at(ek);
        const uint64_t end = offset + updates.encodedSize.at(ek) - 1;
        for (const std::string& l : s.lines) {
            if (l.find(object) == std::string::npos) continue;
            const size_t at = l.find("\"bytes=");
            if (at == std::string::npos) return true;  // the whole object
            const uint64_t a = std::stoull(l.substr(at + 7));
            const uint64_t b = std::stoull(l.substr(l.find('-', at + 7) + 1));
            if (a <= offset && b >= end) return true;
        }
        return false;
    }
    // What the update may fetch: the patches, the CDN blocks of the block diff without a patch data
    // file, the changed and added files without a patch, plus 5 %.
    uint64_t Allowance() {
        uint64_t n = 0;
        for (const auto& [path, p] : updates.patches) n += p.size + p.cdnBytes;
        for (const char* path : {"whole/rewrite.bin", "added/new.bin"})
            n += updates.encodedSize.at(updates.eKeyOf.at(path));
        return n + n / 20;
    }
    Updates updates;
    cdnpeers::Nginx nginx;
    std::map<std::string, std::string> target;
};

// The installed files are the bases: each changed file is patched in place.
TEST_F(LoosePatchUpdate, InstalledBasesArePatchedInPlace) {
    const std::string storage = updates.dir + "/storage", game = updates.dir + "/game";
    std::string out;
    ASSERT_EQ(0, Run(storage, false, {"update", game, "Linux"}, &out)) << out;
    ASSERT_EQ(TreeDigests(updates.dir + "/u/v1"), TreeDigests(game));
    const size_t before = nginx.Log(0).size();
    ASSERT_EQ(0, Run(storage, true, {"update", game, "Linux", "--base", updates.v1Build}, &out)) << out;
    EXPECT_EQ(target, TreeDigests(game));
    const Served s = ContentSince(before);
    EXPECT_LE(s.bytes, Allowance());
    RecordProperty("content_bytes_fetched", std::to_string(s.bytes));
    RecordProperty("patches_and_unpatched_bytes", std::to_string(Allowance() * 20 / 21));
    EXPECT_TRUE(FetchedWhole(s, "whole/rewrite.bin"));
    EXPECT_FALSE(FetchedWhole(s, "bsdiff/edit.bin"));
    EXPECT_NE(std::string::npos, out.find("patch_applied=3|")) << out;
}

// The bases in each of the other places: the install source folder (the first build's tree, the
// installation folder empty) and the container (the first build staged there in the background).
TEST_F(LoosePatchUpdate, BasesInTheSourceFolderOrTheContainer) {
    struct Case {
        const char* name;
        bool staged;
    } cases[] = {{"source folder", false}, {"container", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string storage = updates.dir + "/storage-" + (c.staged ? "c" : "s");
        const std::string game = updates.dir + "/game-" + (c.staged ? "c" : "s");
        fs::create_directories(game);
        std::string out;
        std::vector<std::string> update = {"update", game, "Linux", "--base", updates.v1Build};
        if (c.staged) {
            ASSERT_EQ(0, Run(storage, false, {"update", game, "Linux", "--flags", "0x200"}, &out)) << out;
            ASSERT_TRUE(fs::is_empty(game));
        } else {
            update.insert(update.end(), {"--source", updates.dir + "/u/v1"});
        }
        const size_t before = nginx.Log(0).size();
        ASSERT_EQ(0, Run(storage, true, update, &out)) << out;
        EXPECT_EQ(target, TreeDigests(game));
        const Served s = ContentSince(before);
        EXPECT_LE(s.bytes, Allowance());
        EXPECT_NE(std::string::npos, out.find("patch_applied=3|")) << out;
    }
}

// Without an installation folder the stored files are patched in the container, and read back as
// the second build's files without downloading anything.
TEST_F(LoosePatchUpdate, StoredFilesArePatchedInTheContainer) {
    const std::string storage = updates.dir + "/storage";
    std::string out;
    ASSERT_EQ(0, Run(storage, false, {"update", "-", "Linux"}, &out)) << out;
    const size_t before = nginx.Log(0).size();
    ASSERT_EQ(0, Run(storage, true, {"update", "-", "Linux", "--base", updates.v1Build}, &out)) << out;
    EXPECT_NE(std::string::npos, out.find("patch_applied=3|")) << out;
    EXPECT_LE(ContentSince(before).bytes, Allowance());
    for (const auto& [path, md5] : target) {
        SCOPED_TRACE(path);
        const std::string copy = updates.dir + "/read.bin";
        ASSERT_EQ(0, Run(storage, true, {"read-key", updates.contentKeyOf.at(path), copy}, &out, true)) << out;
        const std::string bytes = ReadAll(copy);
        EXPECT_EQ(md5, Md5Hex(bytes.data(), bytes.size()));
    }
}

// An installed base that is not the first build's file any more has no usable patch: that file comes
// whole, the others are still patched.
TEST_F(LoosePatchUpdate, AChangedBaseIsDownloadedWhole) {
    const std::string storage = updates.dir + "/storage", game = updates.dir + "/game";
    std::string out;
    ASSERT_EQ(0, Run(storage, false, {"update", game, "Linux"}, &out)) << out;
    {
        std::fstream f(game + "/bsdiff/edit.bin", std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(1000);
        f.put('\x42');
    }
    const size_t before = nginx.Log(0).size();
    ASSERT_EQ(0, Run(storage, true, {"update", game, "Linux", "--base", updates.v1Build}, &out)) << out;
    EXPECT_EQ(target, TreeDigests(game));
    const Served s = ContentSince(before);
    EXPECT_TRUE(FetchedWhole(s, "bsdiff/edit.bin"));
    for (const std::string& l : s.lines)
        EXPECT_EQ(std::string::npos, l.find(updates.patches.at("bsdiff/edit.bin").key));
    EXPECT_NE(std::string::npos, out.find("patch_applied=2|")) << out;
}

// A binary diff whose whole-file application would not fit the patch memory is streamed.
class LargeLoosePatchUpdate : public LoosePatchUpdate {
protected:
    std::string Options() const override { return "--bsdiff-size 3000000"; }
};

TEST_F(LargeLoosePatchUpdate, ABinaryDiffBeyondThePatchMemoryIsStreamed) {
    const std::string storage = updates.dir + "/storage", game = updates.dir + "/game";
    std::string out;
    ASSERT_EQ(0, Run(storage, false, {"update", game, "Linux"}, &out)) << out;
    // The smallest memory limit gives the patcher its minimum, below the 6 MB the whole files need: only
    // the streamed form applies the binary diff (the whole-file form would refuse, and the file would
    // come whole, not patched).
    ASSERT_EQ(0, Run(storage, true, {"update", game, "Linux", "--base", updates.v1Build, "--memory", "0"}, &out))
        << out;
    EXPECT_EQ(target, TreeDigests(game));
    EXPECT_NE(std::string::npos, out.find("patch_applied=3|")) << out;
    EXPECT_NE(std::string::npos, out.find("Update memory limit is too low, will be exceeded")) << out;
}

// A patch of more than 128 MiB (its pair too large to diff here, so the patch is written directly)
// over a 32 MiB base is streamed within the update's memory limit: the driver's peak resident size
// stays below the limit plus what the driver holds in a run without any patch. The whole-file form
// would need about 350 MB.
class HugeLoosePatchUpdate : public LoosePatchUpdate {
protected:
    static constexpr uint64_t kBase = 32ull << 20, kInserted = 132ull << 20;
    std::string Options() const override {
        return "--made-bsdiff " + std::to_string(kBase) + " " + std::to_string(kInserted);
    }
    void SetUp() override {
#ifdef PARLON_SANITIZE
        GTEST_SKIP() << "the sanitizers' shadow memory makes the peak resident size meaningless, and 500 MB of "
                        "test data take minutes there; ABinaryDiffBeyondThePatchMemoryIsStreamed streams a small one";
#endif
        LoosePatchUpdate::SetUp();
    }
    static uint64_t PeakKiB(const std::string& out) {
        const size_t at = out.rfind("peak-rss ");
        return at == std::string::npos ? 0 : std::stoull(out.substr(at + 9));
    }
};

TEST_F(HugeLoosePatchUpdate, APatchOverOneHundredTwentyEightMiBIsStreamedWithinTheMemoryLimit) {
    const Updates::Patch& patch = updates.patches.at("bsdiff/edit.bin");
    ASSERT_GT(patch.size, 128ull << 20);
    const std::string storage = updates.dir + "/storage", game = updates.dir + "/game";
    std::string out;
    ASSERT_EQ(0, Run(storage, false, {"update", game, "Linux"}, &out)) << out;
    // Without a patch to apply the driver holds its instance, the build's tables and the transfers.
    ASSERT_EQ(0, Run(storage, false, {"update", game, "Linux"}, &out, false, true)) << out;
    const uint64_t idleKiB = PeakKiB(out);
    ASSERT_GT(idleKiB, 0u) << out;
    const uint64_t limit = 64ull << 20;
    const size_t before = nginx.Log(0).size();
    ASSERT_EQ(0, Run(storage, true,
                     {"update", game, "Linux", "--base", updates.v1Build, "--memory", std::to_string(limit)}, &out,
                     false, true))
        << out;
    EXPECT_EQ(target, TreeDigests(game));
    EXPECT_NE(std::string::npos, out.find("patch_applied=3|")) << out;
    const Served s = ContentSince(before);
    EXPECT_FALSE(FetchedWhole(s, "bsdiff/edit.bin"));
    EXPECT_LE(s.bytes, Allowance());
    const uint64_t peakKiB = PeakKiB(out);
    RecordProperty("idle_peak_rss_kib", std::to_string(idleKiB));
    RecordProperty("patch_peak_rss_kib", std::to_string(peakKiB));
    EXPECT_LE(peakKiB, limit / 1024 + idleKiB) << "patch " << patch.size << " bytes, idle peak " << idleKiB << " KiB";
}

}  // namespace
#endif
